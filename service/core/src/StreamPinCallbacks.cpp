// The stream pin's frame and buffer callbacks, called on the camera stream's thread. They take
// neither the pin's mutex nor the profile mutex.

#include <cstring>
#include <vector>

#include "StreamPinLog.h"
#include "kiv/ScopeLog.h"
#include "kiv/StreamPin.h"
#include "platform/oleauto.h"
#include "platform/synch.h"
#include "service/common/Win32Exception.h"

namespace kiv {

namespace {

constexpr const char* kNewFrame = "void kiv::StreamPin::OnNewFrame(kiv::IImageWrapper &)";
constexpr const char* kDumpFrame = "void kiv::StreamPin::OnDumpFrame(kiv::IImageWrapper &)";
constexpr const char* kFrameFailure = "void kiv::StreamPin::OnFrameFailure(long)";
constexpr const char* kCameraMessage = "void kiv::StreamPin::OnCameraMessage(_Zt3dBufferFlag)";
constexpr const char* kBufferPoolInit = "void kiv::StreamPin::OnBufferPoolInit(int, int)";
constexpr const char* kBufferNeeded = "void kiv::StreamPin::OnBufferNeeded(unsigned char **)";
constexpr const char* kFreeBuffer = "void kiv::StreamPin::OnFreeBuffer(unsigned char *)";

constexpr uint32_t kDeviceInvalidated = 0xC00D3EA2u;  // MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED
constexpr uint32_t kFailedStartStreaming = 0xC00D3704u;  // MF_E_HW_MFT_FAILED_START_STREAMING

// An array owned until it is handed to a VARIANT.
class OwnedArray {
public:
    // When SafeArrayCreateVector returns null, Fail throws from the constructor, so the destructor
    // does not run and there is nothing to free. m_site is already set by the initialiser list
    // when Fail reads it.
    OwnedArray(VARTYPE type, size_t count, const char* site) : m_site(site) {
        m_array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(count));
        if (!m_array) Fail(E_OUTOFMEMORY);
    }
    ~OwnedArray() {
        if (m_array) SafeArrayDestroy(m_array);
    }
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;

    // Unlocks the data on both the normal and the throwing path. SafeArrayDestroy refuses an array
    // that is still locked, so a missing unlock would make the destructor leak the array.
    template <class Body>
    void Access(Body body) {
        void* data = nullptr;
        const HRESULT hr = SafeArrayAccessData(m_array, &data);
        if (FAILED(hr)) Fail(hr);
        try {
            body(data);
        } catch (...) {
            SafeArrayUnaccessData(m_array);
            throw;
        }
        SafeArrayUnaccessData(m_array);
    }
    // Moves the array into `into` (VT_EMPTY before) as VT_ARRAY | type.
    void MoveInto(VARIANT& into, VARTYPE type) {
        into.vt = static_cast<VARTYPE>(VT_ARRAY | type);
        into.parray = m_array;
        // Ownership now lies with the VARIANT; a pointer left here would make the destructor free
        // the array a second time.
        m_array = nullptr;
    }
    [[noreturn]] void Fail(HRESULT hr) const {
        throw quorin::win32::Win32Exception(m_site, static_cast<DWORD>(hr));
    }

private:
    SAFEARRAY* m_array = nullptr;
    const char* m_site;
};

// One record's bytes as a VT_ARRAY | VT_UI1 VARIANT, moved into `into`.
void PutBytes(VARIANT& into, const void* bytes, size_t size, const char* site) {
    OwnedArray array(VT_UI1, size, site);
    array.Access([&](void* data) { std::memcpy(data, bytes, size); });
    array.MoveInto(into, VT_UI1);
}

// A VT_ARRAY | VT_VARIANT of one element per item; `put` fills each element (VT_EMPTY before).
template <class Item, class Put>
void PutList(VARIANT& into, const std::vector<Item>& items, const char* site, Put put) {
    OwnedArray array(VT_VARIANT, items.size(), site);
    // A failing element leaves those before it in the array, which frees them with itself.
    array.Access([&](void* data) {
        auto* elements = static_cast<VARIANT*>(data);
        for (size_t i = 0; i < items.size(); ++i) put(elements[i], items[i]);
    });
    array.MoveInto(into, VT_VARIANT);
}

// Each element carries the raw bytes of one ImageInfo, so a reader needs the same struct layout.
// PutList sets `built` as its last step, so a throw on the way leaves it VT_EMPTY with nothing to
// clear. The caller owns the returned VARIANT.
VARIANT Planes(const std::vector<ImageInfo>& infos, const char* site) {
    VARIANT built;
    VariantInit(&built);
    PutList(built, infos, site,
            [&](VARIANT& element, const ImageInfo& info) { PutBytes(element, &info, sizeof info, site); });
    return built;
}

// Two levels of arrays: lists of 3 and 0 caps give an outer array of two elements, the first
// holding three byte arrays and the second an array with no elements.
VARIANT FrameProperties(const std::vector<std::vector<KZTImageService::ImageCap>>& lists, const char* site) {
    VARIANT built;
    VariantInit(&built);
    PutList(built, lists, site, [&](VARIANT& element, const std::vector<KZTImageService::ImageCap>& caps) {
        PutList(element, caps, site, [&](VARIANT& capElement, const KZTImageService::ImageCap& cap) {
            PutBytes(capElement, &cap, sizeof cap, site);
        });
    });
    return built;
}

// Moves `built` into the record's field: initialised, cleared, then it takes the value.
void MoveIntoField(VARIANT& field, VARIANT& built, const std::string& site) {
    // VariantInit overwrites without freeing, so the field must not own anything on entry.
    VariantInit(&field);
    const HRESULT hr = VariantClear(&field);
    if (FAILED(hr)) {
        // The caller has no guard on `built`, so it is freed here before the throw.
        VariantClear(&built);
        throw quorin::win32::Win32Exception(site, static_cast<DWORD>(hr));
    }
    // A plain struct copy leaves two VARIANTs pointing at one array; resetting `built` makes the
    // field its single owner.
    field = built;
    VariantInit(&built);
}

}  // namespace

// Accepts `data` only if it is exactly the first image byte of a locked block: for a block at
// address B that is B + kZtBlockHeaderSize, and a pointer further into the image fails. On success
// the buffer comes back with an added reference, which the caller must release.
CZtBufferMavo* StreamPin::HeldFrameBuffer(CZtBufferMavo* buffer, unsigned char* data, int line,
                                          const char* function) {
    BYTE* block = nullptr;
    int32_t index = 0;
    int32_t poolId = 0;
    uint32_t dataSize = 0;
    uint32_t blockSize = 0;
    if (buffer && SUCCEEDED(buffer->GetBufferInfo(&block, &index, &poolId, &dataSize, &blockSize)) &&
        block + kZtBlockHeaderSize == data && buffer->LockCount() > 0) {
        buffer->AddRef();
        return buffer;
    }
    PIN_LOG(tqsdk::LOG_DEBUG, line, function, "%p is not the image of a held frame block", static_cast<void*>(data));
    return nullptr;
}

void StreamPin::OnNewFrame(IImageWrapper& image) {
    ScopeLog trace(m_name + " " + kNewFrame);
    // Guards run in reverse order of declaration, so this event is set last, after the VARIANTs
    // are cleared and the buffer is released. It is also set on the early returns and when
    // something throws.
    ScopeGuard imageReady([this] { SetEvent(m_imageReadyEvent.get()); });
    unsigned char* data = image.Data();
    if (!data) {
        PIN_LOG(tqsdk::LOG_DEBUG, 411, kNewFrame, "null pointer");
        return;
    }
    _ZtSampleMetaData record{};
    record.bufId = -1;
    record.ctxId = -1;
    VariantInit(&record.planes);
    VariantInit(&record.frameProperties);
    record.dataOffset = image.DataOffset();

    // The owner is found in service memory, never through the block's client-writable header.
    CZtBufferMavo* buffer = HeldFrameBuffer(CZtBufferPoolMavoEx::FindByImageInProcess(data), data, 412, kNewFrame);
    if (!buffer) return;
    // Declared as soon as the buffer is held, so a throw while the metadata is built still ends
    // the delivery and drops the reference taken by HeldFrameBuffer.
    ScopeGuard deliveryDone([buffer] {
        buffer->DeliveryDone();
        buffer->Release();
    });
    {
        BYTE* block = nullptr;
        uint32_t dataSize = 0;
        uint32_t blockSize = 0;
        buffer->GetBufferInfo(&block, &record.bufId, &record.ctxId, &dataSize, &blockSize);
    }
    record.streamTypeScope = image.StreamTypeScope();

    const std::string planesSite = pinlog::Tag(kNewFrame, 432);
    VARIANT planes = Planes(image.ImageInfos(), planesSite.c_str());
    // The guard follows the move because MoveIntoField leaves the field empty when it throws. From
    // then on a failure in FrameProperties still frees the planes.
    MoveIntoField(record.planes, planes, planesSite);
    ScopeGuard clearPlanes([&record] { VariantClear(&record.planes); });

    const std::string propertiesSite = pinlog::Tag(kNewFrame, 439);
    VARIANT properties = FrameProperties(image.ImageCaps(), propertiesSite.c_str());
    MoveIntoField(record.frameProperties, properties, propertiesSite);
    ScopeGuard clearProperties([&record] { VariantClear(&record.frameProperties); });

    if (!m_clientHandler) throw std::bad_function_call();
    // Both VARIANTs are cleared when this method returns, so the arrays in the record are valid
    // only during the call.
    m_clientHandler->onBuffer(static_cast<IZt3dBuffer*>(buffer), &record);
}

void StreamPin::OnDumpFrame(IImageWrapper&) {
    ScopeLog trace(m_name + " " + kDumpFrame);
    if (m_imageReadyEvent) SetEvent(m_imageReadyEvent.get());
}

void StreamPin::OnFrameFailure(long hr) {
    ScopeLog trace(kFrameFailure);
    PIN_LOG(tqsdk::LOG_DEBUG, 378, kFrameFailure, "OnFrameFailure 0x%x.", static_cast<unsigned>(hr));
    // As a signed 32-bit long these codes are negative; the unsigned form compares directly with
    // the constants above.
    const auto code = static_cast<uint32_t>(hr);
    _Zt3dBufferFlag flag = ZT_3D_BUFFER_FLAG_ERROR;
    if (code == kDeviceInvalidated)
        flag = ZT_3D_BUFFER_FLAG_DEVICE_LOST;
    else if (code == kFailedStartStreaming)
        flag = ZT_3D_BUFFER_FLAG_DEVICE_BUSY;
    // Stored before the event is set, so a thread woken by the event finds the flag that belongs
    // to this failure.
    m_failureFlag = flag;
    // A lost device is woken for too: waiting for the stall to fail the stream would leave the
    // clients without word for 22 s and then tell them the wrong thing.
    SetEvent(m_imageFailedEvent.get());
}

void StreamPin::OnCameraMessage(_Zt3dBufferFlag flag) {
    ScopeLog trace(kCameraMessage);
    // Other flags are dropped here and do not reach the clients by this path.
    if (flag == ZT_3D_BUFFER_FLAG_CALIB_UPDATE) SendMessage(flag);
}

void StreamPin::OnBufferPoolInit(int imageSize, int bufferCount) {
    ScopeLog trace(m_name + " " + kBufferPoolInit);
    // The sign is tested before the cast, since a negative size would become a huge ULONG. Each
    // block gets room for its header: an image size of 1000 asks for 1000 + kZtBlockHeaderSize
    // bytes. Bad arguments take the same log and error message as a failed Initialize.
    const HRESULT hr = imageSize < 0 || bufferCount <= 0
                           ? E_INVALIDARG
                           : m_bufferPool.Initialize(static_cast<ULONG>(imageSize) + kZtBlockHeaderSize,
                                                     static_cast<ULONG>(bufferCount), 1);
    if (SUCCEEDED(hr)) return;
    PIN_LOG(tqsdk::LOG_ERROR, 326, kBufferPoolInit, "Failed to initialize buffer pool");
    SendMessage(ZT_3D_BUFFER_FLAG_ERROR);
}

// When no block can be given, `*data` is left untouched, so the caller has to set it beforehand to
// recognise failure.
void StreamPin::OnBufferNeeded(unsigned char** data) {
    ScopeLog trace(kBufferNeeded);
    if (!data) {
        PIN_LOG(tqsdk::LOG_DEBUG, 350, kBufferNeeded, "null pointer");
        return;
    }
    CZtBufferMavo* buffer = m_bufferPool.GetFreeBuffer();
    BYTE* image = nullptr;
    if (buffer && FAILED(buffer->PrepareBlock(&image))) {
        // The buffer came locked from GetFreeBuffer; without this unlock a block that could not be
        // prepared would stay out of use.
        buffer->UnLock();
        buffer = nullptr;
    }
    if (!buffer) {
        PIN_LOG(tqsdk::LOG_DEBUG, 354, kBufferNeeded, "No free buffer found");
        return;
    }
    *data = image;  // locked until OnFreeBuffer
}

void StreamPin::OnFreeBuffer(unsigned char* data) {
    ScopeLog trace(kFreeBuffer);
    if (!data) {
        PIN_LOG(tqsdk::LOG_DEBUG, 366, kFreeBuffer, "null pointer");
        return;
    }
    // Only blocks of the pin's own set were handed out by OnBufferNeeded.
    CZtBufferMavo* buffer = HeldFrameBuffer(m_bufferPool.FindByImage(data), data, 368, kFreeBuffer);
    if (!buffer) return;
    // UnLock ends the lock held since OnBufferNeeded, and Release ends the reference
    // HeldFrameBuffer added. A pointer whose block has no lock left is refused above, so a
    // repeated free cannot take the count below zero.
    buffer->UnLock();
    buffer->Release();
}

}  // namespace kiv
