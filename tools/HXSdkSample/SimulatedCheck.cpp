/*
 * Measures how far mapped depth frames stray from the simulated scene and accumulates a verdict.
 * Make settles the scene seed and builds the object; Add then takes each frame with its grid
 * pixels and sends every error through Record, which keeps the largest per quantity and latches
 * failure. Nothing resets that state, so one bad point fails the whole run, and Passed and Summary
 * speak for the frames added so far.
 */
#include "SimulatedCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "simcam/VideoCamera.h"

namespace sample {

namespace {

constexpr double kDepthLimit = 1.0;    // mm
constexpr double k3dLimit = 1.0;       // mm, plus 0.1 % of z
constexpr double kColourLimit = 0.25;  // px
constexpr double kEdge = 10.0;         // mm of depth range in a 3 x 3 neighbourhood

}  // namespace

// The pitch is in bytes, so padded rows work: with pitch 1280, pixel (3, 2) is at byte 2566.
// Coordinates are not range checked; callers keep them inside the plane.
double DepthView::At(int32_t u, int32_t v) const {
    uint16_t value = 0;
    std::memcpy(&value, plane + int64_t(v) * pitch + 2 * int64_t(u), sizeof value);
    return value * unit;
}

std::optional<SimulatedCheck> SimulatedCheck::Make(std::string* why) {
    uint32_t seed = simcam::VideoOptions{}.sceneSeed;
    if (const char* file = std::getenv("HX_SIMCAM_CONFIG"); file && *file) {
        std::ifstream in(file);
        if (!in) {
            *why = std::string("cannot read the camera description ") + file;
            return std::nullopt;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<simcam::VideoHost::CameraLine> cameras;
        std::string errors;
        simcam::VideoHost::parse(text, cameras, errors);  // bad lines are skipped, as the service does
        if (cameras.empty()) {
            *why = std::string("the camera description ") + file + " lists no camera";
            return std::nullopt;
        }
        // The comparison uses the factory calibration, so a camera running from a saved state
        // would be measured against the wrong geometry.
        if (cameras.front().state) {
            *why = "the first camera is a saved camera state, not the factory calibration";
            return std::nullopt;
        }
        seed = cameras.front().options.sceneSeed;
    }
    return SimulatedCheck(seed);
}

SimulatedCheck::SimulatedCheck(uint32_t seed)
    : m_scene(simcam::Scene::standard(seed)), m_calibration(simcam::factoryCalibration()) {}

std::vector<GridPoint> MappingGrid(int32_t width, int32_t height, int32_t columns, int32_t rows) {
    std::vector<GridPoint> grid;
    if (width <= 0 || height <= 0 || columns <= 0 || rows <= 0) return grid;
    // Integer spacing that hits both ends: 16 columns over 640 pixels give 0, 42, 85 up to 639. A
    // count of 1 takes the middle and avoids dividing by zero; a count above the size repeats
    // pixels.
    const auto spread = [](int32_t i, int32_t count, int32_t size) {
        return count == 1 ? (size - 1) / 2 : int32_t(int64_t(i) * (size - 1) / (count - 1));
    };
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t column = 0; column < columns; ++column)
            grid.push_back({spread(column, columns, width), spread(row, rows, height)});
    return grid;
}

void SimulatedCheck::Add(const DepthView& depth, const std::vector<GridPoint>& grid, const KZTPoint3DF32* vertices,
                         const KZTPointF32* uvmap, const KZTPointF32* colour, int32_t colourWidth,
                         int32_t colourHeight, bool yUp) {
    const simcam::IntrinsicsRectified mode = simcam::rectifiedModeFor(
        m_calibration, uint32_t(depth.width) + 12, uint32_t(depth.height) + 12);
    for (size_t i = 0; i < grid.size(); ++i) {
        const int32_t u = grid[i].u, v = grid[i].v;
        const double x = u + 6.0, y = v + 6.0;
        const double truth = simcam::groundTruthDepth(m_scene, x, y, mode);
        const double z = depth.At(u, v);
        if (truth <= 0 && z <= 0) continue;
        ++m_points;
        // Depth on one side only is recorded as its full value, such as 800 mm against 0, and so
        // fails; there is then no point to compare further.
        Record(std::fabs(z - truth), kDepthLimit, m_depth);
        if (z <= 0 || truth <= 0) continue;

        // The scene's point on this pixel's own ray.
        const double rx = (x - mode.rpx) / mode.rfx, ry = (y - mode.rpy) / mode.rfy;
        // Vertices and UV entries are indexed by depth pixel, while the colour results are indexed
        // by grid position.
        const int64_t pixel = int64_t(v) * depth.width + u;
        const KZTPoint3DF32& vertex = vertices[pixel];
        const double dx = vertex.x - rx * truth, dy = (yUp ? -vertex.y : vertex.y) - ry * truth, dz = vertex.z - truth;
        // The allowance grows with distance: 3 mm at 2000 mm.
        Record(std::sqrt(dx * dx + dy * dy + dz * dz), k3dLimit + 0.001 * truth, m_3d);

        // Colour only inside the image and away from depth edges.
        double low = z, high = z;
        for (int32_t dv = -1; dv <= 1; ++dv)
            for (int32_t du = -1; du <= 1; ++du) {
                const int32_t nu = std::clamp(u + du, 0, depth.width - 1), nv = std::clamp(v + dv, 0, depth.height - 1);
                const double n = depth.At(nu, nv);
                low = std::min(low, n);
                high = std::max(high, n);
            }
        // A neighbour without depth reads 0, so pixels beside holes are skipped as edges too.
        if (high - low > kEdge) continue;
        // Projects the measured z rather than the true one, so a depth error is not charged again
        // to the colour mapping.
        const std::array<double, 2> want = simcam::projectColour(m_calibration, {rx * z, ry * z, z},
                                                                 uint32_t(colourWidth), uint32_t(colourHeight));
        if (!(want[0] >= 0 && want[1] >= 0 && want[0] <= colourWidth - 1 && want[1] <= colourHeight - 1)) continue;
        ++m_colourPoints;
        Record(std::hypot(uvmap[pixel].x * colourWidth - want[0], uvmap[pixel].y * colourHeight - want[1]),
               kColourLimit, m_uv);
        Record(std::hypot(colour[i].x - want[0], colour[i].y - want[1]), kColourLimit, m_colour);
    }
}

void SimulatedCheck::Record(double error, double limit, double& largest) {
    if (!(error <= limit)) m_failed = true;  // NaN fails too
    if (error > largest) largest = error;
}

// A run that compared no depth or no colour point does not pass.
bool SimulatedCheck::Passed() const { return m_points > 0 && m_colourPoints > 0 && !m_failed; }

// FAIL can appear beside small maxima: a NaN error never raises them, and a lack of colour points
// is not printed.
std::string SimulatedCheck::Summary() const {
    char text[192];
    std::snprintf(text, sizeof text,
                  "projection check: %lld points, depth %.2f mm, 3D %.2f mm, UV %.3f px, colour %.3f px: %s",
                  static_cast<long long>(m_points), m_depth, m_3d, m_uv, m_colour, Passed() ? "PASS" : "FAIL");
    return text;
}

}  // namespace sample
