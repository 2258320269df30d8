#pragma once
// The parts every image and audio object of the core shares with the native buffers inside it:
// the description, the layout record, stream type, options and time stamp, and the format
// conversions between native buffers. MultiBuffer (the objects handed out) and the system-memory
// buffers build on them.

#include <cstdint>

#include "kzt/KZTAudio.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTImage.h"

class BaseImage : public KZTBaseImpl3<KZTImage, KZTImageService, KZTImageServiceOld> {
public:
    using Face = KZTImage;
    using Info = KZTImage::ImageInfo;
    using Data = KZTImage::ImageData;
    using Format = KZTImage::PixelFormat;
    using Access = KZTImage::Access;
    struct Value16 {
        uint8_t bytes[16];
    };

    BaseImage() = default;
    BaseImage(const BaseImage&) = delete;
    BaseImage& operator=(const BaseImage&) = delete;

    // KZTImage
    ImageInfo QueryInfo() override { return m_info; }
    int64_t QueryTimeStamp() override { return m_timeStamp; }
    StreamType QueryStreamType() override { return m_streamType; }
    int32_t QueryOptions() override { return m_options; }
    void SetTimeStamp(int64_t timeStamp) override { m_timeStamp = timeStamp; }
    void SetStreamType(StreamType type) override { m_streamType = type; }
    void SetOptions(int32_t options) override { m_options = options; }
    kztStatus CopyImage(KZTImage* source) override;
    kztStatus ExportData(ImageData* data, int32_t options) override;
    kztStatus ImportData(ImageData* data, int32_t options) override;
    kztStatus AcquireAccess(Access, PixelFormat, int32_t, ImageData*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus ReleaseAccess(ImageData*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }

    // The implementation's own operations.
    ~BaseImage() override = default;
    virtual int32_t QueryWidth() { return m_info.width; }
    virtual int32_t QueryHeight() { return m_info.height; }
    virtual int32_t QueryFormat() { return static_cast<int32_t>(m_info.format); }
    virtual Value16 QueryValue() { return m_value; }
    virtual void SetPlainOptions(int32_t options) { m_options = options; }
    virtual void SetValue(const Value16& value) { m_value = value; }
    virtual void Reset();
    // Copies the layout record into `data`, with the description's format.
    virtual kztStatus AcquireNativeAccess(Access access, int32_t options, ImageData* data);
    virtual kztStatus ReleaseNativeAccess(ImageData*) { return KZT_STATUS_NO_ERROR; }
    // Fills `target` from `source` (same width and height); may name a format through which the
    // target can be reached in two steps.
    virtual kztStatus CopySystemBuffer(const ImageInfo* sourceInfo, const ImageData* source, const ImageInfo* targetInfo,
                                       ImageData* target, PixelFormat* intermediate);
    virtual kztStatus ReInitImpl(const ImageInfo*, const ImageData*, int32_t) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

    // Copies the planes of `format` at width x height from `source` into `target`. Options: 2 reads
    // the source bottom-up, combined with a mode: 0 copy, 1 mirror left-right, 4 swap channels 0 and
    // 2, 16 copy with streaming stores. 0, or -1 for another mode or a pixel size it cannot copy.
    static kztStatus CopyPlanes(PixelFormat format, int32_t width, int32_t height, ImageData& target,
                                const ImageData& source, int32_t options);
    // Turns `source` into `target` by the difference of their rotation fields. 0, or -2 for a
    // pixel size it cannot turn.
    static kztStatus RotateImage(const ImageInfo& sourceInfo, const ImageData& source, const ImageInfo& targetInfo,
                                 ImageData& target);
    // The shift of native depth over depth: metadata 0x24740F77, else derived from the scale.
    kztStatus GetDepthShift(int32_t* shift);
    // Depth units per native unit (metadata 0x24740F78); -1 without metadata.
    kztStatus GetDepthScale(float* scale);

    // KZTImageService and KZTImageServiceOld
    kztStatus ReInitImpl(void*, const ImageInfo* info, const ImageData* data, int32_t options) override {
        return ReInitImpl(info, data, options);
    }
    kztStatus InvalidateData() override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    int32_t HoldsPlane(const void*) override { return 0; }
    kztStatus DetachPlane(const void*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    int32_t QueryPlaneInfo(KZTImageService::PlaneInfo* planes) override { return kzt::QueryPlaneInfo(&m_info, 0, planes); }
    int32_t QueryRefCount() override { return 1; }
    kztStatus SetDepthShift(int32_t shift, float scale) override;
    kztStatus AttachObject(KZTBase* object) override;
    kztStatus Reserved5() override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus SetCustomImageFormat(KZTCustomImageFormat*) override { return KZT_STATUS_NO_ERROR; }

protected:
    // The table of conversions between two different unrotated formats.
    // Export (out) or import of the caller's planes.
    kztStatus Exchange(ImageData* data, int32_t options, bool out);
    kztStatus ConvertFormats(const ImageInfo& sourceInfo, const ImageData& source, const ImageInfo& targetInfo,
                             ImageData& target, PixelFormat* intermediate);

    ImageData m_data{};
    ImageInfo m_info{};
    StreamType m_streamType = 0;
    int32_t m_options = 0;
    int64_t m_timeStamp = 0;
    Value16 m_value{};
    // Set through the service call only, never taken from metadata bytes; no hold.
    KZTCustomImageFormat* m_customFormat = nullptr;
};

class BaseAudio : public KZTBaseImpl2<KZTAudio, KZTAudioService> {
public:
    using Face = KZTAudio;
    using Info = KZTAudio::AudioInfo;
    using Data = KZTAudio::AudioData;
    using Format = KZTAudio::AudioFormat;
    using Access = KZTAudio::Access;

    BaseAudio() = default;
    BaseAudio(const BaseAudio&) = delete;
    BaseAudio& operator=(const BaseAudio&) = delete;

    // KZTAudio
    AudioInfo QueryInfo() override { return m_info; }
    int64_t QueryTimeStamp() override { return m_timeStamp; }
    int32_t QueryOptions() override { return m_options; }
    void SetTimeStamp(int64_t timeStamp) override { m_timeStamp = timeStamp; }
    void SetOptions(int32_t options) override { m_options = options; }
    kztStatus CopyAudio(KZTAudio* source) override;
    kztStatus AcquireAccess(Access, AudioFormat, int32_t, AudioData*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus ReleaseAccess(AudioData*) override { return KZT_STATUS_FEATURE_UNSUPPORTED; }

    // The implementation's own operations.
    ~BaseAudio() override = default;
    virtual void SetPlainOptions(int32_t options) { m_options = options; }
    virtual void Reset();
    virtual kztStatus AcquireNativeAccess(Access, int32_t, AudioData*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    virtual kztStatus ReleaseNativeAccess(AudioData*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    virtual kztStatus ConvertAudioSamples(const AudioInfo* sourceInfo, const AudioData* source,
                                          const AudioInfo* targetInfo, AudioData* target);
    virtual kztStatus ReInitImpl(const AudioInfo*, const AudioData*, int32_t) { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    virtual int32_t QueryRefCount() { return 1; }
    virtual kztStatus InvalidateData() { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    virtual int32_t HoldsPlane(const void*) { return 0; }
    virtual kztStatus DetachPlane(const void*) { return KZT_STATUS_FEATURE_UNSUPPORTED; }

    // KZTAudioService
    kztStatus ReInitImpl(void*, const AudioInfo* info, const AudioData* data, int32_t options) override {
        return ReInitImpl(info, data, options);
    }

protected:
    AudioData m_data{};
    AudioInfo m_info{};
    int32_t m_options = 0;
    int64_t m_timeStamp = 0;
};

// Bytes per sample of a sample format.
constexpr int32_t BytesPerSample(KZTAudio::AudioFormat format) { return static_cast<int32_t>((format >> 3) & 0x1F); }
