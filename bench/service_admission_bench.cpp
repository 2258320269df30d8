// Admission of a fifth client onto the running stream pin (same union of stream types) and its
// Shutdown, with four clients streaming, beside a condition-variable ping-pong between two threads
// in the same run. Target: one admission with its Shutdown stays under 1 ms. Beside it, the same
// request with a profile the camera never offered, refused with -3 (target: no dearer than the
// admission). Also the M710's enumeration of stream profile sets over 20 colour modes and 10 modes
// per depth-side stream type. The capture tasks wait on a fake clock that never moves, so no pin
// times out during the run.
//
// And a frame buffer's Lock and UnLock from a client over the transport, as the client of each frame
// makes them: once for a block the client holds no lock on, so that the per-connection bound of
// locked blocks is counted and released each time, and once for a block it holds locked already,
// which the bookkeeping of the connection's blocks never sees (target: the first within 5 % of the
// second, in the same run).

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A stream that accepts every request and never delivers.
class QuietStream final : public kiv::IStreamWrapper {
public:
    using IStreamWrapper::IStreamWrapper;
    bool ReadStreamAsync() override { return true; }
    void SetPowerState(KZTCapture::StreamType, KZTPowerState::State) override {}
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType) override { return 0; }
    void Close() override {}
};

class QuietCamera final : public kiv::ICameraWrapper {
public:
    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet& profiles,
                                                           kiv::IStreamWrapper::StreamCallbacks& callbacks,
                                                           KZTPowerState::State) override {
        return std::make_shared<QuietStream>(profiles, callbacks);
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) override { return {}; }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) override { return KZTCapture::DEVICE_MODEL_M710; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property) override { return {}; }
    float QueryProperty(KZTCapture::Device::Property) override { return 0; }
    std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property) override { return {false, 0}; }
    void SetPropertyAuto(KZTCapture::Device::Property, int, float) override {}
    void SetProperty(KZTCapture::Device::Property, float) override {}
    uint32_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override { return {}; }
    std::u16string Name(kiv::ClientType) override { return u"bench"; }
    bool IsMatchingFirmwareVersion(std::string&, std::string&) override { return true; }
    void RestoreProperties(bool) override {}
    void PrepareSuspend() override {}
    std::vector<KZTCapture::Device::Property> SupportedProperties() override { return {}; }
    std::vector<kiv::ProfileInfo> Profiles() override { return m_profiles; }
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override { return m_types; }
    bool IsStreamProfileSetValid(const kiv::ProfileSet& set) override { return hx7::Camera::StreamProfileSetValid(set); }
    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper>) override {}
    kztStatus SuspendDevice() override { return 0; }
    kztStatus ResumeDevice(bool) override { return 0; }
    std::vector<kiv::ProfileInfo> DriverProfiles() override { return {}; }
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() override {
        return {};
    }
    std::vector<kiv::ProfileInfo> ColorProfiles() override { return {}; }

private:
    std::vector<kiv::ProfileInfo> m_profiles{Profile(0x20000, 2, 640, 480, 30), Profile(0x10000, 1, 640, 480, 30)};
    std::vector<KZTCapture::StreamType> m_types{KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                                                KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT};
};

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
        std::make_unique<hx7::StreamPinManager>(std::make_shared<QuietCamera>());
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

void BM_AdmitFifthClientAndShutdown(benchmark::State& state) {
    FourClients four;
    uint64_t id = 100;
    for (auto _ : state) {
        std::shared_ptr<kiv::ActiveStreamClientBase> fifth = four.manager->AddClient(Request(four.handler, ++id));
        fifth->Shutdown();  // returns once the removal has run
    }
}
BENCHMARK(BM_AdmitFifthClientAndShutdown)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RefuseUnofferedProfile(benchmark::State& state) {
    FourClients four;
    const kiv::StreamStartParameters unoffered = kiv::StreamStartParameters::FromRequest(
        1, 0, 2, four.handler, 100,
        {Profile(0x20000, 2, 4294967295u, 4294967295u, 30), Profile(0x10000, 1, 640, 480, 30)}, 0);
    int64_t refused = 0;
    for (auto _ : state) {
        try {
            four.manager->AddClient(unoffered);
        } catch (const kiv::CameraStatusException&) {
            ++refused;
        }
    }
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_RefuseUnofferedProfile)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
    CZtBufferPoolMavoEx set{1};
    CZtBufferMavo* block = nullptr;
    platform::com::remote::Runtime clientRuntime;
    std::shared_ptr<platform::com::remote::Connection> server, client;
    IZt3dBuffer* proxy = nullptr;

    RemoteBlock() {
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

}  // namespace
