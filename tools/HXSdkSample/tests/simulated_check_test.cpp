// The sample's mapping check on made-up measurements: the simulated camera's own depth, points and
// colour pixels pass, and each kind of error beyond its limit fails the check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SimulatedCheck.h"
#include "simcam/VideoScene.h"

namespace {

constexpr int32_t kWidth = 628, kHeight = 468, kColourWidth = 1920, kColourHeight = 1080;

// A depth frame and the answers a correct projection gives on it, in the default coordinate
// system (y up).
struct Frame {
    std::vector<uint16_t> depth;
    std::vector<KZTPoint3DF32> vertices;
    std::vector<sample::GridPoint> grid;
    std::vector<KZTPointF32> colour;

    Frame() {
        const simcam::CalibrationValues calibration = simcam::factoryCalibration();
        const simcam::Scene scene = simcam::Scene::standard();
        const simcam::IntrinsicsRectified mode = simcam::rectifiedModeFor(calibration, kWidth + 12, kHeight + 12);
        depth.resize(size_t(kWidth) * kHeight);
        vertices.resize(depth.size());
        for (int32_t v = 0; v < kHeight; ++v)
            for (int32_t u = 0; u < kWidth; ++u) {
                const double z = std::round(simcam::groundTruthDepth(scene, u + 6.0, v + 6.0, mode));
                depth[size_t(v) * kWidth + u] = uint16_t(z);
                vertices[size_t(v) * kWidth + u] = {float((u + 6.0 - mode.rpx) / mode.rfx * z),
                                                     float(-(v + 6.0 - mode.rpy) / mode.rfy * z), float(z)};
            }
        for (int32_t v = 10; v < kHeight; v += 39)
            for (int32_t u = 10; u < kWidth; u += 39) {
                grid.push_back({u, v});
                const KZTPoint3DF32& p = vertices[size_t(v) * kWidth + u];
                const auto ij = simcam::projectColour(calibration, {p.x, -p.y, p.z}, kColourWidth, kColourHeight);
                colour.push_back({float(ij[0]), float(ij[1])});
            }
    }
    KZTPoint3DF32& VertexOf(size_t i) { return vertices[size_t(grid[i].v) * kWidth + size_t(grid[i].u)]; }
};

std::string Check(Frame& frame) {
    std::string why;
    auto check = sample::SimulatedCheck::Make(&why);
    EXPECT_TRUE(check) << why;
    if (!check) return why;
    const sample::DepthView view{reinterpret_cast<const uint8_t*>(frame.depth.data()), kWidth * 2, kWidth, kHeight, 1.0};
    check->Add(view, frame.grid, frame.vertices.data(), frame.colour.data(), kColourWidth, kColourHeight, true);
    return check->Summary();
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(SimulatedCheck, TheCamerasOwnGeometryPassesAndEachErrorBeyondItsLimitFails) {
    ::unsetenv("HX_SIMCAM_CONFIG");
    Frame good;
    const std::string passed = Check(good);
    EXPECT_TRUE(EndsWith(passed, ": PASS")) << passed;
    EXPECT_EQ(passed.rfind("projection check: " + std::to_string(good.grid.size()) + " points", 0), 0u) << passed;

    const size_t middle = good.grid.size() / 2;
    const struct {
        const char* what;
        std::function<void(Frame&)> spoil;
    } cases[] = {
        {"depth 2 mm off", [&](Frame& f) {
             f.depth[size_t(f.grid[middle].v) * kWidth + size_t(f.grid[middle].u)] += 2;
         }},
        {"vertex 5 mm off its surface", [&](Frame& f) { f.VertexOf(middle).z += 5; }},
        {"vertex on the floor with y down", [&](Frame& f) {
             KZTPoint3DF32& floor = f.VertexOf(f.grid.size() - 1);
             floor.y = -floor.y;
         }},
        {"colour 0.3 px off", [&](Frame& f) { f.colour[middle].x += 0.3f; }},
        {"colour not a number", [&](Frame& f) { f.colour[middle].y = std::nanf(""); }},
    };
    for (const auto& c : cases) {
        Frame spoilt;
        c.spoil(spoilt);
        const std::string summary = Check(spoilt);
        EXPECT_TRUE(EndsWith(summary, ": FAIL")) << c.what << ": " << summary;
    }
}

TEST(SimulatedCheck, AnUnreadableOrEmptyCameraDescriptionIsRefused) {
    std::string why;
    ::setenv("HX_SIMCAM_CONFIG", "/nonexistent/cameras", 1);
    EXPECT_FALSE(sample::SimulatedCheck::Make(&why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
    char path[] = "/tmp/simulated_check_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "none\n", 5), 5);
    ::close(fd);
    ::setenv("HX_SIMCAM_CONFIG", path, 1);
    EXPECT_FALSE(sample::SimulatedCheck::Make(&why));
    EXPECT_NE(why.find("lists no camera"), std::string::npos) << why;
    ::unlink(path);
    ::unsetenv("HX_SIMCAM_CONFIG");
}

}  // namespace
