// Synchronised colour 1920x1080 YUY2 and depth samples (640x480 where the camera offers it) from
// the real service program on the simulated camera, read by this process through an SDK session and
// the plain camera module (ReadStreamsAsync of both streams, then Synchronize), beside memcpy of the
// same frame bytes in the same run. Counters (CPU microseconds per frame, all threads of this process, the COM transport's
// receipt of the callback included, so an upper bound of the module's own share):
//   module_us, module_vs_memcpy   a frame from its arrival to the read's return; target at most 2
//   memcpy_us                     one copy of the frame's bytes
//   memcpy_cold_us, module_vs_cold  the copy from a source flushed out of the caches, as a frame
//                                 the service has just written is read, and the ratio to it
//   memcpy_paced_us, module_vs_paced  the copy once a frame interval (this thread's CPU time), as
//                                 the module copies each frame: caches, TLB and clock of a thread
//                                 that slept for a frame cost more than back-to-back copies
// The mirrored rows turn the device's mirror on: through the image's own mirrored import, and
// (sdk_major 2) by hand with the mirror primitive, as the module does for sessions of SDK 2.
// Each row streams for a few seconds of wall time at the camera's 30 frames a second.

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "sdktest/VersionedSession.h"

namespace {
using sdktest::VersionedSession;

constexpr uint32_t kHX7C = KZTFourCC("HX7C");
constexpr int kFramesPerRow = 90;

double CpuSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// The camera's own colour 1920x1080 YUY2 with the largest depth (640x480 where offered) at
// colour's frame rate, both profiles synced; false when none.
bool FindSet(KZTCapture::Device* device, KZTCapture::Device::StreamProfileSet* set) {
    const auto streams = static_cast<KZTCapture::StreamType>(3);
    int64_t best = 0;
    for (int i = 0; i < device->QueryStreamProfileSetCount(streams); ++i) {
        KZTCapture::Device::StreamProfileSet candidate{};
        if (device->QueryStreamProfileSet(streams, i, &candidate) != 0) continue;
        const auto& colour = candidate.profiles[0];
        const auto& depth = candidate.profiles[1];
        const int64_t pixels = int64_t(depth.width) * depth.height;
        if (colour.width == 1920 && colour.height == 1080 && colour.format == KZTImage::PIXEL_FORMAT_YUY2 &&
            depth.frameRateMax == colour.frameRateMax && pixels > best) {
            best = pixels;
            *set = candidate;
        }
    }
    set->profiles[0].options |= 0x2;
    set->profiles[1].options |= 0x2;
    return best > 0;
}

// The module's capture made for `session` by the module's own table entry.
KZTCapture* CreateCapture(KZTSession& real, KZTSession& session) {
    auto* service = static_cast<KZTSessionService*>(real.QueryInstance(KZTSessionService::CUID));
    KZTSession::ImplDesc templat{};
    templat.iuid = kHX7C;
    const KZTSessionService::DLLExportTable* entry = nullptr;
    void** slot = nullptr;
    if (!service || service->QueryImplEntry(&templat, 0, &entry, &slot) < 0) return nullptr;
    auto* scheduler = static_cast<KZTBase*>(real.QueryInstance(KZTSchedulerService::CUID));
    KZTBase* made = nullptr;
    if (!scheduler ||
        entry->createInstance(
            &session, static_cast<KZTSchedulerService*>(scheduler->QueryInstance(KZTSchedulerService::CUID)),
            nullptr, entry, KZTCapture::CUID, &made) != 0)
        return nullptr;
    return static_cast<KZTCapture*>(made);
}

void ReleaseImages(KZTCapture::Sample& sample) {
    for (KZTImage*& image : sample.images) {
        if (image) image->Release();
        image = nullptr;
    }
}

void BM_SynchronisedSamples(benchmark::State& state) {
    const bool mirrored = state.range(0) != 0;
    const auto sdkMajor = static_cast<int16_t>(state.range(1));
    hxtest::ServiceSandbox sandbox("capture_module_bench_" + std::to_string(::getpid()));
    if (!sandbox.ok() || hxtest::ServiceSandbox::Install() != 0 || hxtest::ServiceSandbox::Start() != 0) {
        state.SkipWithError("the service did not start");
        return;
    }
    KZTSession* session = nullptr;
    KZTCapture* capture = nullptr;
    KZTCapture::Device* device = nullptr;
    std::optional<VersionedSession> versioned;
    KZTCapture::Device::StreamProfileSet set{};
    if (KZTSession_Create(&session) == 0) {
        versioned.emplace(*session, sdkMajor);
        capture = CreateCapture(*session, *versioned);
    }
    if (!capture || !(device = capture->CreateDevice(0))) {
        state.SkipWithError("no device");
    } else if (!FindSet(device, &set)) {
        state.SkipWithError("no colour 1920x1080 YUY2 and depth set");
    } else if (device->SetStreamProfileSet(&set) != 0 ||
               device->SetProperty(304, mirrored ? 1.0f : 0.0f) != 0) {
        state.SkipWithError("the set was refused");
    } else {
        // The frame's own bytes: YUY2 colour and 16-bit depth, two bytes a pixel each.
        const size_t bytes =
            size_t(1920) * 1080 * 2 + size_t(set.profiles[1].width) * size_t(set.profiles[1].height) * 2;
        state.SetLabel("depth " + std::to_string(set.profiles[1].width) + "x" +
                       std::to_string(set.profiles[1].height));
        std::vector<uint8_t> source(bytes, 7), target(bytes);
        auto read = [&] {
            KZTCapture::Sample sample{};
            KZTSyncPoint* point = nullptr;
            kztStatus status = device->ReadStreamsAsync(0, &sample, &point);
            if (status == 0) status = point->Synchronize(-1);
            if (point) point->Release();
            ReleaseImages(sample);
            return status;
        };
        for (int i = 0; i < 5; ++i) read();  // pools filled, mappings kept
        const float rate = set.profiles[0].frameRateMax > 0 ? set.profiles[0].frameRateMax : 30.0f;
        double moduleSeconds = 0, copySeconds = 0, coldSeconds = 0, pacedSeconds = 0;
        int64_t frames = 0;
        for (auto _ : state) {
            const double start = ProcessCpuSeconds();
            for (int i = 0; i < kFramesPerRow; ++i)
                if (read() != 0) {
                    state.SkipWithError("a read failed");
                    break;
                }
            moduleSeconds += ProcessCpuSeconds() - start;
            const double copyStart = ProcessCpuSeconds();
            for (int i = 0; i < kFramesPerRow; ++i) {
                std::memcpy(target.data(), source.data(), bytes);
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
            }
            copySeconds += ProcessCpuSeconds() - copyStart;
            // The same copy from a source flushed out of the caches, as a frame the service has
            // just written arrives.
            for (int i = 0; i < kFramesPerRow; ++i) {
                for (size_t at = 0; at < bytes; at += 64) _mm_clflush(source.data() + at);
                _mm_mfence();
                const double coldStart = ProcessCpuSeconds();
                std::memcpy(target.data(), source.data(), bytes);
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
                coldSeconds += ProcessCpuSeconds() - coldStart;
            }
            // The same copy after a frame interval's sleep; this thread only, since frames still
            // arrive on the others.
            pacedSeconds += bench::PacedMemcpyMicroseconds(bytes, 1, kFramesPerRow, rate) * kFramesPerRow / 1e6;
            frames += kFramesPerRow;
        }
        if (frames > 0) {
            state.counters["module_us"] = moduleSeconds * 1e6 / double(frames);
            state.counters["memcpy_us"] = copySeconds * 1e6 / double(frames);
            state.counters["module_vs_memcpy"] = copySeconds > 0 ? moduleSeconds / copySeconds : 0;
            state.counters["memcpy_cold_us"] = coldSeconds * 1e6 / double(frames);
            state.counters["module_vs_cold"] = coldSeconds > 0 ? moduleSeconds / coldSeconds : 0;
            state.counters["memcpy_paced_us"] = pacedSeconds * 1e6 / double(frames);
            state.counters["module_vs_paced"] = pacedSeconds > 0 ? moduleSeconds / pacedSeconds : 0;
        }
    }
    if (device) device->Release();
    if (capture) capture->Release();
    if (session) session->Release();
    if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0)
        ::kill(pid, SIGKILL);
}

BENCHMARK(BM_SynchronisedSamples)
    ->ArgNames({"mirrored", "sdk_major"})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
