// The camera side of the projection's simulated-camera tests: a simulated camera opened by the
// camera adapter's wrapper in-process over the camera library, and the blob it builds. Kept apart
// from the projection's own translation units, whose SDK headers the service's do not mix with.
#include "CameraBlob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "hxapi/HXThird.h"
#include "simcam/CameraRegistry.h"

namespace hx7 {

// The library objects of an open wrapper under its camera lock, and its colour calibration cache
// (filled here as the capture path fills it, by the colour camera block's offsets).
struct CameraWrapperTestAccess {
    template <class F>
    static void With(CameraWrapper& wrapper, F f) {
        std::lock_guard lock(wrapper.m_cameraMutex);
        ASSERT_NE(wrapper.m_camera, nullptr) << "the camera is not open";
        f(*wrapper.m_camera, *wrapper.m_third, reinterpret_cast<uint8_t*>(wrapper.m_colorCalibration.get()));
    }
};

}  // namespace hx7

namespace projtest {

namespace fs = std::filesystem;

struct SimulatedCameraBlob::State {
    fs::path dir;
    std::shared_ptr<hx7::CameraWrapper> wrapper;
};

SimulatedCameraBlob::SimulatedCameraBlob() : m_state(std::make_unique<State>()) {
    m_state->dir = fs::temp_directory_path() / ("projection_simcam_test_" + std::to_string(::getpid()));
    fs::create_directories(m_state->dir);
    ::setenv("HX_SIMCAM_CONFIG", (m_state->dir / "cameras").c_str(), 1);
    ::setenv("HX_REGISTRY_PATH", (m_state->dir / "registry").c_str(), 1);
    std::ofstream(m_state->dir / "cameras", std::ios::trunc) << "camera serial=1000001\n";
    fs::last_write_time(m_state->dir / "cameras", fs::file_time_type::clock::now() + std::chrono::seconds(1));
    HXGetNumberOfCameras(true);
    m_state->wrapper = std::make_shared<hx7::CameraWrapper>(1000001);
    m_opened = m_state->wrapper->ResumeDevice(true) == 0;
}

SimulatedCameraBlob::~SimulatedCameraBlob() {
    m_state->wrapper.reset();
    simcam::CameraRegistry::instance().clear();
    ::unsetenv("HX_SIMCAM_CONFIG");
    ::unsetenv("HX_REGISTRY_PATH");
    std::error_code error;
    fs::remove_all(m_state->dir, error);
}

std::vector<uint8_t> SimulatedCameraBlob::Blob(bool colourRectified) {
    hx7::CameraWrapper* wrapper = m_state->wrapper.get();
    hx7::CameraWrapperTestAccess::With(*wrapper, [&](HXAPI& camera, HXThird& third, uint8_t* cache) {
        int zw = 0, zh = 0, fps = 0;
        HXPixelFormat lr{};
        ASSERT_TRUE(camera.getLRZResolutionMode(true, 0, zw, zh, fps, lr));
        ASSERT_TRUE(camera.setLRZResolutionMode(true, zw, zh, fps, lr));
        ASSERT_TRUE(camera.enableZ(true));
        std::memset(cache, 0, 280);
        int tw = 0, th = 0, tfps = 0;
        HXPixelFormat format{};
        for (bool rectified : {true, false}) {
            bool found = false;
            for (int i = 0; i < third.getThirdResolutionModeCount(rectified) && !found; ++i) {
                ASSERT_TRUE(third.getThirdResolutionMode(rectified, i, tw, th, tfps, format));
                found = tw == 1920 && th == 1080;
            }
            ASSERT_TRUE(found);
            ASSERT_TRUE(third.setThirdResolutionMode(rectified, tw, th, tfps, format));
            if (rectified) {
                HXCalibIntrinsicsRectified in{};
                double t[3];
                ASSERT_TRUE(third.getCalibIntrinsicsRectThird(in));
                ASSERT_TRUE(third.getCalibExtrinsicsZToRectThird(t));
                std::memcpy(cache, &in, sizeof in);
                std::memcpy(cache + 72, t, sizeof t);
            } else {
                HXCalibIntrinsicsNonRectified in{};
                double r[9], t[3];
                ASSERT_TRUE(third.getCalibIntrinsicsNonRectThird(in));
                ASSERT_TRUE(third.getCalibExtrinsicsZToNonRectThird(r, t));
                std::memcpy(cache + 24, &in, sizeof in);
                std::memcpy(cache + 96, t, sizeof t);
                std::memcpy(cache + 120, r, sizeof r);
            }
        }
        ASSERT_TRUE(third.setThirdResolutionMode(colourRectified, tw, th, tfps, format));
        ASSERT_TRUE(third.enableThird(true));
    });
    return wrapper->GetSerializedProjectionData();
}

}  // namespace projtest
