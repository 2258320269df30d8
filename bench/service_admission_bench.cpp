// Admission of a fifth client onto the running stream pin (same union of stream types) and its
// Shutdown, with four clients streaming, beside a condition-variable ping-pong between two threads
// in the same run. Target: one admission with its Shutdown stays under 1 ms. Beside it, the same
// request with a profile the camera never offered, refused with -3, and both in alternating batches
// (target: the refusal no dearer than the admission). Also the M710's enumeration of stream profile sets over 20 colour modes and 10 modes
// per depth-side stream type. The capture tasks wait on a fake clock that never moves, so no pin
// times out during the run.
//
// And a frame buffer's Lock and UnLock from a client over the transport, as the client of each frame
// makes them: once for a block the client holds no lock on, so that the bound of its process's
// locked blocks is counted and released each time, and once for a block it holds locked already,
// which the bookkeeping of the process's blocks never sees. The bound's cost: the first of these in
// alternating batches on a block whose pool counts the locks and on one whose pool does not
// (target: within 5 %, the median of the batches' ratios).

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestCamera.h"
#include "bench_support.h"
#include "hx7/Camera.h"
#include "hx7/StreamPinManager.h"
#include "kiv/Exceptions.h"
#include "platform/clock.h"
#include "platform/comremote.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "service/common/LogUtil.h"

namespace {

constexpr kiv::ClientType kAny{1};

kiv::ProfileInfo Profile(uint32_t format, uint32_t type, uint32_t width, uint32_t height, uint32_t fps) {
    return {format, type, width, height, fps, 0, kAny};
}

// A camera whose streams accept every request and never deliver, offering one depth and one colour
// mode, with the M710's check of a stream profile set.
std::shared_ptr<kivtest::TestCamera> QuietCamera() {
    auto camera = std::make_shared<kivtest::TestCamera>();
    camera->profiles = {Profile(0x20000, 2, 640, 480, 30), Profile(0x10000, 1, 640, 480, 30)};
    camera->streamTypes = {KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                           KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT};
    camera->validSet = [](const kiv::ProfileSet& set) { return hx7::Camera::StreamProfileSetValid(set); };
    return camera;
}

kiv::StreamStartParameters Request(const std::shared_ptr<kiv::StreamClientHandler>& handler, uint64_t id) {
    return kiv::StreamStartParameters::FromRequest(
        1, 0, 1, handler, id, {Profile(0x20000, 2, 640, 480, 30), Profile(0x10000, 1, 640, 480, 30)}, 0);
}

// Four clients streaming on one pin; the capture tasks wait on a clock that moves only at the end.
struct FourClients {
    platform::FakeClockScope clock;
    std::shared_ptr<kiv::StreamClientHandler> handler = std::make_shared<kiv::StreamClientHandler>(
        [](_Zt3dBufferFlag) {}, [](IZt3dBuffer*, _ZtSampleMetaData*) {});
    std::unique_ptr<hx7::StreamPinManager> manager =
        std::make_unique<hx7::StreamPinManager>(QuietCamera());
    std::vector<std::shared_ptr<kiv::ActiveStreamClientBase>> streaming;

    FourClients() {
        for (uint64_t id = 1; id <= 4; ++id) streaming.push_back(manager->AddClient(Request(handler, id)));
    }
    ~FourClients() {
        clock.clock().release();  // the pin's shutdown wait passes at once from here on
        for (auto& s : streaming) s->Shutdown();
        streaming.clear();
        manager.reset();
    }
};

void AdmitAndShutdown(FourClients& four, uint64_t id) {
    std::shared_ptr<kiv::ActiveStreamClientBase> fifth = four.manager->AddClient(Request(four.handler, id));
    fifth->Shutdown();  // returns once the removal has run
}

// The fifth client's request with a depth profile the camera never offered; true when refused.
bool RefuseUnoffered(FourClients& four) {
    static const std::vector<kiv::ProfileInfo> unoffered{Profile(0x20000, 2, 4294967295u, 4294967295u, 30),
                                           Profile(0x10000, 1, 640, 480, 30)};
    try {
        four.manager->AddClient(kiv::StreamStartParameters::FromRequest(1, 0, 2, four.handler, 100, unoffered, 0));
    } catch (const kiv::CameraStatusException&) {
        return true;
    }
    return false;
}

void BM_AdmitFifthClientAndShutdown(benchmark::State& state) {
    FourClients four;
    uint64_t id = 100;
    for (auto _ : state) AdmitAndShutdown(four, ++id);
}
BENCHMARK(BM_AdmitFifthClientAndShutdown)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RefuseUnofferedProfile(benchmark::State& state) {
    FourClients four;
    int64_t refused = 0;
    for (auto _ : state) refused += RefuseUnoffered(four);
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_RefuseUnofferedProfile)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Admissions and refusals in alternating batches on the same four clients, each batch in turn
// first: the median of the batches' ratios, refused over admitted (target: at most 1).
void BM_RefusedVsAdmittedClient(benchmark::State& state) {
    FourClients four;
    constexpr int kBatch = 10;
    uint64_t id = 100;
    int64_t refused = 0;
    using Clock = std::chrono::steady_clock;
    auto admitted = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) AdmitAndShutdown(four, ++id);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch;
    };
    auto refusals = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) refused += RefuseUnoffered(four);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch;
    };
    std::vector<double> admits, refuses, ratios;
    bool refusedFirst = true;
    for (auto _ : state) {
        double refuse = 0, admit = 0;
        if (refusedFirst) {
            refuse = refusals();
            admit = admitted();
        } else {
            admit = admitted();
            refuse = refusals();
        }
        refusedFirst = !refusedFirst;
        admits.push_back(admit);
        refuses.push_back(refuse);
        if (admit > 0) ratios.push_back(refuse / admit);
    }
    state.counters["admitted_us"] = bench::Median(admits);
    state.counters["refused_us"] = bench::Median(refuses);
    state.counters["ratio"] = bench::Median(ratios);
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_RefusedVsAdmittedClient)->UseRealTime()->Iterations(bench::Scaled(100, 20));

BENCHMARK(bench::ConditionVariablePingPong)->Name("BM_ConditionVariablePingPong")->UseRealTime()->Unit(benchmark::kMicrosecond);

// Colour: 5 sizes at 6, 15, 30 and 60 fps; depth, left and right: 5 sizes at 30 and 60 fps.
std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>> Modes() {
    const std::pair<uint32_t, uint32_t> sizes[] = {{320, 240}, {480, 360}, {640, 480}, {848, 480}, {1280, 720}};
    std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>> modes;
    for (auto [w, h] : sizes)
        for (uint32_t fps : {6u, 15u, 30u, 60u})
            modes[KZTCapture::STREAM_TYPE_COLOR].push_back(Profile(0x10000, 1, w, h, fps));
    for (auto [type, format] : {std::pair{KZTCapture::STREAM_TYPE_DEPTH, 0x20000u},
                                std::pair{KZTCapture::STREAM_TYPE_LEFT, 0x40000u},
                                std::pair{KZTCapture::STREAM_TYPE_RIGHT, 0x40000u}})
        for (auto [w, h] : sizes)
            for (uint32_t fps : {30u, 60u}) modes[type].push_back(Profile(format, type, w, h, fps));
    return modes;
}

void BM_GetStreamProfileSets(benchmark::State& state) {
    hx7::Camera camera;
    const auto modes = Modes();
    size_t combinations = 0;
    for (auto _ : state) {
        auto sets = camera.GetStreamProfileSets(modes);
        combinations = 0;
        for (auto& [mask, lists] : sets) combinations += lists.size();
        benchmark::DoNotOptimize(sets);
    }
    state.counters["combinations"] = static_cast<double>(combinations);
}
BENCHMARK(BM_GetStreamProfileSets)->Unit(benchmark::kMicrosecond);

tqsdk::EmptyLogger quiet;

// One block served on one end of a socket pair in this process, and the client's proxy of it on
// the other end: every call crosses the transport and runs on a worker serving that connection.
struct RemoteBlock {
    CZtBufferPoolMavoEx set;
    CZtBufferMavo* block = nullptr;
    platform::com::remote::Runtime clientRuntime;
    std::shared_ptr<platform::com::remote::Connection> server, client;
    IZt3dBuffer* proxy = nullptr;

    explicit RemoteBlock(kiv::pool::ClientLocks locks = kiv::pool::ClientLocks::Counted) : set(1, locks) {
        tqsdk::LogUtil::Module().ReplaceLoggerForTesting(&quiet);
        RegisterZtServiceMavoProxyStubs();
        set.Initialize(kZtBlockHeaderSize + 64, 1, 0);
        block = set.GetFreeBuffer();  // the taker's lock, kept for the run
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        platform::com::remote::Runtime::Process().Attach(fds[0], platform::com::remote::Role::Server,
                                                          static_cast<IZt3dBuffer*>(block), &server);
        clientRuntime.Attach(fds[1], platform::com::remote::Role::Client, nullptr, &client);
        if (client) client->GetPeerObject(IID_IZt3dBuffer, reinterpret_cast<void**>(&proxy));
    }
    ~RemoteBlock() {
        if (proxy) proxy->Release();
        for (auto* c : {&client, &server})
            if (*c) {
                (*c)->Close();
                (*c)->WaitClosed(10000);
            }
        if (block) block->UnLock();
    }
};

void RemoteLockUnLock(benchmark::State& state, bool held) {
    RemoteBlock remote;
    if (!remote.proxy) {
        state.SkipWithError("no proxy of the block");
        return;
    }
    if (held) remote.proxy->Lock();
    int64_t failed = 0;
    for (auto _ : state) {
        failed += FAILED(remote.proxy->Lock());
        failed += FAILED(remote.proxy->UnLock());
    }
    if (held) remote.proxy->UnLock();
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_RemoteLockUnLockOfAHeldBlock(benchmark::State& state) { RemoteLockUnLock(state, true); }
BENCHMARK(BM_RemoteLockUnLockOfAHeldBlock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RemoteLockUnLock(benchmark::State& state) { RemoteLockUnLock(state, false); }
BENCHMARK(BM_RemoteLockUnLock)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration: a batch on a block of a counted pool and one on a block of an uncounted pool, each
// over its own connection, in turn first, so that a change of load touches both alike and a stalled
// batch moves one ratio, not the median.
void BM_RemoteLockUnLockBound(benchmark::State& state) {
    RemoteBlock counted(kiv::pool::ClientLocks::Counted);
    RemoteBlock uncounted(kiv::pool::ClientLocks::Uncounted);
    if (!counted.proxy || !uncounted.proxy) {
        state.SkipWithError("no proxy of the block");
        return;
    }
    constexpr int kBatch = 20;
    int64_t failed = 0;
    auto batch = [&](bool bounded) {
        IZt3dBuffer* proxy = bounded ? counted.proxy : uncounted.proxy;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            failed += FAILED(proxy->Lock());
            failed += FAILED(proxy->UnLock());
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kBatch;
    };
    std::vector<double> bound, unbounded, ratios;
    bool boundFirst = true;
    for (auto _ : state) {
        double with = 0, without = 0;
        if (boundFirst) {
            with = batch(true);
            without = batch(false);
        } else {
            without = batch(false);
            with = batch(true);
        }
        boundFirst = !boundFirst;
        bound.push_back(with);
        unbounded.push_back(without);
        if (without > 0) ratios.push_back(with / without);
    }
    state.counters["bound_us"] = bench::Median(bound);
    state.counters["unbounded_us"] = bench::Median(unbounded);
    state.counters["ratio"] = bench::Median(ratios);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RemoteLockUnLockBound)->UseRealTime()->Iterations(bench::Scaled(200, 40));

}  // namespace
