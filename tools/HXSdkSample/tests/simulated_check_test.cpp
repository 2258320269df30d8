// The sample's mapping check on made-up measurements: the simulated camera's own depth, points, UV
// map and colour pixels pass, and each spoiled frame fails the check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "SimulatedCheck.h"
#include "simcam/VideoScene.h"

namespace {

// The depth size is the 640x480 mode less a border of 6 pixels on each side, which is where the 12
// and 6.0 in Frame come from.
constexpr int32_t kWidth = 628, kHeight = 468, kColourWidth = 1920, kColourHeight = 1080;

// A depth frame and the answers a correct projection gives on it, in the default coordinate
// system (y up): vertices and UV map for every pixel, colour pixels for the sample's grid.
struct Frame {
    // Depth, vertices and UV map are stored row by row, pixel (u, v) at v * kWidth + u. The grid
    // and the colour points run side by side instead: colour[i] belongs to grid[i].
    std::vector<uint16_t> depth;
    std::vector<KZTPoint3DF32> vertices;
    std::vector<KZTPointF32> uvmap;
    std::vector<sample::GridPoint> grid;
    std::vector<KZTPointF32> colour;

    Frame() {
        const simcam::CalibrationValues calibration = simcam::factoryCalibration();
        const simcam::Scene scene = simcam::Scene::standard();
        const simcam::IntrinsicsRectified mode = simcam::rectifiedModeFor(calibration, kWidth + 12, kHeight + 12);
        depth.resize(size_t(kWidth) * kHeight);
        vertices.resize(depth.size());
        uvmap.resize(depth.size());
        for (int32_t v = 0; v < kHeight; ++v)
            for (int32_t u = 0; u < kWidth; ++u) {
                const size_t at = size_t(v) * kWidth + u;
                // Pixel (0, 0) of the depth image is (6, 6) of the full mode. The depth is rounded
                // before x and y are worked out from it, so the vertices agree with the whole
                // number stored in the frame.
                const double z = std::round(simcam::groundTruthDepth(scene, u + 6.0, v + 6.0, mode));
                depth[at] = uint16_t(z);
                // The pinhole model: distance from the principal point, over the focal length,
                // times the depth. Here y still points down, as projectColour is given it; only
                // the stored vertex has it negated.
                const double x = (u + 6.0 - mode.rpx) / mode.rfx * z, y = (v + 6.0 - mode.rpy) / mode.rfy * z;
                vertices[at] = {float(x), float(-y), float(z)};
                const auto ij = simcam::projectColour(calibration, {x, y, z}, kColourWidth, kColourHeight);
                // UV values are fractions of the colour image, so column 960 of 1920 becomes 0.5.
                // The colour points below are scaled back to pixels.
                uvmap[at] = {float(ij[0] / kColourWidth), float(ij[1] / kColourHeight)};
            }
        grid = sample::MappingGrid(kWidth, kHeight, 16, 12);
        for (const sample::GridPoint& p : grid) {
            const KZTPointF32& uv = uvmap[size_t(p.v) * kWidth + size_t(p.u)];
            colour.push_back({uv.x * kColourWidth, uv.y * kColourHeight});
        }
    }
};

// Runs one frame through a new check, so no result carries over from an earlier frame. If the
// check cannot be made, the reason is returned in place of a summary.
std::string Check(Frame& frame) {
    std::string why;
    auto check = sample::SimulatedCheck::Make(&why);
    EXPECT_TRUE(check) << why;
    if (!check) return why;
    // The view points into the frame's own depth, with rows of two bytes a pixel: 628 * 2 = 1256.
    const sample::DepthView view{reinterpret_cast<const uint8_t*>(frame.depth.data()), kWidth * 2, kWidth, kHeight, 1.0};
    check->Add(view, frame.grid, frame.vertices.data(), frame.uvmap.data(), frame.colour.data(), kColourWidth,
               kColourHeight, true);
    return check->Summary();
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The length is compared first, because the unsigned subtraction would wrap round for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each map taken from its neighbour `rows` down and `columns` right (the last ones kept).
template <class T>
void Shift(std::vector<T>& map, int32_t rows, int32_t columns) {
    // Values are read from this copy, so an entry already replaced is not read again. With rows 0
    // and columns 1, pixel (5, 0) gets the value of (6, 0), and column 627 keeps its own.
    const std::vector<T> was = map;
    for (int32_t v = 0; v + rows < kHeight; ++v)
        for (int32_t u = 0; u + columns < kWidth; ++u)
            map[size_t(v) * kWidth + size_t(u)] = was[size_t(v + rows) * kWidth + size_t(u + columns)];
}

TEST(SimulatedCheck, TheGridTakesInTheBorderAndTheCorners) {
    const std::vector<sample::GridPoint> grid = sample::MappingGrid(kWidth, kHeight, 16, 12);
    ASSERT_EQ(grid.size(), 192u);
    EXPECT_EQ(grid.front().u, 0);
    EXPECT_EQ(grid.front().v, 0);
    // The grid has 16 points to a row, so 15 ends the first row and 176 (11 * 16) begins the last
    // of the 12.
    EXPECT_EQ(grid[15].u, kWidth - 1);
    EXPECT_EQ(grid[15].v, 0);
    EXPECT_EQ(grid.back().u, kWidth - 1);
    EXPECT_EQ(grid.back().v, kHeight - 1);
    EXPECT_EQ(grid[176].u, 0);
    EXPECT_EQ(grid[176].v, kHeight - 1);
}

TEST(SimulatedCheck, TheCamerasOwnGeometryPassesAndEverySpoiledFrameFails) {
    ::unsetenv("HX_SIMCAM_CONFIG");
    Frame good;
    // The untouched frame has to pass first; otherwise the failures below would prove nothing
    // about the spoiling.
    const std::string passed = Check(good);
    EXPECT_TRUE(EndsWith(passed, ": PASS")) << passed;
    EXPECT_EQ(passed.rfind("projection check: " + std::to_string(good.grid.size()) + " points", 0), 0u) << passed;

    // 192 / 2 = 96, which is the first point of the grid's seventh row. The cases that use it
    // spoil a single point, so one bad point in 192 must be enough to fail.
    const size_t middle = good.grid.size() / 2;
    // Each case spoils one kind of data and leaves the rest correct, so the check has to notice
    // the disagreement. The NaN case matters because comparisons with NaN are false, and a test of
    // the form "error above limit" would let it through.
    const struct {
        const char* what;
        std::function<void(Frame&)> spoil;
    } cases[] = {
        {"vertices of the next row", [](Frame& f) { Shift(f.vertices, 1, 0); }},
        {"vertices of the next column", [](Frame& f) { Shift(f.vertices, 0, 1); }},
        {"a UV map of zeros", [](Frame& f) { std::fill(f.uvmap.begin(), f.uvmap.end(), KZTPointF32{0, 0}); }},
        {"a UV map shifted by one pixel", [](Frame& f) { Shift(f.uvmap, 0, 1); }},
        {"colour points swapped in pairs", [](Frame& f) {
             for (size_t i = 0; i + 1 < f.colour.size(); i += 2) std::swap(f.colour[i], f.colour[i + 1]);
         }},
        {"depth scaled by 1.001", [](Frame& f) {
             // A depth of 2000 becomes 2002, while one of 400 rounds back to 400, so only the
             // farther points change.
             for (uint16_t& z : f.depth) z = uint16_t(std::lround(z * 1.001));
         }},
        {"depth 2 mm off at one point", [&](Frame& f) {
             f.depth[size_t(f.grid[middle].v) * kWidth + size_t(f.grid[middle].u)] += 2;
         }},
        {"a vertex with y down", [](Frame& f) {
             // The last vertex is that of the bottom right corner, which is also the grid's last
             // point, so the check does look at it.
             KZTPoint3DF32& floor = f.vertices.back();
             floor.y = -floor.y;
         }},
        {"colour 0.3 px off", [&](Frame& f) { f.colour[middle].x += 0.3f; }},
        {"colour not a number", [&](Frame& f) { f.colour[middle].y = std::nanf(""); }},
    };
    for (const auto& c : cases) {
        // A new frame for each case, so the spoiling does not add up.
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
    // mkstemp writes the name it picked into path, which is why path is an array and not a pointer
    // to a literal.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "none\n", 5), 5);
    ::close(fd);
    ::setenv("HX_SIMCAM_CONFIG", path, 1);
    // This file can be read but describes no camera, so the refusal has to give a different reason
    // from the one for the missing file.
    EXPECT_FALSE(sample::SimulatedCheck::Make(&why));
    EXPECT_NE(why.find("lists no camera"), std::string::npos) << why;
    ::unlink(path);
    ::unsetenv("HX_SIMCAM_CONFIG");
}

}  // namespace
