#pragma once
// The allocator the session makes its images and audio buffers with (its default allocator).

#include "kzt/KZTAudio.h"
#include "kzt/KZTImage.h"

class KZTAllocator : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTAllocator;
    static constexpr uint32_t CUID_EX = 0x492D6A24;

    // Slots 2 to 6 are the allocator's own; the session calls only slots 7 and 8.
    virtual kztStatus Reserved2() = 0;
    virtual kztStatus Reserved3() = 0;
    virtual kztStatus Reserved4() = 0;
    virtual kztStatus Reserved5() = 0;
    virtual kztStatus Reserved6() = 0;
    // A new object with one hold for the caller, stored in `out`.
    virtual kztStatus CreateImage(KZTImage::ImageInfo* info, int32_t options, KZTImage::ImageData* data,
                                  KZTImage** out) = 0;
    virtual kztStatus CreateAudio(KZTAudio::AudioInfo* info, int32_t options, KZTAudio::AudioData* data,
                                  KZTAudio** out) = 0;
    virtual ~KZTAllocator() = default;
};
