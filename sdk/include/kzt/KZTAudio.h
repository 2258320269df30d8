#pragma once
// The SDK audio buffer: one block of interleaved samples, read and written only between
// AcquireAccess and ReleaseAccess, held in one native buffer per sample format.

#include <cstddef>
#include <cstdint>

#include "kzt/KZTImage.h"

class KZTAudio : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTAudio;
    // The id the native buffers inside an audio buffer answer to as well.
    static constexpr uint32_t CUID_EX = 0x6A1E6C89;

    // The low byte holds the bits per sample: bytes per sample are (format >> 3) & 31.
    using AudioFormat = uint32_t;
    static constexpr AudioFormat AUDIO_FORMAT_PCM = 0x4D435010;
    static constexpr AudioFormat AUDIO_FORMAT_FLOAT32 = 0x544C4620;

    enum Access : int32_t { ACCESS_READ = 1, ACCESS_WRITE = 2, ACCESS_READ_WRITE = 3 };

    struct AudioInfo {
        int32_t bufferSize;  // capacity in samples, all channels counted
        AudioFormat format;
        int32_t sampleRate;  // per channel
        int32_t nchannels;
        uint32_t channelMask;
        uint32_t reserved[3];
    };
    struct AudioData {
        AudioFormat format;   // 0: no access granted
        int32_t sampleCount;  // all channels counted
        uint8_t* samples;
    };

    // Slots 2 to 9, in this order.
    virtual AudioInfo QueryInfo() = 0;
    virtual int64_t QueryTimeStamp() = 0;  // 100 ns units
    virtual int32_t QueryOptions() = 0;
    virtual void SetTimeStamp(int64_t timeStamp) = 0;
    virtual void SetOptions(int32_t options) = 0;
    virtual kztStatus CopyAudio(KZTAudio* source) = 0;
    // As for images; the options are not used.
    virtual kztStatus AcquireAccess(Access access, AudioFormat format, int32_t options, AudioData* data) = 0;
    virtual kztStatus ReleaseAccess(AudioData* data) = 0;

protected:
    ~KZTAudio() = default;
};

class KZTAudioService : public KZTBase {
public:
    static constexpr uint32_t CUID = KZTFourCC("AUDS");

    // `unused` is not read.
    virtual kztStatus ReInitImpl(void* unused, const KZTAudio::AudioInfo* info, const KZTAudio::AudioData* data,
                                 int32_t options) = 0;

protected:
    ~KZTAudioService() = default;
};

// Resampling and mixing of audio buffers into another description.
class KZTAudioConversion : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTAudioConversion;
    static constexpr uint32_t CUID_EX = 0x5758F699;

    // A new buffer of `target`'s rate and channels holding `source` converted; written to `out` as
    // soon as it exists, and the caller's to release then, whatever the result.
    virtual kztStatus ConvertAudio(KZTAudio* source, const KZTAudio::AudioInfo& target, KZTAudio** out) = 0;

protected:
    ~KZTAudioConversion() = default;
};

static_assert(sizeof(KZTAudio::AudioInfo) == 32);
static_assert(sizeof(KZTAudio::AudioData) == 16);
