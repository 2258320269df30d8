// Audio samples: scoped access, copies and sample-format conversions of audio buffers, and the
// audio converter over the kit's resampler.
#include <algorithm>
#include <cstdio>
#include <new>

#include "AudioConverter.h"
#include "BaseImage.h"
#include "Log.h"
#include "kzt/kztutils.h"
#include "zpk/zpk.h"

namespace {

// Copies samples between audio buffers, converts them between PCM and float, and turns PCM audio
// of any channel count into mono at another rate. Buffers are reached through an acquired access
// that must be released again, with AudioAccess doing so by scope and the converter by hand. The
// converter averages channels to mono first, then resamples in blocks. Its buffer, read position
// and filter state last from one call to the next, so consecutive buffers with the same rates are
// treated as one stream.
constexpr char kLogSource[] = "_studio/core/core/src/audio";

using Audio = KZTAudio;

}  // namespace

// The accelerator is ignored. A null audio keeps the initial KZT_STATUS_HANDLE_INVALID and takes
// the same path as a refused access. A null requester becomes an empty text because both messages
// print it with %s.
AudioAccess::AudioAccess(KZTAccelerator*, KZTAudio* audio_, KZTAudio::AudioFormat format, KZTAudio::Access access_,
                         const char* requester_)
    : audio(audio_), status(KZT_STATUS_HANDLE_INVALID), access(access_), requester(requester_ ? requester_ : "") {
    if (audio) status = audio->AcquireAccess(access_, format, 0, &data);
    if (status != KZT_STATUS_NO_ERROR) {
        // Clears whatever the call may have filled in, so callers can test data.format alone.
        data = {};
        std::printf("AcquireAudioAccess, audio=%p, access=%d, by %s\n", static_cast<void*>(audio), access, requester);
        KZT_LOG(tqsdk::LOG_ERROR, "failed on sts == KZT_STATUS_NO_ERROR");
    }
}

AudioAccess::~AudioAccess() {
    // Only a granted access has anything to end.
    if (status != KZT_STATUS_NO_ERROR) return;
    if (audio->ReleaseAccess(&data) != KZT_STATUS_NO_ERROR)
        std::printf("ReleaseAudioAccess, audio=%p, access=%d, by %s\n", static_cast<void*>(audio), access, requester);
}

// Channel count and sample rate must match, since only the sample format can be converted here.
// The time stamp is not copied; ConvertAudio sets it separately.
kztStatus BaseAudio::CopyAudio(KZTAudio* source) {
    if (!source) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src");
        return KZT_STATUS_HANDLE_INVALID;
    }
    const AudioInfo sourceInfo = source->QueryInfo();
    const AudioInfo info = QueryInfo();
    if (sourceInfo.nchannels != info.nchannels) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info.nchannels == dst_info.nchannels");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    if (sourceInfo.sampleRate != info.sampleRate) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info.sampleRate == dst_info.sampleRate");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    AudioAccess from(nullptr, source, 0, ACCESS_READ, "BaseAudio::CopyAudio");
    if (!from.data.format) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_data.format");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Asks for the source's format, which lets the conversion below become a plain block copy. It
    // also sets to.data.sampleCount, which must happen before the destructor passes that data to
    // ReleaseAccess.
    AudioAccess to(nullptr, this, from.data.format, ACCESS_WRITE, "BaseAudio::CopyAudio");
    if (!to.data.format) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on dst_data.format");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    return ConvertAudioSamples(&sourceInfo, &from.data, &info, &to.data);
}

// Handles equal formats and PCM to or from 32-bit float; other pairs are refused. sampleCount
// counts the samples of all channels together, so the channel count plays no part.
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
    // Set ahead of the format checks, so empty and same-memory copies also leave the right count.
    target->sampleCount = source->sampleCount;
    const int32_t count = source->sampleCount;
    ZpkResult result = ZPK_OK;
    if (source->format == target->format) {
        // Both sides are the same memory in the same format, so the samples are already in place.
        if (source->samples == target->samples) return KZT_STATUS_NO_ERROR;
        const int64_t bytes = static_cast<int64_t>(count) * BytesPerSample(source->format);
        // The kit refuses empty copies; there is nothing to move.
        if (bytes == 0) return KZT_STATUS_NO_ERROR;
        result = zpksCopyBlock_8u(source->samples, target->samples, static_cast<int32_t>(bytes));
    } else if (source->format == Audio::AUDIO_FORMAT_FLOAT32 && target->format == Audio::AUDIO_FORMAT_PCM) {
        if (count == 0) return KZT_STATUS_NO_ERROR;
        // The scale factors of the two directions, -15 here and 15 below, mirror each other;
        // changing one alone would alter the level of a round trip.
        result = zpksFloatToShortScaled_32f16s(reinterpret_cast<const float*>(source->samples),
                                               reinterpret_cast<int16_t*>(target->samples), count, 1, -15);
    } else if (source->format == Audio::AUDIO_FORMAT_PCM && target->format == Audio::AUDIO_FORMAT_FLOAT32) {
        if (count == 0) return KZT_STATUS_NO_ERROR;
        result = zpksShortToFloatScaled_16s32f(reinterpret_cast<const int16_t*>(source->samples),
                                               reinterpret_cast<float*>(target->samples), count, 15);
    } else {
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    return result == ZPK_OK ? KZT_STATUS_NO_ERROR : KZT_STATUS_ALLOC_FAILED;
}

// m_mono describes the converter's inner buffers: MixChannels uses it as the target when filling
// m_in and as the source when emptying m_out.
AudioConverter::AudioConverter(KZTSession* session) : m_session(session) {
    m_mono.format = Audio::AUDIO_FORMAT_PCM;
    m_mono.nchannels = 1;
}

AudioConverter::~AudioConverter() { Free(); }

// The pointers are cleared because both SetUp and the destructor come here; a second run must not
// release the same memory again.
void AudioConverter::Free() {
    zpksRelease(m_in);
    zpksRelease(m_out);
    zpkAlignedFree(m_state);
    m_in = m_out = nullptr;
    m_state = nullptr;
}

// n counts frames, not samples. Each output is the average of one frame, truncated toward zero:
// for stereo 100 and -103 the sum is -3 and the result -1. An average of 16-bit values fits 16
// bits again, while the sum needs the wider type.
kztStatus AudioConverter::MixChannels(const int16_t* source, const Audio::AudioInfo& sourceInfo, int16_t* target,
                                      const Audio::AudioInfo& targetInfo, int32_t n) {
    if (targetInfo.nchannels != 1 || sourceInfo.nchannels <= 0) return KZT_STATUS_FEATURE_UNSUPPORTED;
    // Reached with 0 whenever a block gave no output; returning here keeps an empty copy away from
    // the kit.
    if (n <= 0) return KZT_STATUS_NO_ERROR;
    const int32_t channels = sourceInfo.nchannels;
    if (channels == 1) return zpksCopyBlock_16s(source, target, n) == ZPK_OK ? KZT_STATUS_NO_ERROR : KZT_STATUS_FEATURE_UNSUPPORTED;
    for (int32_t i = 0; i < n; ++i) {
        const int16_t* frame = source + static_cast<int64_t>(i) * channels;
        int32_t sum = 0;
        for (int32_t c = 0; c < channels; ++c) sum += frame[c];
        target[i] = static_cast<int16_t>(sum / channels);
    }
    return KZT_STATUS_NO_ERROR;
}

kztStatus AudioConverter::SetUp(int32_t sourceRate, int32_t targetRate) {
    Free();
    // The rates stay 0 until everything below has succeeded. After a failure the next ConvertAudio
    // therefore sees different rates and sets up again, and Free then drops what was left half
    // built.
    m_sourceRate = m_targetRate = 0;
    m_history = kHistory;
    int32_t stateSize = 0;
    int32_t filterLength = 0;
    int32_t filterCount = 0;
    ZpkResult result = zpksResamplePolyphaseFixedGetSize_16s(sourceRate, targetRate, 2 * m_history, &stateSize,
                                                             &filterLength, &filterCount, zpkAlgHintAccurate);
    if (result != ZPK_OK) {
        KZT_LOG(tqsdk::LOG_ERROR,
                "\nError %d calling zpksResamplePolyphaseFixedGetSize_16s(src_info.sampleRate, dst_info.sampleRate, "
                "2*history, &state_size, &filter_len, &filter_num, zpkAlgHintAccurate)",
                result);
        return KZT_STATUS_DEVICE_FAILED;
    }
    m_state = static_cast<ZpkPolyphaseFixedState_16s*>(zpkAlignedMalloc(stateSize));
    if (!m_state) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on state");
        return KZT_STATUS_ALLOC_FAILED;
    }
    result = zpksResamplePolyphaseFixedInit_16s(sourceRate, targetRate, 2 * m_history, 0.95f, 9.0f, m_state,
                                                zpkAlgHintAccurate);
    if (result != ZPK_OK) {
        KZT_LOG(tqsdk::LOG_ERROR,
                "\nError %d calling zpksResamplePolyphaseFixedInit_16s(src_info.sampleRate, dst_info.sampleRate, "
                "2*history, 0.95f, 9.0f, state, zpkAlgHintAccurate)",
                result);
        return KZT_STATUS_DEVICE_FAILED;
    }
    m_bufferLength = kBufferLength;
    // m_time is the read position within m_in, fraction included, and m_lastRead the end of the
    // filled part. Both start just behind the history, which the filter needs before its first
    // sample.
    m_time = static_cast<double>(m_history);
    m_lastRead = m_history;
    m_in = zpksAllocate_16s(m_history + kBufferLength + 2);
    // Room for what one full input block yields at the rate ratio, plus 2 for rounding: from 48000
    // to 16000 Hz that is a third of kBufferLength, plus 2.
    m_out = zpksAllocate_16s(
        static_cast<int32_t>(static_cast<float>(targetRate) * static_cast<float>(kBufferLength) / static_cast<float>(sourceRate)) +
        2);
    if (!m_in || !m_out) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on inBuf && outBuf");
        return KZT_STATUS_ALLOC_FAILED;
    }
    // The stream begins with silence as its past. The rest of m_in needs no clearing, as
    // ConvertAudio fills it before it is read.
    zpksClear_16s(m_in, m_history);
    m_sourceRate = sourceRate;
    m_targetRate = targetRate;
    KZT_LOG(tqsdk::LOG_INFO, "Audio resampler initilized in %d Hz -> %d Hz mode", sourceRate, targetRate);
    return KZT_STATUS_NO_ERROR;
}

// Equal rates and layouts lead to a copy; otherwise the target must be mono PCM and passes through
// the resampler. Once *out is set, a later failure leaves the new buffer there with its one hold,
// which the caller still has to release.
kztStatus AudioConverter::ConvertAudio(KZTAudio* source, const Audio::AudioInfo& target, KZTAudio** out) {
    if (!source) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (!out) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on dst");
        return KZT_STATUS_HANDLE_INVALID;
    }
    const Audio::AudioInfo sourceInfo = source->QueryInfo();
    if (target.format != Audio::AUDIO_FORMAT_PCM) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on dst_info.format == KZTAudio::AUDIO_FORMAT_PCM");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    // Frames are counted by the source's channels.
    if (sourceInfo.nchannels <= 0) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info.nchannels > 0");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // For a single channel the channel mask makes no difference, so it is compared only for more.
    if (sourceInfo.sampleRate == target.sampleRate && sourceInfo.nchannels == target.nchannels &&
        (sourceInfo.channelMask == target.channelMask || sourceInfo.nchannels == 1)) {
        Audio::AudioInfo copyInfo = sourceInfo;
        KZTAudio* copy = m_session->CreateAudio(&copyInfo, nullptr);
        *out = copy;
        if (!copy) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on dst");
            return KZT_STATUS_ALLOC_FAILED;
        }
        copy->SetTimeStamp(source->QueryTimeStamp());
        return copy->CopyAudio(source);
    }
    // Only the mono mix has a way to fill its destination.
    if (target.nchannels != 1) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on dst_info.nchannels == 1");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Only a change of rate rebuilds the resampler and discards its history. With equal rates the
    // samples held back by the last call come first in this one.
    if (sourceInfo.sampleRate != m_sourceRate || target.sampleRate != m_targetRate) {
        if (const kztStatus status = SetUp(sourceInfo.sampleRate, target.sampleRate); status < KZT_STATUS_NO_ERROR)
            return status;
    }
    Audio::AudioData sourceData{};
    kztStatus status = source->AcquireAccess(Audio::ACCESS_READ, Audio::AUDIO_FORMAT_PCM, 0, &sourceData);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR,
                "Error %s calling src->AcquireAccess(KZTAudio::ACCESS_READ, KZTAudio::AUDIO_FORMAT_PCM, &src_data)",
                KZTStatusName(status));
        return status;
    }
    Audio::AudioInfo targetInfo = target;
    // Expected output plus m_history as slack, since input held over from an earlier call can add
    // to it. For 960 stereo samples at 48000 Hz going to mono at 16000 Hz: 1 * 16000 * 960 / (2 *
    // 48000) = 160, plus the history.
    targetInfo.bufferSize = static_cast<int32_t>(static_cast<float>(target.nchannels * target.sampleRate) *
                                                 static_cast<float>(sourceData.sampleCount) /
                                                 static_cast<float>(sourceInfo.nchannels * sourceInfo.sampleRate)) +
                            m_history;
    KZTAudio* made = m_session->CreateAudio(&targetInfo, nullptr);
    *out = made;
    if (!made) {
        // From here on the source's access is open, so every exit has to release it.
        source->ReleaseAccess(&sourceData);
        KZT_LOG(tqsdk::LOG_ERROR, "failed on dst");
        return KZT_STATUS_ALLOC_FAILED;
    }
    Audio::AudioData targetData{};
    status = made->AcquireAccess(Audio::ACCESS_WRITE, Audio::AUDIO_FORMAT_PCM, 0, &targetData);
    if (status < KZT_STATUS_NO_ERROR) {
        source->ReleaseAccess(&sourceData);
        KZT_LOG(tqsdk::LOG_ERROR,
                "Error %s calling dst->AcquireAccess(KZTAudio::ACCESS_WRITE, KZTAudio::AUDIO_FORMAT_PCM, &dst_data)",
                KZTStatusName(status));
        return status;
    }
    made->SetTimeStamp(source->QueryTimeStamp());
    const auto* samples = reinterpret_cast<const int16_t*>(sourceData.samples);
    auto* written = reinterpret_cast<int16_t*>(targetData.samples);
    const int32_t total = sourceData.sampleCount;
    int32_t consumed = 0;
    int32_t count = 0;
    kztStatus result = KZT_STATUS_NO_ERROR;
    // Each pass mixes a block to mono behind the data already in m_in, resamples it, appends the
    // output and moves the unread rest to the front. Every pass consumes at least one frame, so
    // the loop ends.
    for (;;) {
        // The smaller of the whole frames left and the free room in m_in. The division drops an
        // incomplete last frame: 961 stereo samples give 480 frames.
        const int32_t n = std::min((total - consumed) / sourceInfo.nchannels, m_bufferLength - m_lastRead);
        if (n <= 0) break;
        MixChannels(samples + consumed, sourceInfo, m_in + m_lastRead, m_mono, n);
        m_lastRead += n;
        consumed += n * sourceInfo.nchannels;
        // The filter also looks m_history samples ahead, so that many at the end cannot be
        // processed yet. On a fresh stream m_time equals m_history, and n new samples give a
        // length of n - m_history.
        const int32_t length = m_lastRead - m_history - static_cast<int32_t>(m_time);
        int32_t outLength = 0;
        // Too little input past the history for one output yet: it waits for the next samples.
        if (length > 0) {
            const ZpkResult resampled =
                zpksResamplePolyphaseFixed_16s(m_in, length, m_out, 0.98f, &m_time, &outLength, m_state);
            if (resampled != ZPK_OK) {
                KZT_LOG(tqsdk::LOG_ERROR,
                        "\nError %d calling zpksResamplePolyphaseFixed_16s(inBuf, lastread - history - (int)time, "
                        "outBuf, 0.98f, &time, &outLen, state)",
                        resampled);
                result = KZT_STATUS_DEVICE_FAILED;
                break;
            }
        }
        // Checked before writing, because the buffer size above is only an estimate.
        if (static_cast<uint32_t>(count) + static_cast<uint32_t>(outLength) * static_cast<uint32_t>(target.nchannels) >
            static_cast<uint32_t>(targetInfo.bufferSize)) {
            KZT_LOG(tqsdk::LOG_ERROR,
                    "failed on dstOffset + (unsigned int)outLen*dst_info.nchannels <= (unsigned int)dst_info2.bufferSize");
            result = KZT_STATUS_PARAM_UNSUPPORTED;
            break;
        }
        MixChannels(m_out, m_mono, written + count, targetInfo, outLength);
        count += outLength * target.nchannels;
        const int32_t whole = static_cast<int32_t>(m_time);
        // Keeps m_history samples before the read position and everything after it. If the history
        // were 64, with m_time 500.25 and m_lastRead 600, the 164 samples from index 436 would
        // move to the front, m_lastRead would become 164 and m_time 64.25. All three must shift by
        // the same amount, and the fraction must survive or the output drifts.
        zpksCopyBlock_16s(m_in + (whole - m_history), m_in, m_history + m_lastRead - whole);
        m_lastRead += m_history - whole;
        m_time -= whole - m_history;
    }
    // The count goes in before ReleaseAccess receives the data. Errors in the loop break instead
    // of returning, so both accesses are released here.
    if (result == KZT_STATUS_NO_ERROR) targetData.sampleCount = count;
    made->ReleaseAccess(&targetData);
    source->ReleaseAccess(&sourceData);
    return result;
}

// The converter holds the state of one stream, so separate streams need separate instances.
kztStatus CreateAudioConverter(KZTSession* session, KZTSchedulerService*, KZTAccelerator*,
                               const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    if (!instance) return KZT_STATUS_HANDLE_INVALID;
    auto* converter = new (std::nothrow) AudioConverter(session);
    if (!converter) return KZT_STATUS_ALLOC_FAILED;
    *instance = static_cast<KZTAudioConversion*>(converter);
    return KZT_STATUS_NO_ERROR;
}
