#pragma once
// One simulated camera in stepped timing for the capture-path tests: a private description file and
// registry, and a thread that steps the camera (stepped frames come only from it; opening a stream
// waits for the first ones).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "hxapi/HXAPI.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace hx7test {

class SteppedCamera {
  public:
    // `folder` names the private folder under the temporary one; the process id is appended.
    void Start(const std::string& folder, uint32_t serial) {
        namespace fs = std::filesystem;
        m_dir = fs::temp_directory_path() / (folder + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        ::setenv("HX_SIMCAM_CONFIG", (m_dir / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (m_dir / "registry").c_str(), 1);
        std::ofstream(m_dir / "cameras") << "camera serial=" << serial << " timing=stepped\n";
        HXGetNumberOfCameras(true);
        m_stop = false;
        m_stepper = std::thread([this, serial] {
            while (!m_stop) {
                if (auto cam = simcam::CameraRegistry::instance().find(serial)) simcam::VideoCamera::of(cam)->step();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Ends the stepping and removes the camera, its description and the registry.
    void Stop() {
        m_stop = true;
        if (m_stepper.joinable()) m_stepper.join();
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
    }
    const std::filesystem::path& Folder() const { return m_dir; }

  private:
    std::filesystem::path m_dir;
    std::atomic<bool> m_stop{false};
    std::thread m_stepper;
};

}  // namespace hx7test
