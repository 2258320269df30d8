// Synchronised colour 1920x1080 YUY2 and depth samples (640x480 where the camera offers it) from
// the real service program on the simulated camera, read by this process through an SDK session and
// the plain camera module (ReadStreamsAsync of both streams, then Synchronize), in blocks of ten
// frames alternating with blocks of ten paced copies of the same frame bytes (bench_support: one
// copy once a frame interval after a sleep, this thread's CPU), so that both meet the same load.
// Counters (CPU microseconds per frame, all threads of this process for the module, the COM
// transport's receipt of the callback included, so an upper bound of the module's own share):
//   module_us          a frame from its arrival to the read's return, the median block
//   memcpy_paced_us    the paced copy, the median block
//   module_vs_paced    the median of the blocks' ratios; target at most 1.5
//   memcpy_us          the same copy back to back, for comparison
// The mirrored rows turn the device's mirror on: through the image's own mirrored import, and
// (sdk_major 2) by hand with the mirror primitive, as the module does for sessions of SDK 2.

#include <benchmark/benchmark.h>
#include <signal.h>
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
constexpr int kFramesPerBlock = 10;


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
        bench::PacedCopy paced(bytes, 1, rate);
        std::vector<double> modules, copies, ratios;
        double copyMicroseconds = 0;
        int64_t copied = 0;
        const int blocks = bench::Scaled(9, 3);
        for (auto _ : state) {
            for (int block = 0; block < blocks; ++block) {
                const double start = bench::ProcessCpuMicroseconds();
                for (int i = 0; i < kFramesPerBlock; ++i)
                    if (read() != 0) {
                        state.SkipWithError("a read failed");
                        break;
                    }
                const double module = (bench::ProcessCpuMicroseconds() - start) / kFramesPerBlock;
                const double copy = paced.Frames(kFramesPerBlock);
                modules.push_back(module);
                copies.push_back(copy);
                if (copy > 0) ratios.push_back(module / copy);
                const double copyStart = bench::ProcessCpuMicroseconds();
                std::memcpy(target.data(), source.data(), bytes);
                benchmark::DoNotOptimize(target.data());
                benchmark::ClobberMemory();
                copyMicroseconds += bench::ProcessCpuMicroseconds() - copyStart;
                ++copied;
            }
        }
        if (!modules.empty()) {
            state.counters["module_us"] = bench::Median(modules);
            state.counters["memcpy_paced_us"] = bench::Median(copies);
            state.counters["module_vs_paced"] = bench::Median(ratios);
            state.counters["memcpy_us"] = copyMicroseconds / double(copied);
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
