#pragma once
// The session's audio converter: 16-bit PCM resampled to another rate and mixed down to mono, one
// continuous stream across calls.
//
// Threads: one stream at a time; no lock (the stream state is the caller's to serialise).

#include "kzt/KZTAudio.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTSession.h"

struct ZpkPolyphaseFixedState_16s;

class AudioConverter final : public KZTBaseImpl<KZTAudioConversion> {
public:
    explicit AudioConverter(KZTSession* session);
    ~AudioConverter() override;
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    kztStatus ConvertAudio(KZTAudio* source, const KZTAudio::AudioInfo& target, KZTAudio** out) override;
    // n frames of `sourceInfo`'s channels into mono: the mean of each frame, truncated toward zero.
    // -1 for a destination of more channels, or a source of none.
    virtual kztStatus MixChannels(const int16_t* source, const KZTAudio::AudioInfo& sourceInfo, int16_t* target,
                                  const KZTAudio::AudioInfo& targetInfo, int32_t n);

    static constexpr int32_t kBufferLength = 4096;
    static constexpr int32_t kHistory = 32;

private:
    kztStatus SetUp(int32_t sourceRate, int32_t targetRate);
    void Free();

    KZTSession* m_session;  // not counted
    int32_t m_sourceRate = 0;
    int32_t m_targetRate = 0;
    int16_t* m_in = nullptr;
    int16_t* m_out = nullptr;
    int32_t m_bufferLength = kBufferLength;
    int32_t m_history = kHistory;
    double m_time = 0.0;
    int32_t m_lastRead = 0;
    ZpkPolyphaseFixedState_16s* m_state = nullptr;
    KZTAudio::AudioInfo m_mono{};
};

// The creation function of the converter's built-in entry.
kztStatus CreateAudioConverter(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                               const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);
