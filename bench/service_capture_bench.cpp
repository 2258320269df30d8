// One frame group through the whole capture path: a stepped simulated camera, the camera wrapper
// over the camera module library writing into shared-memory blocks, the capture device and its pin,
// and 1, 2 and 5 in-process clients that lock and unlock each block. The camera is stepped once a
// frame interval (30 a second), as it runs; each step's time is the service's own share, from the
// library handing the frame group over (its grab and its image getters returned, the getters
// having copied the pixels into the pool block: the wrapper's LastFrameFromLibrary) to the last
// client's callback having the frame. Between two steps, at the same spacing, W: one thread copies
// the group's bytes and wakes as many threads as there are clients, each asleep since the last
// round on its own condition variable, to the last of them running; and a back-to-back memcpy of
// the group. Medians of each.
//
// Groups: 0 colour 1920x1080 with depth, left and right at 628x468 (the camera's largest depth and
// left/right mode; it streams the three only beside colour); 1 colour 1920x1080; 2 depth 628x468.
// Counters: "p50_us" the service's median share, "p90_us" its ninth decile; "w_us" the median of W,
// "memcpy_us" of the copy; "target_us" 1.25 w_us + 0.1 memcpy_us, the row's target at five clients,
// and "vs_target" p50_us over it; "vs_one_client" the median share over the single-client row's;
// "step_to_last_us" the median whole way from the step, camera and library included.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "platform/clock.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kSerial = 1000001;

struct Plane {
    uint32_t type;  // colour 1, depth 2, left 8, right 16
    uint32_t width, height;
    uint32_t format;  // 0 for any
    uint32_t bytesPerPixel;
};
struct Group {
    std::vector<Plane> planes;
    size_t Bytes() const {
        size_t n = 0;
        for (const Plane& p : planes) n += size_t(p.width) * p.height * p.bytesPerPixel;
        return n;
    }
};
const Group kGroups[] = {
    {{{1, 1920, 1080, 0x10000, 2}, {2, 628, 468, 0, 2}, {8, 628, 468, 0x40000, 2}, {16, 628, 468, 0x40000, 2}}},
    {{{1, 1920, 1080, 0x10000, 2}}},
    {{{2, 628, 468, 0, 2}}},
};

// The clock the wrapper stamps its grabs with.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock()->now().time_since_epoch()).count();
}

// The single-client row's median share, microseconds.
double& SingleClientShareUs(int group) {
    static double share[3] = {0, 0, 0};
    return share[group];
}

class Chain {
public:
    Chain() : dir_(fs::temp_directory_path() / ("hx7_capture_bench_" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        std::ofstream(dir_ / "cameras") << "camera serial=" << kSerial << " timing=stepped\n";
        HXGetNumberOfCameras(true);
        camera_ = simcam::VideoCamera::of(simcam::CameraRegistry::instance().find(kSerial));
        adapter_ = std::make_shared<hx7::Camera>();
        wrapper_ = std::make_shared<hx7::CameraWrapper>(kSerial);
        wrapper_->OnDeviceConnected(adapter_->AllCamerasExist());
        device_ = std::make_unique<kiv::CaptureDevice>(wrapper_, adapter_);
        device_->AttachClient();
    }
    ~Chain() {
        streams_.clear();
        device_->DetachClient();
        device_.reset();
        wrapper_.reset();
        handlers_.clear();
        simcam::CameraRegistry::instance().clear();
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    bool Join(const Group& group, int clients) {
        std::vector<kiv::ProfileInfo> profiles;
        for (const Plane& plane : group.planes) {
            const auto& all = wrapper_->Profiles();
            auto it = std::find_if(all.begin(), all.end(), [&](const kiv::ProfileInfo& p) {
                return p.streamType == plane.type && p.fps == 30 && p.width == plane.width &&
                       p.height == plane.height && (plane.format == 0 || p.format == plane.format);
            });
            if (it == all.end()) return false;
            profiles.push_back(*it);
        }
        // The library's start waits for the camera's first frames: a stepper runs until every
        // client has one.
        std::atomic<bool> started{false};
        std::thread stepper([&] {
            while (!started) {
                camera_->step();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        struct Joiner {
            std::atomic<bool>& started;
            std::thread& stepper;
            ~Joiner() {
                started = true;
                if (stepper.joinable()) stepper.join();
            }
        } joiner{started, stepper};
        for (int i = 0; i < clients; ++i) {
            auto handler = std::make_shared<kiv::StreamClientHandler>(
                [](_Zt3dBufferFlag) {},
                [this, i](IZt3dBuffer* buffer, _ZtSampleMetaData*) {
                    arrived_[size_t(i)].store(NowNs(), std::memory_order_relaxed);
                    if (buffer && SUCCEEDED(buffer->Lock())) buffer->UnLock();
                    counts_[size_t(i)].fetch_add(1, std::memory_order_acq_rel);
                    delivered_.fetch_add(1, std::memory_order_acq_rel);
                    delivered_.notify_one();
                });
            handlers_.push_back(handler);
            streams_.push_back(device_->AddClient(kiv::StreamStartParameters::FromRequest(
                1, 0, 1, handler, uint64_t(i + 1), profiles, 0)));
        }
        clients_ = clients;
        while (!AwaitAll(std::vector<uint64_t>(size_t(clients), 0), std::chrono::seconds(1))) {
        }
        started = true;
        stepper.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stepper's last frames land
        // Ticks per frame: the camera ticks at its fastest rate, which may be a multiple of the
        // stream's. Found by stepping one tick at a time until every client had a new frame.
        for (int frame = 0; frame < 3; ++frame) {
            const std::vector<uint64_t> before = Counts();
            int steps = 0;
            do {
                camera_->step();
                ++steps;
            } while (!AwaitAll(before, std::chrono::milliseconds(200)));
            if (frame > 0) ticks_ = steps;
        }
        return true;
    }
    // One frame's ticks, and the wait until every client has the frame. A frame lost on the way
    // (none is expected) costs a second's wait and another step rather than a hang. Returns the
    // nanoseconds from the library's hand-over to the last client's callback, and from the step.
    std::pair<int64_t, int64_t> Step() {
        const std::vector<uint64_t> before = Counts();
        const uint64_t images = delivered_.load(std::memory_order_acquire);
        const int64_t stepped = NowNs();
        do camera_->step(ticks_);
        while (!AwaitAll(before, std::chrono::seconds(1)));
        int64_t last = 0;
        for (int i = 0; i < clients_; ++i) last = std::max(last, arrived_[size_t(i)].load(std::memory_order_relaxed));
        images_ += delivered_.load(std::memory_order_acquire) - images;
        return {last - wrapper_->LastFrameFromLibrary(), last - stepped};
    }
    // Images the clients were handed per client and step; 1 when every step is one frame group.
    double ImagesPerStep(uint64_t steps) const { return double(images_) / double(clients_) / double(steps); }

private:
    fs::path dir_;
    std::shared_ptr<simcam::VideoCamera> camera_;
    std::shared_ptr<hx7::Camera> adapter_;
    std::shared_ptr<hx7::CameraWrapper> wrapper_;
    std::unique_ptr<kiv::CaptureDevice> device_;
    std::vector<std::shared_ptr<kiv::StreamClientHandler>> handlers_;
    std::vector<std::shared_ptr<kiv::ActiveStreamClientBase>> streams_;
    std::atomic<uint64_t> delivered_{0};
    int clients_ = 1;
    int ticks_ = 1;

    std::vector<uint64_t> Counts() const {
        std::vector<uint64_t> counts;
        for (int i = 0; i < clients_; ++i) counts.push_back(counts_[size_t(i)].load(std::memory_order_acquire));
        return counts;
    }
    bool AwaitAll(const std::vector<uint64_t>& before, std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const uint64_t seen = delivered_.load(std::memory_order_acquire);
            bool all = true;
            for (size_t i = 0; i < before.size(); ++i) all = all && counts_[i].load(std::memory_order_acquire) > before[i];
            if (all) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            if (delivered_.load(std::memory_order_acquire) == seen) std::this_thread::yield();
        }
    }
    std::atomic<uint64_t> counts_[5] = {};
    std::atomic<int64_t> arrived_[5] = {};  // steady-clock ns of each client's last callback
    uint64_t images_ = 0;
};

void frameToEveryClient(benchmark::State& st) {
    const int group = int(st.range(0)), clients = int(st.range(1));
    Chain chain;
    try {
        if (!chain.Join(kGroups[group], clients)) {
            st.SkipWithError("no such profile");
            return;
        }
    } catch (const std::exception& e) {
        st.SkipWithError(e.what());
        return;
    }
    const size_t bytes = kGroups[group].Bytes();
    bench::WakeAfterCopy wake(clients, bytes);
    std::vector<unsigned char> from(bytes, 1), to(bytes, 0);
    const auto interval = std::chrono::nanoseconds(1000000000 / 30);
    auto tick = std::chrono::steady_clock::now();
    std::vector<double> shares, wholes, wakes, copies;
    for (auto _ : st) {
        std::this_thread::sleep_until(tick += interval);
        const auto [service, fromStep] = chain.Step();
        st.SetIterationTime(double(service) * 1e-9);
        shares.push_back(double(service) * 1e-3);
        wholes.push_back(double(fromStep) * 1e-3);
        std::this_thread::sleep_until(tick += interval);
        wakes.push_back(wake.Round());
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        copies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (shares.empty()) return;
    const double p50 = bench::Median(shares), w = bench::Median(wakes), copy = bench::Median(copies);
    std::sort(shares.begin(), shares.end());
    st.counters["p50_us"] = p50;
    st.counters["p90_us"] = shares[shares.size() * 9 / 10];
    st.counters["w_us"] = w;
    st.counters["memcpy_us"] = copy;
    st.counters["target_us"] = 1.25 * w + 0.1 * copy;
    st.counters["vs_target"] = p50 / (1.25 * w + 0.1 * copy);
    st.counters["step_to_last_us"] = bench::Median(wholes);
    st.counters["images_per_step"] = chain.ImagesPerStep(st.iterations());
    if (clients == 1) SingleClientShareUs(group) = p50;
    if (clients > 1 && SingleClientShareUs(group) > 0) st.counters["vs_one_client"] = p50 / SingleClientShareUs(group);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes));
}
BENCHMARK(frameToEveryClient)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 5}})
    ->ArgNames({"group", "clients"})
    ->Iterations(bench::Scaled(90, 20))
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
