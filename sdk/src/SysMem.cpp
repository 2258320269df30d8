// System-memory buffers: plane and sample blocks, native access and plane detaching.
#include "SysMem.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Log.h"
#include "platform/strings.h"
#include "zpk/zpk.h"

namespace {

constexpr char kLogSource[] = "_studio/core/core/src/image";
constexpr int64_t kPageAlignedFrom = 153600;

uint8_t* allocateBlock(int64_t size) {
    // Blocks below 153600 bytes are aligned to 64, larger ones to a 4096-byte page. Both are
    // powers of two and multiples of the pointer size, as posix_memalign requires.
    const size_t alignment = size < kPageAlignedFrom ? 64 : 4096;
    void* block = nullptr;
    // A plane of no rows still gets an address, like every plane of its format.
    if (posix_memalign(&block, alignment, static_cast<size_t>(size > 0 ? size : 64)) != 0) return nullptr;
    return static_cast<uint8_t*>(block);
}

}  // namespace

// Only records what it is given. With data the buffer works on the caller's memory and m_ownPlanes
// stays out of use; without it the planes come from a later AllocateOwn.
ImageSysMem::ImageSysMem(const ImageInfo& info, const ImageData* data, int32_t options, KZTCustomImageFormat* custom) {
    m_info = info;
    if (data) m_data = *data;
    m_options = options;
    m_customFormat = custom;
    // A caller record without a format takes the buffer's.
    if (data && m_data.format == 0) m_data.format = info.format;
}

ImageSysMem::~ImageSysMem() { Free(m_ownPlanes); }

// Setting each entry to null makes a second call harmless, since freeing null does nothing.
void ImageSysMem::Free(uint8_t* (&owned)[4]) {
    for (uint8_t*& block : owned) {
        std::free(block);
        block = nullptr;
    }
}

// Allocates one block per plane and reports them twice: in data for use and in owned for freeing.
// On failure owned may already hold the blocks made so far, so the caller has to free them;
// DetachPlane does so at once, while AllocateOwn leaves them to the destructor.
kztStatus ImageSysMem::Allocate(const ImageInfo& info, KZTCustomImageFormat* custom, ImageData& data,
                                uint8_t* (&owned)[4]) {
    data = {};
    data.format = info.format;
    KZTImageService::PlaneInfo planes[4] = {};
    int32_t count = kzt::QueryPlaneInfo(&info, 0, planes);
    // The custom format is asked only when the built-in query does not know the layout.
    if (count == 0 && custom) {
        int32_t reported = 0;
        // A layout of more than four planes cannot be recorded; it counts as none.
        if (custom->QueryPlaneInfo(&info, planes, &reported) >= KZT_STATUS_NO_ERROR && reported > 0 && reported <= 4)
            count = reported;
    }
    if (count == 0) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on num_planes");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    for (int32_t c = 0; c < count; ++c) {
        const KZTImageService::PlaneInfo& plane = planes[c];
        // A plane without a usable size is skipped and keeps a null address. Zero rows are allowed
        // and still get a block.
        if (plane.bytesPerPixel <= 0 || plane.width < 0 || plane.height < 0) continue;
        // Rounds the row up to a multiple of 64 bytes: 638 pixels of 3 bytes are 1914, plus 63 is
        // 1977, masked to 1920. The 64-bit arithmetic keeps a wide row from overflowing before the
        // size check below.
        const int64_t pitch = (static_cast<int64_t>(plane.width) * plane.bytesPerPixel + 63) & ~int64_t{63};
        const int64_t size = pitch * plane.height;
        // A plane larger than INT32_MAX bytes is refused and reported like a failed allocation.
        uint8_t* block = size <= INT32_MAX ? allocateBlock(size) : nullptr;
        if (!block) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on data->planes[c]");
            return KZT_STATUS_ALLOC_FAILED;
        }
        owned[c] = block;
        data.planes[c] = block;
        data.pitches[c] = static_cast<int32_t>(pitch);
        KZT_LOG(tqsdk::LOG_VERBOSE, "Allocated %lld bytes for %s", static_cast<long long>(size),
                platform::toUtf8(kzt::PixelFormatName(static_cast<int32_t>(info.format))).c_str());
    }
    return KZT_STATUS_NO_ERROR;
}

// Hands out the plane addresses and pitches themselves, not a copy of the pixels. The format
// reported is the buffer's, even if the caller's record named another.
kztStatus ImageSysMem::AcquireNativeAccess(Access, int32_t, ImageData* data) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *data = m_data;
    data->format = m_info.format;
    return KZT_STATUS_NO_ERROR;
}

// Takes the buffer off the memory that address belongs to, so that the owner can have it back. The
// address has to be the start of one of the planes; all planes are then replaced, not just that
// one.
kztStatus ImageSysMem::DetachPlane(const void* address) {
    if (!address) return KZT_STATUS_ITEM_UNAVAILABLE;
    bool mine = false;
    for (const uint8_t* plane : m_data.planes) mine = mine || plane == address;
    if (!mine) return KZT_STATUS_ITEM_UNAVAILABLE;
    // The buffer moves to new planes of its own and keeps its content; it commits only on success.
    ImageData fresh{};
    // Kept apart from m_ownPlanes until everything has succeeded, so a failure leaves the buffer
    // as it was.
    uint8_t* owned[4] = {};
    const kztStatus status = Allocate(m_info, nullptr, fresh, owned);
    if (status < KZT_STATUS_NO_ERROR) {
        Free(owned);
        return status;
    }
    KZTImageService::PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&m_info, 0, planes);
    for (int32_t i = 0; i < count; ++i) {
        if (!m_data.planes[i] || !fresh.planes[i] || planes[i].height <= 0) continue;
        // The width is in bytes because the copy works on one-byte elements: 640 pixels of 2 bytes
        // are 1280. Only the pixels are copied, not the padding, so the two pitches may differ.
        const ZpkRoiSize roi{planes[i].width * planes[i].bytesPerPixel, planes[i].height};
        zpkiCopyPlane_8u_C1(m_data.planes[i], m_data.pitches[i], fresh.planes[i], fresh.pitches[i], roi);
    }
    // Blocks this buffer allocated are its own to free; the caller's memory is not.
    Free(m_ownPlanes);
    // From here the new blocks belong to the buffer and its destructor frees them.
    std::memcpy(m_ownPlanes, owned, sizeof owned);
    fresh.format = m_data.format;
    m_data = fresh;
    return KZT_STATUS_NO_ERROR;
}

AudioSysMem::AudioSysMem(const AudioInfo& info, const AudioData* data) {
    m_info = info;
    if (data) {
        m_data = *data;
        if (m_data.format == 0) m_data.format = info.format;
    }
}

AudioSysMem::~AudioSysMem() { std::free(m_ownBlock); }

// Meant to run once, on a buffer made without caller data, as it replaces m_ownBlock. A size of
// zero counts as a failure here, unlike an image plane without rows. With 2 bytes per sample and a
// bufferSize of 1024, the block has 2048 bytes.
kztStatus AudioSysMem::Allocate() {
    m_data = {};
    const int64_t size = static_cast<int64_t>(BytesPerSample(m_info.format)) * m_info.bufferSize;
    m_ownBlock = size > 0 && size <= INT32_MAX ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))) : nullptr;
    if (!m_ownBlock) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on alloc_buffer");
        return KZT_STATUS_ALLOC_FAILED;
    }
    m_data.format = m_info.format;
    m_data.samples = m_ownBlock;
    return KZT_STATUS_NO_ERROR;
}

kztStatus AudioSysMem::AcquireNativeAccess(Access, int32_t, AudioData* data) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *data = m_data;
    return KZT_STATUS_NO_ERROR;
}

kztStatus AudioSysMem::ReleaseNativeAccess(AudioData* data) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // The sample count is the one field taken back from the caller. The caller's record is then
    // cleared, so it no longer holds the sample address.
    m_data.sampleCount = data->sampleCount;
    *data = {};
    return KZT_STATUS_NO_ERROR;
}

kztStatus ImageSysMem::AllocateOwn() { return Allocate(m_info, m_customFormat, m_data, m_ownPlanes); }

// Makes an image buffer on the caller's memory if data is given, otherwise on planes of its own.
// The format argument replaces the one in info. *buffer is set before the planes are allocated, so
// it holds the object even when AllocateOwn reports a failure.
kztStatus CreateNativeBuffer(const KZTImage::ImageInfo& info, KZTImage::PixelFormat format,
                             const KZTImage::ImageData* data, int32_t options, uint32_t cuid, KZTSession*,
                             KZTBase* custom, BaseImage** buffer) {
    *buffer = nullptr;
    if (cuid != KZTImage::CUID && cuid != KZTImage::CUID_EX) return KZT_STATUS_ALLOC_FAILED;
    KZTImage::ImageInfo own = info;
    own.format = format;
    auto* customFormat =
        custom ? static_cast<KZTCustomImageFormat*>(custom->QueryInstance(KZTCustomImageFormat::CUID)) : nullptr;
    auto* made = new (std::nothrow) ImageSysMem(own, data, options, customFormat);
    if (!made) return KZT_STATUS_ALLOC_FAILED;
    *buffer = made;
    return data ? KZT_STATUS_NO_ERROR : made->AllocateOwn();
}

// The audio counterpart, with the same rules for format, data and *buffer; the options, session
// and custom arguments are not used.
kztStatus CreateNativeBuffer(const KZTAudio::AudioInfo& info, KZTAudio::AudioFormat format,
                             const KZTAudio::AudioData* data, int32_t, uint32_t cuid, KZTSession*, KZTBase*,
                             BaseAudio** buffer) {
    *buffer = nullptr;
    if (cuid != KZTAudio::CUID && cuid != KZTAudio::CUID_EX) return KZT_STATUS_ALLOC_FAILED;
    KZTAudio::AudioInfo own = info;
    own.format = format;
    auto* made = new (std::nothrow) AudioSysMem(own, data);
    if (!made) return KZT_STATUS_ALLOC_FAILED;
    *buffer = made;
    return data ? KZT_STATUS_NO_ERROR : made->Allocate();
}
