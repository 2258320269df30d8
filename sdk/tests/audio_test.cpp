// Audio samples: access, copies and sample conversions, and the audio converter over the kit's
// resampler, with its stream carried across calls.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioConverter.h"
#include "ImageFixture.h"
#include "kzt/kztutils.h"

namespace {

using namespace sdktest;
using Audio = KZTAudio;
using AudioInfo = KZTAudio::AudioInfo;
using AudioData = KZTAudio::AudioData;
constexpr Audio::AudioFormat kPCM = Audio::AUDIO_FORMAT_PCM;
constexpr Audio::AudioFormat kFloat = Audio::AUDIO_FORMAT_FLOAT32;

// Deleter for the owning pointers of this file. Objects of the kit are ended by Release, not by
// delete, so a plain unique_ptr would destroy them the wrong way.
struct Releaser {
    void operator()(KZTBase* b) const {
        if (b) b->Release();
    }
};
using HeldAudio = std::unique_ptr<KZTAudio, Releaser>;

// `capacity` counts samples, not frames: a stereo buffer for 4800 frames needs 9600. The converter
// tests pass 0, because the converter works out the size of its result itself.
AudioInfo description(int32_t rate, int32_t channels, int32_t capacity, Audio::AudioFormat format = kPCM,
                      uint32_t mask = 0) {
    AudioInfo info{};
    info.bufferSize = capacity;
    info.format = format;
    info.sampleRate = rate;
    info.nchannels = channels;
    info.channelMask = mask;
    return info;
}

class AudioTest : public ImageTest {
protected:
    // `info` is taken by value so that its address can be given to the session. The returned
    // holder owns the reference that CreateAudio hands out.
    HeldAudio audio(AudioInfo info) { return HeldAudio(session_.CreateAudio(&info, nullptr)); }
    // A buffer holding `samples` in `format`.
    template <class T>
    HeldAudio filled(AudioInfo info, const std::vector<T>& samples) {
        // The capacity is raised to the number of samples, so a caller may pass a small one: the
        // stream test passes 1 for pieces of thousands of samples.
        info.bufferSize = std::max<int32_t>(info.bufferSize, int32_t(samples.size()));
        HeldAudio made = audio(info);
        AudioData data{};
        // T has to be the sample type of `info.format`: nothing here checks that int16_t goes with
        // PCM and float with FLOAT32.
        EXPECT_EQ(made->AcquireAccess(Audio::ACCESS_WRITE, info.format, 0, &data), 0);
        // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
        if (!samples.empty()) std::memcpy(data.samples, samples.data(), samples.size() * sizeof(T));
        // The count has to be set before the release, which takes `data` back. It is this count
        // that `read` later finds as sampleCount.
        data.sampleCount = int32_t(samples.size());
        EXPECT_EQ(made->ReleaseAccess(&data), 0);
        return made;
    }
    // Reads the whole buffer in `format`, which may differ from the one written; the access then
    // converts. The samples are copied into the vector while `access` is still in scope, since the
    // pointer belongs to that access.
    template <class T>
    static std::vector<T> read(KZTAudio* buffer, Audio::AudioFormat format) {
        AudioAccess access(nullptr, buffer, format, Audio::ACCESS_READ, "test");
        EXPECT_EQ(access.status, 0);
        // After a failed access the sample pointer means nothing, so the failure is reported and
        // an empty vector returned.
        if (access.status) return {};
        const T* samples = reinterpret_cast<const T*>(access.data.samples);
        return std::vector<T>(samples, samples + access.data.sampleCount);
    }
    // Makes a new converter at each call. The converter keeps its rates and its stream history
    // between conversions, so tests that need a fresh stream take one of their own.
    std::unique_ptr<AudioConverter, Releaser> converter() {
        return std::unique_ptr<AudioConverter, Releaser>(new AudioConverter(&session_));
    }
    // Counts the information records that equal `text` as a whole; `==` binds tighter than `+=`,
    // so each match adds one.
    int infoCount(const std::string& text) {
        int n = 0;
        for (const std::string& line : logger_.Messages(tqsdk::LOG_INFO)) n += line == text;
        return n;
    }
};

// PCM becomes float by a division by 32768: 16384 gives 0.5 and -32768 gives -1.0, while 32767
// stays just below 1.
TEST_F(AudioTest, SampleConversions) {
    HeldAudio pcm = filled(description(16000, 1, 8), std::vector<int16_t>{16384, -32768, 0, 32767});
    EXPECT_EQ(read<float>(pcm.get(), kFloat), (std::vector<float>{0.5f, -1.0f, 0.0f, 32767.0f / 32768}));
    // Traced: 1.5 x 32768 = 49152 is held to 32767, and -1.5 to -32768. 1/65536 gives 0.5, which
    // goes to the even 0, and 3/65536 gives 1.5, which goes to the even 2.
    HeldAudio floats = filled(description(16000, 1, 8, kFloat),
                              std::vector<float>{0.5f, 1.5f, -1.5f, -0.25f, std::nanf(""), 1.0f / 65536, 3.0f / 65536});
    // Times 32768, to nearest (ties to even), saturated; NaN as 0.
    EXPECT_EQ(read<int16_t>(floats.get(), kPCM), (std::vector<int16_t>{16384, 32767, -32768, -8192, 0, 0, 2}));

    // Same format: a copy of the samples, or nothing at all for the same record.
    const AudioInfo info = description(16000, 1, 8);
    std::vector<int16_t> in{1, 2, 3}, out(8, 0);
    AudioData from{kPCM, 3, reinterpret_cast<uint8_t*>(in.data())};
    AudioData to{kPCM, 0, reinterpret_cast<uint8_t*>(out.data())};
    auto* base = static_cast<AudioBuffer*>(pcm.get());
    EXPECT_EQ(base->ConvertAudioSamples(&info, &from, &info, &to), 0);
    EXPECT_EQ(to.sampleCount, 3);
    EXPECT_EQ(out[2], 3);
    // Source and target are the same record here, which must succeed without a second buffer.
    EXPECT_EQ(base->ConvertAudioSamples(&info, &from, &info, &from), 0);
    // An empty source still has to set the target's count, which is 3 from the copy above; a stale
    // count would pass old samples off as new.
    AudioData none{kPCM, 0, reinterpret_cast<uint8_t*>(in.data())};
    EXPECT_EQ(base->ConvertAudioSamples(&info, &none, &info, &to), 0);
    EXPECT_EQ(to.sampleCount, 0);
    // Other pairs, and more samples than the target holds.
    AudioData odd{0x12345608, 3, reinterpret_cast<uint8_t*>(out.data())};
    EXPECT_EQ(base->ConvertAudioSamples(&info, &from, &info, &odd), KZT_STATUS_PARAM_UNSUPPORTED);
    // Nine samples against a bufferSize of 8. `in` holds only three, so the refusal has to come
    // before any sample is read.
    AudioData many{kPCM, 9, reinterpret_cast<uint8_t*>(in.data())};
    EXPECT_EQ(base->ConvertAudioSamples(&info, &many, &info, &to), KZT_STATUS_PARAM_UNSUPPORTED);
}

TEST_F(AudioTest, CopyAudio) {
    HeldAudio source = filled(description(48000, 2, 6, kFloat), std::vector<float>{0.5f, -0.5f, 0.25f, 0, 0, 1});
    // The target is described as PCM while the source holds floats.
    HeldAudio copy = audio(description(48000, 2, 6));
    ASSERT_EQ(copy->CopyAudio(source.get()), 0);
    // The float values come back exactly, and the PCM read below converts them: 1.0 x 32768 would
    // be 32768 and is held to 32767.
    EXPECT_EQ(read<float>(copy.get(), kFloat), read<float>(source.get(), kFloat));
    EXPECT_EQ(read<int16_t>(copy.get(), kPCM), (std::vector<int16_t>{16384, -16384, 8192, 0, 0, 32767}));

    EXPECT_EQ(copy->CopyAudio(nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on src"));
    // Channels and rate must agree, as a copy neither mixes nor resamples. Each target differs in
    // one of the two, so the log names the condition that failed.
    HeldAudio mono = audio(description(48000, 1, 6));
    EXPECT_EQ(mono->CopyAudio(source.get()), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on src_info.nchannels == dst_info.nchannels"));
    HeldAudio slow = audio(description(16000, 2, 6));
    EXPECT_EQ(slow->CopyAudio(source.get()), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on src_info.sampleRate == dst_info.sampleRate"));
    // A source with nothing written grants no access.
    HeldAudio empty = audio(description(48000, 2, 6));
    EXPECT_EQ(copy->CopyAudio(empty.get()), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on src_data.format"));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on sts == KZT_STATUS_NO_ERROR"));
}

TEST_F(AudioTest, MixChannels) {
    auto mixer = converter();
    // Rate and capacity are 0 in these descriptions: the mix goes by the channel counts and by the
    // frame count passed to it.
    const AudioInfo mono = description(0, 1, 0);
    struct Case {
        int32_t channels;
        std::vector<int16_t> in;
        std::vector<int16_t> out;
    };
    // The mean is cut towards zero: (1000 - 1001) / 2 gives 0 and -7 / 2 gives -3. The sums need
    // more than 16 bits: 32767 + 32767 = 65534 halves to 32767, and -98303 / 3 gives -32767.
    const Case cases[] = {
        {2, {1000, -1001, 3, 4, -3, -4, 32767, 32767}, {0, 3, -3, 32767}},
        {1, {5, -6, 7}, {5, -6, 7}},
        {3, {1, 1, 2, -32768, -32768, -32767}, {1, -32767}},
        {4, {10, 10, 10, 11}, {10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        std::vector<int16_t> out(c.out.size(), 99);
        // The last argument counts frames of the output. The input must hold that many times
        // `channels` samples.
        EXPECT_EQ(mixer->MixChannels(c.in.data(), description(0, c.channels, 0), out.data(), mono, int32_t(out.size())), 0);
        EXPECT_EQ(out, c.out);
    }
    std::vector<int16_t> in{1, 2}, out{99, 99};
    // Only a mono target can be filled, and a source of 0 channels would mean a division by zero.
    // Both are refused with the 99s left in place.
    EXPECT_EQ(mixer->MixChannels(in.data(), mono, out.data(), description(0, 2, 0), 1), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(mixer->MixChannels(in.data(), description(0, 0, 0), out.data(), mono, 1), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(out, (std::vector<int16_t>{99, 99}));
}

// A stereo sweep: left and right differ, so that the mix shows.
std::vector<int16_t> sweep(int32_t frames, int32_t rate, int32_t from = 0) {
    // The samples are interleaved, left then right, so the vector holds two entries per frame.
    std::vector<int16_t> samples;
    for (int32_t i = from; i < from + frames; ++i) {
        const double t = double(i) / rate;
        // The phase is 2 pi (200 t + 3000 t^2), so the pitch at time t is 200 + 6000 t Hz. After
        // 20000 frames at 48000 Hz it is 2700 Hz, well below the 8000 Hz that a 16000 Hz stream
        // can carry.
        const double f = 200.0 + 3000.0 * t;
        samples.push_back(int16_t(12000 * std::sin(2 * M_PI * f * t)));
        samples.push_back(int16_t(9000 * std::sin(2 * M_PI * 0.5 * f * t)));
    }
    return samples;
}

TEST_F(AudioTest, Resampling48kStereoTo16kMono) {
    auto conversion = converter();
    HeldAudio source = filled(description(48000, 2, 9600), sweep(4800, 48000));
    source->SetTimeStamp(777);
    KZTAudio* made = nullptr;
    const std::string setUp = "Audio resampler initilized in 48000 Hz -> 16000 Hz mode";
    // ConvertAudio writes a new object to `made` at each successful call, so each one is moved
    // into a holder before the pointer is used again.
    ASSERT_EQ(conversion->ConvertAudio(source.get(), description(16000, 1, 0), &made), 0);
    HeldAudio result(made);
    EXPECT_EQ(result->QueryInfo().bufferSize, 1632);  // 16000 x 9600 / 96000 + 32
    EXPECT_EQ(result->QueryInfo().nchannels, 1);
    EXPECT_EQ(result->QueryTimeStamp(), 777);
    const std::vector<int16_t> out = read<int16_t>(result.get(), kPCM);
    // The first call starts behind 32 samples of history: about a third of the frames less those.
    EXPECT_GT(out.size(), 1500u);
    EXPECT_LE(out.size(), 1632u);
    EXPECT_EQ(infoCount(setUp), 1);
    // Same rates again: the set-up stays, and no second record.
    ASSERT_EQ(conversion->ConvertAudio(source.get(), description(16000, 1, 0), &made), 0);
    HeldAudio again(made);
    EXPECT_EQ(infoCount(setUp), 1);
    // Another rate sets up again.
    ASSERT_EQ(conversion->ConvertAudio(source.get(), description(8000, 1, 0), &made), 0);
    HeldAudio slower(made);
    EXPECT_EQ(infoCount("Audio resampler initilized in 48000 Hz -> 8000 Hz mode"), 1);
}

// A stream fed in pieces of any size gives the samples it gives in one piece, and a stereo stream
// gives what its mono mix gives.
TEST_F(AudioTest, TheStreamContinuesAcrossCalls) {
    constexpr int32_t kFrames = 20000;
    const std::vector<int16_t> stereo = sweep(kFrames, 48000);
    std::vector<int16_t> mixed;
    // The same mean as in MixChannels, summed as int and cut towards zero. Any other rounding
    // would make the mono stream differ from the stereo one.
    for (int32_t i = 0; i < kFrames; ++i) mixed.push_back(int16_t((stereo[2 * i] + stereo[2 * i + 1]) / 2));

    // Feeds `samples` to one converter piece by piece and joins the results. `pieces` counts
    // frames, while `at` counts samples and so moves on by frames x channels.
    auto convertAll = [&](AudioConverter& conversion, const std::vector<int16_t>& samples, int32_t channels,
                          const std::vector<int32_t>& pieces) {
        std::vector<int16_t> out;
        size_t at = 0;
        for (int32_t frames : pieces) {
            std::vector<int16_t> piece(samples.begin() + at, samples.begin() + at + size_t(frames) * channels);
            at += piece.size();
            HeldAudio source = filled(description(48000, channels, 1), piece);
            KZTAudio* made = nullptr;
            EXPECT_EQ(conversion.ConvertAudio(source.get(), description(16000, 1, 0), &made), 0);
            HeldAudio result(made);
            const std::vector<int16_t> got = read<int16_t>(result.get(), kPCM);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    };
    auto whole = converter();
    // Each run has its own converter, since history left by one stream would run into the next.
    const std::vector<int16_t> once = convertAll(*whole, stereo, 2, {kFrames});
    auto pieces = converter();
    // The pieces add up to the 20000 frames of the single run. All but the last are no multiple of
    // 3, so at 3 input frames to one output the position between outputs has to be carried over;
    // pieces of 1 and 7 frames are also shorter than the 32 samples of history.
    const std::vector<int16_t> inPieces = convertAll(*pieces, stereo, 2, {1, 31, 40, 4096, 7, 5000, 3001, 7824});
    auto monoMix = converter();
    const std::vector<int16_t> fromMono = convertAll(*monoMix, mixed, 1, {kFrames});
    // 20000 frames at a third of the rate make about 6666.
    ASSERT_GT(once.size(), 6500u);
    EXPECT_EQ(inPieces, once);
    EXPECT_EQ(fromMono, once);
    // Some signal came through.
    int32_t peak = 0;
    // Without this check three silent streams would pass the comparisons above.
    for (int16_t v : once) peak = std::max<int32_t>(peak, std::abs(int32_t(v)));
    EXPECT_GT(peak, 5000);
}

TEST_F(AudioTest, EqualRatesAreCopied) {
    auto conversion = converter();
    // Rate, channels and mask equal those asked for below; only the format differs.
    HeldAudio source = filled(description(16000, 2, 4, kFloat, 3), std::vector<float>{0.5f, 0.25f, -0.5f, 1.0f});
    source->SetTimeStamp(55);
    KZTAudio* made = nullptr;
    ASSERT_EQ(conversion->ConvertAudio(source.get(), description(16000, 2, 0, kPCM, 3), &made), 0);
    HeldAudio copy(made);
    // The copy keeps the float format of the source although PCM was asked for.
    EXPECT_EQ(copy->QueryInfo().format, kFloat);
    EXPECT_EQ(copy->QueryTimeStamp(), 55);
    EXPECT_EQ(read<float>(copy.get(), kFloat), (std::vector<float>{0.5f, 0.25f, -0.5f, 1.0f}));
    // Setting up the resampler would have left an information record, so an empty log shows that
    // this path goes around it.
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_INFO).empty());
    // Mono ignores the channel mask.
    HeldAudio mono = filled(description(16000, 1, 2, kPCM, 1), std::vector<int16_t>{7, 8});
    ASSERT_EQ(conversion->ConvertAudio(mono.get(), description(16000, 1, 0, kPCM, 4), &made), 0);
    HeldAudio monoCopy(made);
    EXPECT_EQ(read<int16_t>(monoCopy.get(), kPCM), (std::vector<int16_t>{7, 8}));
    EXPECT_TRUE(logger_.Messages(tqsdk::LOG_INFO).empty());
}

TEST_F(AudioTest, ConverterBadInput) {
    auto conversion = converter();
    KZTAudio* made = nullptr;
    EXPECT_EQ(conversion->ConvertAudio(nullptr, description(16000, 1, 0), &made), KZT_STATUS_HANDLE_INVALID);
    // Eight samples in two channels: four valid frames, so the refusals below come from the
    // requested description and not from the source.
    HeldAudio source = filled(description(48000, 2, 8), std::vector<int16_t>(8, 100));
    EXPECT_EQ(conversion->ConvertAudio(source.get(), description(16000, 1, 0, kFloat), &made),
              KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on dst_info.format == KZTAudio::AUDIO_FORMAT_PCM"));
    // A destination of several channels has no mix to fill it: refused before anything is made.
    EXPECT_EQ(conversion->ConvertAudio(source.get(), description(16000, 2, 0), &made), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(made, nullptr);
    // A source without channels has no frames.
    HeldAudio noChannels = filled(description(48000, 0, 8), std::vector<int16_t>(8, 100));
    EXPECT_EQ(conversion->ConvertAudio(noChannels.get(), description(16000, 1, 0), &made), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(made, nullptr);
    // Rates the resampler cannot take.
    EXPECT_EQ(conversion->ConvertAudio(source.get(), description(0, 1, 0), &made), KZT_STATUS_DEVICE_FAILED);
    EXPECT_EQ(made, nullptr);

    // No samples: an empty result.
    HeldAudio empty = filled(description(48000, 2, 8), std::vector<int16_t>{});
    ASSERT_EQ(conversion->ConvertAudio(empty.get(), description(16000, 1, 0), &made), 0);
    HeldAudio emptyResult(made);
    // 16000 x 0 / 96000 + 32 = 32: the fixed reserve is all that remains of the size.
    EXPECT_EQ(emptyResult->QueryInfo().bufferSize, 32);
    EXPECT_TRUE(read<int16_t>(emptyResult.get(), kPCM).empty());
    // An odd count of stereo samples: the half frame is left out.
    HeldAudio odd = filled(description(48000, 2, 9601), sweep(4801, 48000));
    AudioData data{};
    ASSERT_EQ(odd->AcquireAccess(Audio::ACCESS_WRITE, kPCM, 0, &data), 0);
    data.sampleCount = 9601;
    odd->ReleaseAccess(&data);
    ASSERT_EQ(conversion->ConvertAudio(odd.get(), description(16000, 1, 0), &made), 0);
    HeldAudio oddResult(made);
    EXPECT_LE(read<int16_t>(oddResult.get(), kPCM).size(), size_t(oddResult->QueryInfo().bufferSize));
    // Through the session's built-in creation function.
    KZTBase* instance = nullptr;
    ASSERT_EQ(CreateAudioConverter(&session_, nullptr, nullptr, nullptr, kztCuid::KZTAudioConversion, &instance), 0);
    // Both the id and 0 answer the object itself. It is held by a raw pointer here, so it must be
    // released by hand.
    EXPECT_EQ(instance->QueryInstance(0x5758F699), instance);
    EXPECT_EQ(instance->QueryInstance(0), instance);
    instance->Release();
}

}  // namespace
