// The shared parts of images and audio buffers: layout records, the service attachments and the
// copies between native buffers of one format.
#include "BaseImage.h"

#include <cstring>

#include "Log.h"
#include "kzt/KZTMetadata.h"
#include "zpk/zpk.h"

namespace {

constexpr char kLogSource[] = "_studio/core/core/src/image";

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

kztStatus BaseImage::AcquireNativeAccess(Access, int32_t, ImageData* data) {
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *data = m_data;
    data->format = m_info.format;
    return KZT_STATUS_NO_ERROR;
}

kztStatus BaseImage::CopyPlanes(const ImageInfo& info, const ImageData& source, ImageData& target) {
    KZTImageService::PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&info, 0, planes);
    if (count == 0) return KZT_STATUS_PARAM_UNSUPPORTED;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t row = static_cast<int64_t>(planes[i].width) * planes[i].bytesPerPixel;
        if (planes[i].height == 0 || row == 0) continue;
        const ZpkRoiSize roi{static_cast<int32_t>(row), planes[i].height};
        if (zpkiCopyPlane_8u_C1(source.planes[i], source.pitches[i], target.planes[i], target.pitches[i], roi) != 0)
            return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    return KZT_STATUS_NO_ERROR;
}

kztStatus BaseImage::CopySystemBuffer(const ImageInfo* sourceInfo, const ImageData* source, const ImageInfo* targetInfo,
                                      ImageData* target, PixelFormat* intermediate) {
    if (!sourceInfo || !source || !targetInfo || !target) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info && src && dst_info && dst");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (sourceInfo->width != targetInfo->width) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info->width == dst_info->width");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (sourceInfo->height != targetInfo->height) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info->height == dst_info->height");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (m_customFormat) {
        const kztStatus status = m_customFormat->CopySystemBuffer(sourceInfo, source, targetInfo, target, intermediate);
        if (status >= KZT_STATUS_NO_ERROR) return status;
    }
    const PixelFormat from = sourceInfo->format;
    const PixelFormat to = targetInfo->format;
    if (kzt::RotationOf(from) || kzt::RotationOf(to)) {
        if ((kzt::RotationOf(from) && kzt::RotationOf(to)) || kzt::BaseFormatOf(from) != kzt::BaseFormatOf(to)) {
            if (intermediate) *intermediate = kzt::BaseFormatOf(to);
        }
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (from == to) {
        if (source == target) return KZT_STATUS_NO_ERROR;
        return CopyPlanes(*sourceInfo, *source, *target);
    }
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

kztStatus BaseImage::CopyImage(KZTImage*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus BaseImage::ExportData(ImageData*, int32_t) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
kztStatus BaseImage::ImportData(ImageData*, int32_t) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

kztStatus BaseImage::SetDepthShift(int32_t shift, float scale) {
    if (KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this))) {
        metadata->AttachBuffer(kDepthShiftId, reinterpret_cast<const uint8_t*>(&shift), sizeof shift);
        metadata->AttachBuffer(kDepthScaleId, reinterpret_cast<const uint8_t*>(&scale), sizeof scale);
    }
    return KZT_STATUS_NO_ERROR;
}

kztStatus BaseImage::AttachObject(KZTBase* object) {
    if (KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this))) metadata->AttachSerializable(kSerializableId, object);
    return KZT_STATUS_NO_ERROR;
}

void BaseAudio::Reset() {
    m_data = {};
    m_info = {};
    m_options = 0;
    m_timeStamp = 0;
}

kztStatus BaseAudio::CopyAudio(KZTAudio*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

kztStatus BaseAudio::ConvertAudioSamples(const AudioInfo* sourceInfo, const AudioData* source, const AudioInfo* targetInfo,
                                         AudioData* target) {
    if (!sourceInfo || !source || !targetInfo || !target) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info && src && dst_info && dst");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // The target holds at most its capacity.
    if (source->sampleCount < 0 || source->sampleCount > targetInfo->bufferSize) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src->sampleCount <= dst_info->bufferSize");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    target->sampleCount = source->sampleCount;
    if (source->format != target->format) return KZT_STATUS_PARAM_UNSUPPORTED;
    if (source->samples == target->samples) return KZT_STATUS_NO_ERROR;
    const int64_t bytes = static_cast<int64_t>(source->sampleCount) * BytesPerSample(source->format);
    if (bytes == 0) return KZT_STATUS_NO_ERROR;
    if (zpksCopyBlock_8u(source->samples, target->samples, static_cast<int32_t>(bytes)) != 0)
        return KZT_STATUS_ALLOC_FAILED;
    return KZT_STATUS_NO_ERROR;
}
