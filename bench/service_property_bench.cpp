// Brightness through the capture device (capture device -> camera wrapper -> properties manager ->
// library) beside the same HXHardware call made directly on a camera object of its own, in one run,
// the simulated camera open and idle. Target: the round trip through the device within 1.5x of the
// direct call.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"

namespace {

constexpr uint32_t kBrightness = 2;
constexpr int kSerial = 1000001;  // the default simulated camera

// The camera's registry value goes to a store of the run's own.
void PrivateRegistry() {
    static const bool done = [] {
        const auto path = std::filesystem::temp_directory_path() / ("service_property_bench_" + std::to_string(::getpid()));
        ::setenv("HX_REGISTRY_PATH", path.c_str(), 1);
        ::unsetenv("HX_SIMCAM_CONFIG");
        return true;
    }();
    static_cast<void>(done);
}

struct DirectCamera {
    DirectCamera() : camera(HXCreate(HX_PLATFORM_LIVE)) {
        PrivateRegistry();
        if (!camera->openDevice(kSerial) || !camera->probeConfiguration()) camera->closeDevice();
        hardware = camera->getHardwareInterface();
    }
    ~DirectCamera() {
        camera->closeDevice();
        HXDestroy(camera);
    }
    HXAPI* camera;
    HXHardware* hardware;
};

struct DeviceCamera {
    DeviceCamera() {
        PrivateRegistry();
        auto kind = std::make_shared<hx7::Camera>();
        auto wrapper = std::make_shared<hx7::CameraWrapper>(uint32_t(kSerial));
        wrapper->OnDeviceConnected(kind->AllCamerasExist());
        device = std::make_unique<kiv::CaptureDevice>(wrapper, kind);
        opened = device->AttachClient() == KZT_STATUS_NO_ERROR;
    }
    ~DeviceCamera() { device->DetachClient(); }
    std::unique_ptr<kiv::CaptureDevice> device;
    bool opened = false;
};

void BM_DirectSetBrightness(benchmark::State& state) {
    DirectCamera c;
    int i = 0;
    for (auto _ : state) {
        if (!c.hardware || !c.hardware->setBrightness(i++ % 10, HX_THIRD_IMAGER)) {
            state.SkipWithError("set refused");
            break;
        }
    }
}
BENCHMARK(BM_DirectSetBrightness);

void BM_DeviceSetProperty(benchmark::State& state) {
    DeviceCamera c;
    if (!c.opened) state.SkipWithError("the camera did not open");
    int i = 0;
    for (auto _ : state) c.device->SetProperty(kBrightness, float(i++ % 10));
}
BENCHMARK(BM_DeviceSetProperty);

void BM_DirectQueryBrightness(benchmark::State& state) {
    DirectCamera c;
    int value = 0;
    for (auto _ : state) {
        if (!c.hardware || !c.hardware->getBrightness(value, HX_THIRD_IMAGER)) {
            state.SkipWithError("query refused");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_DirectQueryBrightness);

void BM_DeviceQueryProperty(benchmark::State& state) {
    DeviceCamera c;
    if (!c.opened) state.SkipWithError("the camera did not open");
    for (auto _ : state) benchmark::DoNotOptimize(c.device->QueryProperty(kBrightness));
}
BENCHMARK(BM_DeviceQueryProperty);

}  // namespace
