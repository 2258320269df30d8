#pragma once
// Helpers for callers of the SDK's buffers.

#include "kzt/KZTAudio.h"
#include "kzt/KZTSession.h"

// Access to an audio buffer for the lifetime of the object: acquired on construction (format 0
// for the buffer's own), released on destruction when it was granted. `data.format` is 0 when no
// access was granted; `status` holds the acquisition's status.
class KZT_EXPORT AudioAccess {
public:
    AudioAccess(KZTAccelerator* accelerator, KZTAudio* audio, KZTAudio::AudioFormat format, KZTAudio::Access access,
                const char* requester);
    ~AudioAccess();
    AudioAccess(const AudioAccess&) = delete;
    AudioAccess& operator=(const AudioAccess&) = delete;

    KZTAudio::AudioData data{};
    KZTAudio* audio;
    kztStatus status;
    int32_t access;
    const char* requester;
};
