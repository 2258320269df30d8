// The shared parts of images and audio buffers: layout records, the service attachments and the
// copies between native buffers of one format.
#include "BaseImage.h"

#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "TraceScope.h"
#include "kzt/KZTMetadata.h"
#include "zpk/zpk.h"

namespace {

// Moves pixels between this image and either another image or a caller's planes. Both routes open
// buffers through the virtual AcquireAccess, pass them to CopyPlanes and then release them, so
// they work only where a derived class overrides the access calls, which this base refuses.
// ExportData and ImportData are one routine, Exchange, run in opposite directions. Depth settings
// and the attached object go to the metadata interface found through QueryInstance, not into
// members.
constexpr char kLogSource[] = "_studio/core/core/src/image";

// Null when the object offers no metadata interface, so callers test the result before using it.
KZTMetadata* metadataOf(KZTBase* object) { return static_cast<KZTMetadata*>(object->QueryInstance(KZTMetadata::CUID)); }

}  // namespace

void BaseImage::Reset() {
    m_data = {};
    m_info = {};
    m_streamType = 0;
    m_options = 0;
    m_timeStamp = 0;
    m_value = {};
}

// Hands out a copy of the record, not of the pixels: the plane pointers in it still refer to this
// object's memory.
kztStatus BaseImage::AcquireNativeAccess(Access, int32_t, ImageData* data) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *data = m_data;
    // The description decides the format, whatever the stored record says.
    data->format = m_info.format;
    return KZT_STATUS_NO_ERROR;
}

kztStatus BaseImage::CopyImage(KZTImage* source) {
    TraceScope<kLogSource> scope(tqsdk::LOG_VERBOSE, "BaseImage::CopyImage");
    if (!source) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src");
        return KZT_STATUS_HANDLE_INVALID;
    }
    const ImageInfo sourceInfo = source->QueryInfo();
    const ImageInfo info = QueryInfo();
    // CopyPlanes takes a single width and height for both sides, so the sizes must be equal;
    // nothing here scales.
    if (sourceInfo.width != info.width) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info.width == dst_info.width");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    if (sourceInfo.height != info.height) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info.height == dst_info.height");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    KZTImage* self = this;
    // The buffers beside the picture come along when the source has them. The end of the
    // picture's write leaves only its own buffer valid, so the three attachable formats, which
    // keep the other buffers as they are, are copied after it.
    auto copyAttached = [&](PixelFormat format) {
        ImageData from{};
        // A source without this buffer is no error: the format is skipped and the picture copy
        // goes on.
        if (source->AcquireAccess(ACCESS_READ, format, 0, &from) < KZT_STATUS_NO_ERROR) return;
        ImageData to{};
        if (self->AcquireAccess(ACCESS_WRITE, format, 0, &to) >= KZT_STATUS_NO_ERROR) {
            CopyPlanes(format, info.width, info.height, to, from, 0);
            self->ReleaseAccess(&to);
        }
        // Reached whether or not the target could be opened, so each successful read access is
        // paired with a release.
        source->ReleaseAccess(&from);
    };
    for (const PixelFormat format : {0x4B400002u, 0x56800002u, 0x61C00002u}) copyAttached(format);
    ImageData from{};
    if (source->AcquireAccess(ACCESS_READ, 0, 0, &from) < KZT_STATUS_NO_ERROR) return KZT_STATUS_PARAM_UNSUPPORTED;
    ImageData to{};
    // The target is opened in the format the source reported, because CopyPlanes copies one format
    // and converts nothing. The specific error of a failed access is replaced by
    // KZT_STATUS_PARAM_UNSUPPORTED.
    if (self->AcquireAccess(ACCESS_WRITE, from.format, 0, &to) < KZT_STATUS_NO_ERROR) {
        source->ReleaseAccess(&from);
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    const kztStatus status = CopyPlanes(from.format, info.width, info.height, to, from, 0);
    self->ReleaseAccess(&to);
    source->ReleaseAccess(&from);
    for (const PixelFormat format : {KZT_COLOR_FORMAT_UVMAP, KZT_COLOR_FORMAT_CUSTOM16, KZT_COLOR_FORMAT_CUSTOM8})
        copyAttached(format);
    // Only the picture's result is reported; the attached buffers are copied on a best-effort
    // basis.
    return status;
}

kztStatus BaseImage::ExportData(ImageData* data, int32_t options) { return Exchange(data, options, true); }
kztStatus BaseImage::ImportData(ImageData* data, int32_t options) { return Exchange(data, options, false); }

// `out` selects the direction: true reads this image into the caller's planes, false writes the
// planes into this image. All checks on the caller's record come before any access is opened, so a
// refusal leaves nothing to release.
kztStatus BaseImage::Exchange(ImageData* data, int32_t options, bool out) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (!data->format) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data->format");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (!data->planes[0]) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data->planes[0]");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Only zero is refused here. A negative pitch is accepted, and its size is checked below by
    // absolute value.
    if (!data->pitches[0]) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data->pitches[0]");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Handing the caller's planes over needs a description, which the call has none of: refused
    // before anything of the image changes.
    if (!out && options == 32) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on options != 32");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // The image's own size is combined with the caller's format, so the plane layout describes
    // what the caller's buffer has to hold.
    const ImageInfo info{QueryWidth(), QueryHeight(), data->format, 0};
    // The caller's rows must hold the image's.
    KZTImageService::PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&info, 0, planes);
    for (int32_t i = 0; i < count; ++i) {
        // Worked in 64 bits so that neither the product nor the absolute value can overflow. For
        // example, a plane 640 wide at 4 bytes per pixel needs 2560 bytes: pitches of 2560 and
        // -2560 pass, 2559 fails. Null planes and planes without rows are not checked.
        const int64_t row = static_cast<int64_t>(planes[i].width) * planes[i].bytesPerPixel;
        if (data->planes[i] && planes[i].height > 0 && std::llabs(static_cast<int64_t>(data->pitches[i])) < row) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on data->pitches[c] >= plane width");
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
    }
    KZTImage* self = this;
    ImageData own{};
    // Asking for the caller's format leaves any conversion to the access call. Its error is
    // returned unchanged, unlike in CopyImage.
    const kztStatus status = self->AcquireAccess(out ? ACCESS_READ : ACCESS_WRITE, data->format, 0, &own);
    if (status < KZT_STATUS_NO_ERROR) return status;
    // The options act on whichever side is the source: 3 is 2 + 1, so an import reads the caller's
    // rows bottom-up and mirrors them, while an export does the same to the image's rows.
    const kztStatus copied = out ? CopyPlanes(data->format, info.width, info.height, *data, own, options)
                                 : CopyPlanes(data->format, info.width, info.height, own, *data, options);
    self->ReleaseAccess(&own);
    return copied;
}

// Each value is attached as its raw bytes under its own id. An image without metadata drops both
// and still reports success.
kztStatus BaseImage::SetDepthShift(int32_t shift, float scale) {
    if (KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this))) {
        metadata->AttachBuffer(kDepthShiftId, reinterpret_cast<const uint8_t*>(&shift), sizeof shift);
        metadata->AttachBuffer(kDepthScaleId, reinterpret_cast<const uint8_t*>(&scale), sizeof scale);
    }
    return KZT_STATUS_NO_ERROR;
}

// Uses one fixed id for the object, and also reports success when there is no metadata to attach
// it to.
kztStatus BaseImage::AttachObject(KZTBase* object) {
    if (KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this))) metadata->AttachSerializable(kSerializableId, object);
    return KZT_STATUS_NO_ERROR;
}

// Does the same as the image's reset, without the stream type and value record that audio does not
// have.
void BaseAudio::Reset() {
    m_data = {};
    m_info = {};
    m_options = 0;
    m_timeStamp = 0;
}
