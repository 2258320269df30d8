#pragma once
// System-memory buffers: the native buffers inside images (ImageSysMem, the planes of one picture
// in one format) and audio buffers (AudioSysMem, the samples of one block in one format). Each
// either wraps the caller's memory or allocates its own by the plane layout of its format.
//
// Threads: no locks; a native buffer is used only by its owning MultiBuffer, under that lock.

#include <cstdint>

#include "BaseImage.h"

class KZTSession;

class ImageSysMem final : public BaseImage {
public:
    // `data` null: the buffer allocates its planes (see Allocate).
    ImageSysMem(const ImageInfo& info, const ImageData* data, int32_t options, KZTCustomImageFormat* custom);
    ~ImageSysMem() override;

    kztStatus AcquireNativeAccess(Access access, int32_t options, ImageData* data) override;
    kztStatus DetachPlane(const void* address) override;

    // Lays out and allocates planes for `info` into `data` and `owned`: pitch is the row rounded up
    // to 64 bytes, blocks below 153,600 bytes aligned to 64, others to 4096. Blocks allocated before
    // a failure stay in `owned`.
    static kztStatus Allocate(const ImageInfo& info, KZTCustomImageFormat* custom, ImageData& data, uint8_t* (&owned)[4]);
    static void Free(uint8_t* (&owned)[4]);
    kztStatus AllocateOwn();

private:
    uint8_t* m_ownPlanes[4] = {};
};

class AudioSysMem final : public BaseAudio {
public:
    AudioSysMem(const AudioInfo& info, const AudioData* data);
    ~AudioSysMem() override;

    kztStatus AcquireNativeAccess(Access access, int32_t options, AudioData* data) override;
    // Takes over the sample count the writer left in `data` and clears the record.
    kztStatus ReleaseNativeAccess(AudioData* data) override;
    kztStatus Allocate();

private:
    uint8_t* m_ownBlock = nullptr;
};

// Makes the native buffer of `format` for an image (ids KZTImage::CUID and CUID_EX) or an audio
// buffer (KZTAudio::CUID and CUID_EX); any other id: KZT_STATUS_ALLOC_FAILED. The buffer is handed
// back also when the status is negative; the caller releases it then.
kztStatus CreateNativeBuffer(const KZTImage::ImageInfo& info, KZTImage::PixelFormat format,
                             const KZTImage::ImageData* data, int32_t options, uint32_t cuid, KZTSession* session,
                             KZTBase* custom, BaseImage** buffer);
kztStatus CreateNativeBuffer(const KZTAudio::AudioInfo& info, KZTAudio::AudioFormat format,
                             const KZTAudio::AudioData* data, int32_t options, uint32_t cuid, KZTSession* session,
                             KZTBase* custom, BaseAudio** buffer);
