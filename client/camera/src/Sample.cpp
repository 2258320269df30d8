/*
 * Builds samples, fills their images from service frames or other samples, and hands the images
 * out with a reference for the receiver. SampleFactoryBase::GetSample makes one plane for each
 * requested stream, with a pooled image or one shared from a complete source sample. The import
 * methods then fill the planes and mark them imported, which is what IsComplete and
 * CompleteStreams report. A stream without a plane is an error for ImportData and DetachImages,
 * but is passed over by the other methods.
 */
#include "Sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kzt/KZTMetadata.h"
#include "service/common/LogUtil.h"
#include "zpk/mirror.h"

namespace kiv {

namespace {

constexpr uint32_t kStreams[] = {1, 2, 4, 8, 16};
constexpr uint32_t kNativeDepth = 0x20001;

std::string Trace(const char* function, int line) {
    return std::string(function) + " @ \"Sample\"(" + std::to_string(line) + ")";
}

KZTMetadata* MetadataOf(KZTImage* image) {
    return image ? static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID)) : nullptr;
}

template <class T>
kztStatus AttachValue(KZTMetadata* metadata, uint32_t id, const T& value) {
    return metadata->AttachBuffer(id, reinterpret_cast<const uint8_t*>(&value), static_cast<int32_t>(sizeof value));
}

}  // namespace

// Bit 4 gives slot 2. Zero, combined bits and bits above 128 all fall to slot 7.
int SampleSlot(uint32_t stream) {
    for (int slot = 0; slot < 8; ++slot)
        if (stream == (1u << slot)) return slot;
    return 7;
}

void AddImageRef(KZTImage* image) {
    if (auto* counted = static_cast<KZTAddRef*>(image->QueryInstance(KZTAddRef::CUID))) counted->AddRef();
}

void Plane::ImportData(const camera::FramePlane& info, const unsigned char* data, int32_t mirror) {
    static constexpr char kFunction[] =
        "void kiv::Plane::ImportData(kiv::ImageInfo &, unsigned char *, KZTCapture::Device::MirrorMode)";
    KZTImage::ImageData source{};
    source.format = info.pixelFormat;
    source.pitches[0] = static_cast<int32_t>(info.pitch);
    source.planes[0] = const_cast<uint8_t*>(data + info.offset);
    // Up to SDK major version 2, a mirrored RGB24 plane is flipped here, straight into the image's
    // memory. In all other cases the image's own ImportData does the mirroring. Any mirror value
    // except 1 counts as not mirrored.
    if (m_sdkVersion.major <= 2 && info.pixelFormat == KZTImage::PIXEL_FORMAT_RGB24 && mirror == 1) {
        // The primitive copies the frame's width and height: the image must have them.
        const KZTImage::ImageInfo own = m_image->QueryInfo();
        if (own.width != static_cast<int32_t>(info.width) || own.height != static_cast<int32_t>(info.height))
            camera::ThrowStatus(Trace(kFunction, __LINE__) + " : the frame's size is not the image's",
                                KZT_STATUS_PARAM_UNSUPPORTED);
        KZTImage::ImageData out{};
        if (m_image->AcquireAccess(KZTImage::ACCESS_WRITE, KZTImage::PIXEL_FORMAT_RGB24, 0, &out) <
            KZT_STATUS_NO_ERROR) {
            TQ_LOG(tqsdk::LOG_WARN, "m_image->AcquireAccess failed: the plane is not imported");
            // Leaves without a throw and without setting m_imported, so a plane that was not
            // imported before stays incomplete.
            return;
        }
        const ZpkResult flipped =
            zpkiFlip_8u_C3(source.planes[0], source.pitches[0], out.planes[0], out.pitches[0],
                           ZpkRoiSize{static_cast<int32_t>(info.width), static_cast<int32_t>(info.height)},
                           ZpkFlipColumnOrder);
        if (flipped != 0) {
            // Access has to be given back before the throw, or the image would stay locked for
            // writing.
            m_image->ReleaseAccess(&out);
            camera::ThrowStatus(Trace(kFunction, __LINE__), flipped);
        }
        if (const kztStatus released = m_image->ReleaseAccess(&out); released != KZT_STATUS_NO_ERROR)
            TQ_LOG(tqsdk::LOG_WARN, "m_image->ReleaseAccess failed %d", released);
    } else if (const kztStatus imported = m_image->ImportData(&source, mirror == 1 ? 1 : 0);
               imported != KZT_STATUS_NO_ERROR) {
        camera::ThrowStatus(Trace(kFunction, __LINE__), imported);
    }
    m_image->SetOptions(kCameraDataMarker);
    m_image->SetTimeStamp(info.timeStamp);
    if (info.nativeFormat == kNativeDepth) {
        if (KZTMetadata* metadata = MetadataOf(m_image.get())) {
            // The limit keeps the conversion and the negation within int range for any shift. A
            // shift of 3 gives a unit of 2^-3 = 0.125. The shift attached below is the unlimited
            // one.
            const int32_t shift = static_cast<int32_t>(std::min<uint32_t>(info.shift, 255));
            const float unit = std::ldexp(1.0f, -shift);
            AttachValue(metadata, kMetaDepthShift, static_cast<int32_t>(info.shift));
            AttachValue(metadata, kMetaDepthUnit, unit);
        }
    }
    // Reached only when the pixels were written; the exceptions and the early return above bypass
    // it.
    m_imported = true;
}

// Throws for a stream the sample was not built with or that RemoveStreams has erased, rather than
// creating an empty plane as operator[] would.
Plane& SampleBase::PlaneOf(uint32_t stream) {
    const auto found = m_planes.find(static_cast<int32_t>(stream));
    if (found == m_planes.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

void SampleBase::ImportData(uint32_t mask, const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                            const unsigned char* data, int32_t mirror, SyncGroup group) {
    static constexpr char kFunction[] =
        "virtual void kiv::SampleBase::ImportData(KZTCapture::StreamType, const std::vector<kiv::ImageInfo> &, "
        "const std::vector<std::vector<KZTImageService::ImageCap>> &, unsigned char *, "
        "KZTCapture::Device::MirrorMode, boost::optional<unsigned int>)";
    for (size_t i = 0; i < infos.size(); ++i) {
        // The plane infos may cover more streams than this sample is to take; the others are left
        // for another call. The index is kept because caps is read by the same position.
        if ((infos[i].streamType & mask) == 0) continue;
        Plane& plane = PlaneOf(infos[i].streamType);
        plane.ImportData(infos[i], data, mirror);
        KZTMetadata* metadata = MetadataOf(plane.m_image.get());
        if (!metadata) continue;
        // An image can be filled more than once, so values of the previous frame are removed
        // first. Without this, a frame that comes without a group would still carry the old group
        // id and stream mask.
        for (uint32_t id : {kMetaSyncGroup, kMetaSyncStreams, kMetaImageCaps, kMetaDeviceProperties})
            metadata->DetachMetadata(id);
        if (group) {
            AttachValue(metadata, kMetaSyncGroup, *group);
            AttachValue(metadata, kMetaSyncStreams, mask);
        }
        // Capabilities are paired with planes by index, which makes sense only when both lists
        // have the same length; otherwise none are attached.
        if (infos.size() == caps.size() && !caps[i].empty()) {
            const kztStatus attached =
                metadata->AttachBuffer(kMetaImageCaps, reinterpret_cast<const uint8_t*>(caps[i].data()),
                                       static_cast<int32_t>(caps[i].size() * sizeof(camera::FrameCap)));
            if (attached < KZT_STATUS_NO_ERROR) camera::ThrowStatus(Trace(kFunction, __LINE__), attached);
        }
        const camera::FrameCap mirrored{KZTCapture::Device::PROPERTY_DEVICE_MIRROR, static_cast<float>(mirror)};
        if (const kztStatus attached = AttachValue(metadata, kMetaDeviceProperties, mirrored);
            attached < KZT_STATUS_NO_ERROR)
            camera::ThrowStatus(Trace(kFunction, __LINE__), attached);
    }
}

// Moves the images out of the sample: the planes remain but hold no image and no longer count as
// imported. Slots outside the mask are left as the caller had them.
void SampleBase::DetachImages(uint32_t mask, KZTCapture::Sample* out) {
    for (uint32_t b : kStreams) {
        if ((mask & b) == 0) continue;
        Plane& plane = PlaneOf(b);
        plane.m_imported = false;
        const ImagePtr image = std::move(plane.m_image);
        plane.m_image.reset();
        // Must happen while the local pointer still holds the image. That hold ends with this pass
        // of the loop, and the receiver's reference is what keeps the image alive afterwards.
        if (image) AddImageRef(image.get());
        out->images[SampleSlot(b)] = image.get();
    }
}

// Shares the images instead of moving them; the receiver has to release each one. The five stream
// slots are all rewritten, so with mask 3 and an image only for stream 1, slot 0 is set and slots
// 1 to 4 are null.
void SampleBase::GetImages(uint32_t mask, KZTCapture::Sample* out) {
    for (uint32_t b : kStreams) {
        KZTImage*& slot = out->images[SampleSlot(b)];
        slot = nullptr;
        if ((mask & b) == 0) continue;
        const auto found = m_planes.find(static_cast<int32_t>(b));
        if (found == m_planes.end() || !found->second.m_image) continue;
        slot = found->second.m_image.get();
        AddImageRef(slot);
    }
}

// Copies pixels from another sample into this one's own images. A stream that lacks a plane, a
// source image or a target image is skipped without an error.
void SampleBase::ImportSample(uint32_t mask, KZTCapture::Sample& source, SyncGroup group) {
    for (uint32_t b : kStreams) {
        if ((mask & b) == 0) continue;
        const auto found = m_planes.find(static_cast<int32_t>(b));
        KZTImage* from = source.images[SampleSlot(b)];
        if (found == m_planes.end() || !from || !found->second.m_image) continue;
        Plane& plane = found->second;
        // Marker, time stamp and imported flag follow only a successful copy, so a failed one does
        // not make the plane complete.
        if (plane.m_image->CopyImage(from) >= KZT_STATUS_NO_ERROR) {
            plane.m_image->SetOptions(kCameraDataMarker);
            plane.m_image->SetTimeStamp(from->QueryTimeStamp());
            plane.m_imported = true;
        }
        if (group)
            if (KZTMetadata* metadata = MetadataOf(plane.m_image.get()))
                AttachValue(metadata, kMetaSyncGroup, *group);
    }
}

void SampleBase::RemoveStreams(uint32_t mask) {
    for (uint32_t b : kStreams)
        if (mask & b) m_planes.erase(static_cast<int32_t>(b));
}

// True only when every known stream in the mask has been imported. An empty mask, or one with none
// of the five stream bits, gives false, so nothing requested never passes for a finished sample.
bool SampleBase::IsComplete(uint32_t mask) {
    bool any = false;
    for (uint32_t b : kStreams) {
        if ((mask & b) == 0) continue;
        const auto found = m_planes.find(static_cast<int32_t>(b));
        if (found == m_planes.end() || !found->second.m_imported) return false;
        any = true;
    }
    return any;
}

// Tests each stream alone: with streams 1 and 2 present and only 2 imported, the result is 2,
// although IsComplete(3) is false.
uint32_t SampleBase::CompleteStreams() {
    uint32_t streams = 0;
    for (uint32_t b : kStreams)
        if (IsComplete(b)) streams |= b;
    return streams;
}

// Attaches the same object to each image in the mask. A failure throws at once, and images handled
// earlier in the walk keep their attachment.
void SampleBase::AttachSerializable(uint32_t mask, int32_t id, KZTSerializableService* object) {
    static constexpr char kFunction[] =
        "virtual void kiv::SampleBase::AttachSerializable(KZTCapture::StreamType, int, KZTSerializableService *)";
    for (uint32_t b : kStreams) {
        if ((mask & b) == 0) continue;
        const auto found = m_planes.find(static_cast<int32_t>(b));
        if (found == m_planes.end() || !found->second.m_image) continue;
        KZTMetadata* metadata = MetadataOf(found->second.m_image.get());
        if (!metadata) throw std::runtime_error(Trace(kFunction, __LINE__) + " QueryInstance<KZTMetadata> failed");
        const kztStatus attached = metadata->AttachSerializable(static_cast<uint32_t>(id), object);
        if (attached < KZT_STATUS_NO_ERROR) camera::ThrowStatus(Trace(kFunction, __LINE__), attached);
    }
}

// The session is kept as a plain pointer and must outlive the factory. Its version is read once
// and given to every plane, where it selects the way of mirroring.
SampleFactoryBase::SampleFactoryBase(KZTSession& session)
    : m_session(&session), m_sdkVersion(session.QueryVersion()) {}

std::shared_ptr<ISample> SampleFactoryBase::GetSample(uint32_t mask, const KZTCapture::Device::StreamProfileSet& set,
                                                      const std::shared_ptr<ISample>& source) {
    static constexpr char kFunction[] =
        "virtual std::shared_ptr<kiv::ISample> kiv::SampleFactoryBase::GetSample(KZTCapture::StreamType, "
        "KZTCapture::Device::StreamProfileSet &, std::shared_ptr<kiv::ISample>)";
    static constexpr KZTCapture::Device::StreamProfile kNone{};
    std::map<int32_t, Plane> planes;
    for (uint32_t b : kStreams) {
        if ((mask & b) == 0) continue;
        const KZTCapture::Device::StreamProfile& profile = set.profiles[SampleSlot(b)];
        // An all-zero profile means the stream was not asked for. It gets no plane even if its
        // mask bit is set.
        if (std::memcmp(&profile, &kNone, sizeof profile) == 0) continue;
        // Creates an empty entry on first use, so each stream gets its own pool, which later
        // samples reuse.
        std::shared_ptr<KZTImagePool>& pool = m_pools[static_cast<int32_t>(b)];
        if (!pool) {
            void* made = nullptr;
            const kztStatus status = m_session->CreateImpl(nullptr, 0, KZTImagePool::CUID, &made);
            if (status < KZT_STATUS_NO_ERROR || !made) {
                m_pools.erase(static_cast<int32_t>(b));
                // A call that succeeds but yields no object needs a failure code of its own, as
                // its status would read as success.
                camera::ThrowStatus(Trace(kFunction, __LINE__),
                                    status < KZT_STATUS_NO_ERROR ? status : KZT_STATUS_ALLOC_FAILED);
            }
            pool.reset(static_cast<KZTImagePool*>(made), SdkReleaser{});
        }
        KZTImage* image = nullptr;
        bool imported = false;
        // Takes over the source's image object itself, not a copy of its pixels, so both samples
        // refer to the same memory. The plane starts out as imported, whereas a new pooled image
        // still has to be filled.
        if (source && source->IsComplete(b)) {
            TQ_LOG(tqsdk::LOG_VERBOSE, "sourceSample->GetImages %d", static_cast<int>(b));
            KZTCapture::Sample shared{};
            source->GetImages(b, &shared);
            image = shared.images[SampleSlot(b)];
            imported = true;
        } else {
            KZTImage::ImageInfo info;
            // Reads the start of the profile as an ImageInfo, which holds only while both
            // structures begin with the same fields in the same layout.
            std::memcpy(&info, &profile, sizeof info);
            image = pool->CreateImage(&info, 3);
        }
        if (!image) camera::ThrowStatus(Trace(kFunction, __LINE__), KZT_STATUS_ALLOC_FAILED);
        // Takes over the reference that came with the image from GetImages or the pool, so none is
        // added here. From this point a throw releases the image.
        ImagePtr held(image, SdkReleaser{});
        image->SetStreamType(static_cast<KZTImage::StreamType>(b));
        planes.emplace(static_cast<int32_t>(b), Plane(imported, std::move(held), m_sdkVersion));
    }
    return std::make_shared<SampleBase>(std::move(planes), set);
}

}  // namespace kiv
