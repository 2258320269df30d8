// The frame source provider's colour path against the real service program on the simulated
// camera: colour 1920x1080 YUY2 from the camera module's read to the perception host's reader
// holding the frame, in this process (the component activated by name), beside the direct client
// path (an SDK session's synchronised read of the colour stream through the camera module) and two
// paced copies of a frame (bench_support: one after the other once a frame interval), in
// alternating blocks of 30 frames, each path streaming only during its own blocks. Counters, CPU
// microseconds per frame over all threads of this process, medians of the blocks:
//   provider_us, direct_us, added_us (provider less direct, block by block)
//   two_paced_us   the two paced copies of one frame
//   added_vs_paced the median of the blocks' added_us over two_paced_us; target at most 1.25
//   direct_failures blocks left out because a direct read failed (direct_last_status: the last one)
// The second row starts all three providers, reads each stream on a thread of its own and counts
// what each delivered over a few seconds against the frame rate of its current profile (30 a
// second for colour, 60 for depth and infrared by default): delivered_ratio, the lowest of the
// three, and dropped, frames the host's readers pushed out.
// The third row times the providers' returns, with all three started: from the service's start
// (RUNNING) after a stop, and from the camera's plug after an unplug, to every provider's first
// frame (return_s, plug_return_s: medians of the rounds, the host starting each provider once it
// is announced available again, as the perception service does; target 5 s), and the host's Stop
// of each provider right after a kill of the service (stop_after_kill_s: the longest of the
// three, median of the rounds; target 0.2 s).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "platform/perception_host.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_foundation.h"
#include "platform/winrt_threading.h"

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;

namespace {

constexpr int kFramesPerBlock = 30;
constexpr size_t kFrameBytes = size_t(1920) * 1080 * 2;

// The service in private folders with the component registered under its class name.
struct Setup {
    hxtest::ServiceSandbox sandbox{"sourceprovider_bench_" + std::to_string(::getpid())};
    bool ok = false;
    Setup() {
        if (!sandbox.ok() || hxtest::ServiceSandbox::Install() != 0 || hxtest::ServiceSandbox::Start() != 0) return;
        const std::u16string key = u"Software\\WindowsRuntime\\ActivatableClassId\\TavrixCam.TavrixSourceProvider";
        const std::u16string path = platform::toUtf16(HX_COMPONENT);
        HKEY classKey = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classKey, nullptr) !=
            ERROR_SUCCESS)
            return;
        RegSetValueExW(classKey, u"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
        RegCloseKey(classKey);
        if (const char* level = std::getenv("HX_BENCH_COMPONENT_LOG")) {
            // The component's records on the debugger output, at the level named.
            HKEY logging = nullptr;
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &logging, nullptr);
            const std::u16string text = platform::toUtf16(level);
            RegSetValueExW(logging, u"APPLoggerM710", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
            RegCloseKey(logging);
        }
        ok = true;
    }
    ~Setup() {
        platform::winrt::WaitThreadPoolIdle();
        PerceptionHost::Instance().Reset();
        if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
    }
};

// The service started and the component activated with its three providers; otherwise the
// benchmark is skipped with the reason.
bool Activated(benchmark::State& state, const Setup& setup, IInspectable** instance) {
    if (!setup.ok) {
        state.SkipWithError("the service did not start");
        return false;
    }
    if (FAILED(RoActivateInstance(HString(u"TavrixCam.TavrixSourceProvider").Get(), instance)) ||
        PerceptionHost::Instance().ProviderIds().size() != 3) {
        state.SkipWithError("the component registered no providers");
        return false;
    }
    return true;
}

template <class T>
bool Lookup(IPropertySet* set, const char16_t* key, T* value) {
    ATL::CComPtr<IInspectable> boxed;
    return set && SUCCEEDED(set->Lookup(HString(key).Get(), &boxed)) && SUCCEEDED(platform::winrt::Unbox(boxed, value));
}

// Makes the provider's largest available profile of `format` current.
bool ChooseLargest(const std::u16string& id, UINT32 format, INT32 width) {
    ATL::CComPtr<IPropertySet> properties;
    PerceptionHost::Instance().Properties(id, &properties);
    ATL::CComPtr<IInspectable> boxed;
    if (!properties || FAILED(properties->Lookup(HString(u"VideoFrameSource.AvailableVideoProfiles").Get(), &boxed)))
        return false;
    ATL::CComQIPtr<IVectorView<IPropertySet*>> profiles(boxed.p);
    UINT32 size = 0;
    if (!profiles || FAILED(profiles->get_Size(&size))) return false;
    for (UINT32 i = 0; i < size; ++i) {
        ATL::CComPtr<IPropertySet> profile;
        profiles->GetAt(i, &profile);
        UINT32 f = 0;
        INT32 w = 0;
        if (!Lookup(profile, u"VideoProfile.BitmapPixelFormat", &f) || !Lookup(profile, u"VideoProfile.Width", &w)) continue;
        if (f != format || w != width) continue;
        PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
        int completions = 0;
        PerceptionHost::Instance().ChangeProperty(id, u"VideoFrameSource.VideoProfile", profile, &status, &completions);
        return status == PerceptionFrameSourcePropertyChangeStatus_Accepted;
    }
    return false;
}

// The frame rate of the provider's current profile; 30 when it cannot be read.
double FramesPerSecond(const std::u16string& id) {
    ATL::CComPtr<IPropertySet> properties;
    PerceptionHost::Instance().Properties(id, &properties);
    ATL::CComPtr<IInspectable> boxed;
    if (!properties || FAILED(properties->Lookup(HString(u"VideoFrameSource.VideoProfile").Get(), &boxed))) return 30;
    ATL::CComQIPtr<IPropertySet> profile(boxed.p);
    TimeSpan duration{0};
    if (!profile || !Lookup(profile.p, u"VideoProfile.FrameDuration", &duration) || duration.Duration <= 0) return 30;
    return 1e7 / double(duration.Duration);
}

// CPU per colour frame read directly over one block: a colour 1920x1080 set (with the depth the
// camera pairs it with), reads of the colour stream alone; the device streams for this block only.
double DirectMicroseconds(bool* ok, kztStatus* failed) {
    KZTSession* session = nullptr;
    KZTCapture* capture = nullptr;
    KZTCapture::Device* device = nullptr;
    double perFrame = 0;
    *ok = false;
    void* made = nullptr;
    if (KZTSession_Create(&session) == 0 && session->CreateImpl(nullptr, KZTFourCC("HX7C"), KZTCapture::CUID, &made) == 0)
        capture = static_cast<KZTCapture*>(made);
    if (capture) device = capture->CreateDevice(0);
    KZTCapture::Device::StreamProfileSet set{};
    bool found = false;
    for (auto streams : {KZTCapture::StreamType(1), KZTCapture::StreamType(3)}) {
        for (int i = 0; device && !found && i < device->QueryStreamProfileSetCount(streams); ++i) {
            KZTCapture::Device::StreamProfileSet candidate{};
            if (device->QueryStreamProfileSet(streams, i, &candidate) != 0) continue;
            if (candidate.profiles[0].width == 1920 && candidate.profiles[0].height == 1080 &&
                candidate.profiles[0].format == int32_t(KZTImage::PIXEL_FORMAT_YUY2)) {
                set = candidate;
                found = true;
            }
        }
    }
    *failed = !found ? -1 : device->SetStreamProfileSet(&set);
    if (*failed == 0) {
        auto read = [&] {
            KZTCapture::Sample sample{};
            KZTSyncPoint* point = nullptr;
            kztStatus status = device->ReadStreamsAsync(KZTCapture::StreamType(1), &sample, &point);
            if (status == 0) status = point->Synchronize(-1);
            if (point) point->Release();
            for (KZTImage*& image : sample.images)
                if (image) image->Release();
            return status;
        };
        for (int i = 0; i < 5; ++i) read();
        const double start = bench::ProcessCpuMicroseconds();
        int frames = 0;
        for (; frames < kFramesPerBlock; ++frames)
            if ((*failed = read()) != 0) break;
        perFrame = (bench::ProcessCpuMicroseconds() - start) / std::max(frames, 1);
        *ok = frames == kFramesPerBlock;
    }
    if (device) device->Release();
    if (capture) capture->Release();
    if (session) session->Release();
    return perFrame;
}

void BM_ColourThroughTheProvider(benchmark::State& state) {
    Setup setup;
    ATL::CComPtr<IInspectable> instance;
    if (!Activated(state, setup, &instance)) return;
    auto& host = PerceptionHost::Instance();
    const std::u16string colour = host.ProviderIds()[0];
    auto reader = host.OpenReader(colour);
    bench::PacedCopy paced(kFrameBytes, 2, 30);
    std::vector<double> providers, directs, added, twoPaced, ratios;
    int directFailures = 0;
    kztStatus lastFailure = 0;
    if (!ChooseLargest(colour, 107, 1920)) {
        state.SkipWithError("colour 1920x1080 YUY2 is not offered");
    } else {
        const int blocks = bench::Scaled(6, 2);
        for (auto _ : state) {
            for (int block = 0; block < blocks; ++block) {
                bool directOk = false;
                kztStatus failed = 0;
                const double direct = DirectMicroseconds(&directOk, &failed);
                if (!directOk) {
                    // Seen now and then after the provider's stream stopped: the block is left out.
                    ++directFailures;
                    lastFailure = failed;
                    continue;
                }
                if (FAILED(host.Start(colour))) {
                    state.SkipWithError("colour 1920x1080 YUY2 did not start");
                    break;
                }
                for (int i = 0; i < 5; ++i) reader->Read(std::chrono::seconds(10));
                int frames = 0;
                const double start = bench::ProcessCpuMicroseconds();
                for (int i = 0; i < kFramesPerBlock; ++i)
                    if (reader->Read(std::chrono::seconds(10))) ++frames;
                const double provider = (bench::ProcessCpuMicroseconds() - start) / std::max(frames, 1);
                host.Stop(colour);
                const double copies = 2 * paced.Frames(kFramesPerBlock);
                providers.push_back(provider);
                directs.push_back(direct);
                added.push_back(provider - direct);
                twoPaced.push_back(copies);
                if (copies > 0) ratios.push_back((provider - direct) / copies);
            }
        }
    }
    state.counters["direct_failures"] = directFailures;
    if (directFailures > 0) state.counters["direct_last_status"] = lastFailure;
    if (ratios.empty() && directFailures > 0) state.SkipWithError("every direct read failed");
    if (!ratios.empty()) {
        state.counters["provider_us"] = bench::Median(providers);
        state.counters["direct_us"] = bench::Median(directs);
        state.counters["added_us"] = bench::Median(added);
        state.counters["two_paced_us"] = bench::Median(twoPaced);
        state.counters["added_vs_paced"] = bench::Median(ratios);
    }
    ATL::CComQIPtr<IClosable>(instance.p)->Close();
}
BENCHMARK(BM_ColourThroughTheProvider)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AllThreeAt30Fps(benchmark::State& state) {
    Setup setup;
    ATL::CComPtr<IInspectable> instance;
    if (!Activated(state, setup, &instance)) return;
    auto& host = PerceptionHost::Instance();
    const std::vector<std::u16string> ids = host.ProviderIds();
    std::vector<std::shared_ptr<platform::winrt::FrameReader>> readers;
    for (const auto& id : ids) readers.push_back(host.OpenReader(id));
    for (const auto& id : ids) host.Start(id);
    for (auto& r : readers) r->Read(std::chrono::seconds(10));  // every stream runs
    // An application reads every stream as it arrives: a frame it holds is one the provider's
    // allocator cannot hand out again.
    std::atomic<bool> reading{true};
    std::vector<uint64_t> received(readers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] {
            while (reading)
                if (readers[i]->Read(std::chrono::milliseconds(200))) ++received[i];
        });
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) ::sleep(3);
    reading = false;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double lowest = 1e9;
    uint64_t dropped = 0;
    const char* names[] = {"colour_ratio", "depth_ratio", "infrared_ratio"};
    for (size_t i = 0; i < readers.size(); ++i) {
        const double ratio = double(received[i]) / (seconds * FramesPerSecond(ids[i]));
        state.counters[names[i]] = ratio;
        lowest = std::min(lowest, ratio);
        dropped += readers[i]->Dropped();
    }
    for (const auto& id : ids) host.Stop(id);
    state.counters["delivered_ratio"] = lowest;
    state.counters["dropped"] = double(dropped);
    ATL::CComQIPtr<IClosable>(instance.p)->Close();
}
BENCHMARK(BM_AllThreeAt30Fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double SecondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Polls (at most 60 s) until `done` holds.
bool Await(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) ::usleep(10000);
    return done();
}

void BM_ProvidersReturn(benchmark::State& state) {
    Setup setup;
    ATL::CComPtr<IInspectable> instance;
    if (!Activated(state, setup, &instance)) return;
    auto& host = PerceptionHost::Instance();
    const std::string cameras = hxtest::ReadFile(setup.sandbox.dir() / "cameras");
    const auto allAvailable = [&] {
        const std::vector<std::u16string> ids = host.ProviderIds();
        return ids.size() == 3 && std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return host.Available(id); });
    };
    const auto noneAvailable = [&] {
        const std::vector<std::u16string> ids = host.ProviderIds();
        return std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return host.Available(id); });
    };
    // The host starts each provider once it is announced available; true when every one gave a frame.
    const auto startAndRead = [&] {
        if (!Await(allAvailable)) return false;
        const std::vector<std::u16string> ids = host.ProviderIds();
        std::vector<std::shared_ptr<platform::winrt::FrameReader>> readers;
        for (const auto& id : ids) {
            readers.push_back(host.OpenReader(id));
            while (readers.back()->TryRead()) {
            }
            if (FAILED(host.Start(id))) return false;
        }
        for (auto& reader : readers)
            if (!reader->Read(std::chrono::seconds(30))) return false;
        return true;
    };
    const auto stopAll = [&] {
        for (const auto& id : host.ProviderIds()) host.Stop(id);
    };
    std::vector<double> returns, plugs, stops;
    bool broken = !startAndRead();
    const int rounds = bench::Scaled(3, 1);
    for (auto _ : state) {
        for (int round = 0; round < rounds && !broken; ++round) {
            // Stopped and started.
            broken = hxtest::ServiceSandbox::Stop() != 0 || !Await(noneAvailable);
            stopAll();
            if (broken || hxtest::ServiceSandbox::Start() != 0) break;
            auto running = std::chrono::steady_clock::now();
            if ((broken = !startAndRead())) break;
            returns.push_back(SecondsSince(running));
            // Killed: the host stops every provider at once, as it would on hearing of the loss.
            const pid_t pid = hxtest::ServicePid();
            if ((broken = pid <= 0)) break;
            hxtest::KillAndWait(pid);
            double longest = 0;
            for (const auto& id : host.ProviderIds()) {
                const auto stop = std::chrono::steady_clock::now();
                host.Stop(id);
                longest = std::max(longest, SecondsSince(stop));
            }
            stops.push_back(longest);
            if ((broken = hxtest::ServiceSandbox::Start() != 0 || !startAndRead())) break;
            // Unplugged and plugged back.
            { std::ofstream(setup.sandbox.dir() / "cameras", std::ios::trunc); }
            if ((broken = !Await([&] { return host.ProviderIds().empty(); }))) break;
            { std::ofstream(setup.sandbox.dir() / "cameras", std::ios::trunc) << cameras; }
            const auto plugged = std::chrono::steady_clock::now();
            if ((broken = !startAndRead())) break;
            plugs.push_back(SecondsSince(plugged));
        }
    }
    stopAll();
    ATL::CComQIPtr<IClosable>(instance.p)->Close();
    if (broken || returns.empty() || plugs.empty() || stops.empty()) {
        state.SkipWithError("a provider did not return");
        return;
    }
    state.counters["return_s"] = bench::Median(returns);
    state.counters["plug_return_s"] = bench::Median(plugs);
    state.counters["stop_after_kill_s"] = bench::Median(stops);
    state.counters["target_return_s"] = 5.0;
    state.counters["target_stop_s"] = 0.2;
    state.counters["return_vs_target"] = bench::Median(returns) / 5.0;
    state.counters["plug_vs_target"] = bench::Median(plugs) / 5.0;
    state.counters["stop_vs_target"] = bench::Median(stops) / 0.2;
}
BENCHMARK(BM_ProvidersReturn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
