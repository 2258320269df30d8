// The platform camera's sample path: one 1280x720 YUY2 sample from the capture engine's sample
// callback to the handler's OnSample (description stamped, image taken from the pool and filled),
// beside a plain memcpy of the same frame.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTSession.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platformcam/VarekPlatformCamera.h"
#include "simcam/HostCamera.h"

namespace {

constexpr UINT32 kWidth = 1280, kHeight = 720;
// YUY2 takes two bytes a pixel: 1280 * 720 * 2 = 1,843,200 bytes.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;

// Limits device enumeration to the simulated host cameras, so the benchmark does not depend on the
// cameras of the machine it runs on.
class HostOnly final : public platform::mf::CaptureDeviceProvider {
public:
    std::vector<platform::mf::CaptureDevice> devices() override {
        std::vector<platform::mf::CaptureDevice> out;
        for (const auto& host : simcam::HostCameras::present()) out.push_back(simcam::HostCameraDevice(host));
        return out;
    }
};

class Face final : public KZTBaseImpl<KZTPlatformCamera> {
public:
    int32_t QueryResolutionCount(int32_t rectified) override { return rectified ? 0 : 3; }
    // The index goes straight into the table, so it must be below the 3 that QueryResolutionCount
    // reports for unrectified images.
    kztStatus QueryResolution(int32_t, int32_t index, Resolution* r) override {
        static const int32_t sizes[3][2] = {{1280, 720}, {640, 480}, {1920, 1080}};
        r->width = sizes[index][0], r->height = sizes[index][1];
        return 0;
    }
    kztStatus SetResolution(int32_t, Resolution) override { return 0; }
    int32_t QuerySupportedFocus() override { return 0; }
    KZTProjection* CreateProjection() override { return nullptr; }
};

class Counter final : public KZTPlatformCameraControl::Handler {
public:
    // Counts only samples that carry an image, which lets the benchmark detect a delivery without
    // one.
    void OnSample(KZTCapture::Sample& sample) override { images += sample.images[0] != nullptr; }
    void OnError() override {}
    int64_t images = 0;
};

// Reaches the preview stream's sample callback as the engine would.
class BenchCamera final : public VarekPlatformCamera {
public:
    using VarekPlatformCamera::VarekPlatformCamera;
    // Selects stream profile 0 and sets up the preview sink before it installs the handler. The
    // returned callback lets the benchmark push samples itself, with no capture engine running.
    MFCaptureEngineSampleCallback* Prepare(Handler* handler) {
        StreamProfile preview{};
        QueryStreamProfile(0, &preview);
        SetStreamProfile(preview);
        m_streaming->SetupPreviewSink(uint32_t(m_previewTypeIndex));
        // Held until return, so the handler is installed and the callback fetched under one lock.
        std::lock_guard lock(m_streamLock);
        m_previewHandler = handler;
        return m_streaming->SampleCallback(0);
    }
};

// The environment the camera needs, built in order: the registry path, the device provider and the
// attached camera are all in place before the session is created.
struct Host {
    Host() {
        // The process id keeps the folders of concurrent runs apart.
        folder = std::filesystem::temp_directory_path() / ("platform_camera_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        setenv("HX_REGISTRY_PATH", (folder / "registry").c_str(), 1);
        platform::mf::setCaptureDeviceProvider(std::make_shared<HostOnly>());
        simcam::HostCameraConfig config;
        config.link = "\\\\?\\usb#vid_0bda&pid_5850&mi_00#QRN3412#6&1f2a&0&0000";
        config.panel = 5;
        simcam::HostCameras::attach(config);
        KZTSession_Create(&session);
    }
    ~Host() {
        if (session) session->Release();
        // With an error code, remove_all reports a file system failure there instead of throwing
        // out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    KZTSession* session = nullptr;
};

// Built on first use and shared from then on, so a run that selects only the memcpy benchmark does
// not pay for the setup.
Host& host() {
    static Host h;
    return h;
}

ATL::CComPtr<IMFSample> Frame() {
    ATL::CComPtr<IMFMediaBuffer> buffer;
    MFCreate2DMediaBuffer(kWidth, kHeight, MFMakeFourCC("YUY2"), FALSE, &buffer);
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    // A repeating pattern, cut to a byte: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < kFrameBytes; ++i) data[i] = BYTE(i * 7);
    buffer->Unlock();
    ATL::CComPtr<IMFSample> sample;
    MFCreateSample(&sample);
    sample->AddBuffer(buffer);
    sample->SetUINT64(MFSampleExtension_DeviceTimestamp, 1);
    return sample;
}

// Calls the callback directly on the benchmark's thread with the same sample each time, so
// creating and filling the source frame stays outside the timing.
void BM_SampleToHandler(benchmark::State& state) {
    Face face;
    BenchCamera camera(std::make_shared<VarekDetector>(u""), host().session, &face);
    Counter counter;
    MFCaptureEngineSampleCallback* callback = camera.Prepare(&counter);
    ATL::CComPtr<IMFSample> sample = Frame();
    for (auto _ : state) callback->OnSample(sample);
    // The count is read right after the loop, so each call must have delivered its image before
    // returning.
    if (counter.images != int64_t(state.iterations())) state.SkipWithError("a sample reached the handler without image");
    state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_SampleToHandler)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state) {
    // Both vectors are written on construction, so their pages are already touched when timing
    // starts.
    std::vector<uint8_t> from(kFrameBytes, 3), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        // Together with ClobberMemory, this keeps the compiler from dropping a copy whose result
        // is never read.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
