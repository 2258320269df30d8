#pragma once
// Shared helpers of the stream-mode tests: captured standard output and a few records.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "hxapi/CalibRectParameters.h"
#include "modes/StreamModes.h"

namespace modes_test {

// Everything the code under test prints on standard output while in scope.
class StdoutCapture {
  public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        std::fflush(stdout);
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

  private:
    bool taken_ = false;
};

inline HXCalibIntrinsicsNonRectified intrinsics(float f, float px, float py, uint32_t w, uint32_t h) {
    HXCalibIntrinsicsNonRectified c{};
    c.fx = c.fy = f;
    c.px = px;
    c.py = py;
    c.w = w;
    c.h = h;
    return c;
}

inline std::filesystem::path tempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           (std::string("hxapi_modes_") + std::to_string(::getpid()) + "_" + name);
}

}  // namespace modes_test
