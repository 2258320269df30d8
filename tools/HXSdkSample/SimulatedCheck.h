#pragma once
// The mapping check against the simulated camera's own geometry: its scene (seed from the camera
// description the service reads) and its factory calibration. Depth pixel (u, v) of a W x H depth
// image is rectified left pixel (u + 6, v + 6) of the (W + 12) x (H + 12) rectified mode, whose
// frame is the scene's; colour pixels are the simulated colour imager's own projection. At each
// grid pixel the depth is compared with the scene's along the pixel's own ray, the vertex with the
// scene's point on that ray, and (away from depth edges) the UV map entry and the mapped colour
// pixel with the colour imager's projection of the point the depth measured.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kzt/KZTProjection.h"
#include "simcam/FactoryImage.h"
#include "simcam/VideoScene.h"

namespace sample {

// One 16-bit depth plane as read, with its unit in millimetres.
struct DepthView {
    const uint8_t* plane = nullptr;
    int32_t pitch = 0;  // bytes
    int32_t width = 0, height = 0;
    double unit = 1.0;

    double At(int32_t u, int32_t v) const;
};

struct GridPoint {
    int32_t u, v;
};

// The columns x rows pixels spread evenly over a width x height image, its border and corners
// included, row by row.
std::vector<GridPoint> MappingGrid(int32_t width, int32_t height, int32_t columns, int32_t rows);

class SimulatedCheck {
  public:
    // The scene of the first camera HX_SIMCAM_CONFIG describes (seed 1 without a file), or none with
    // the reason.
    static std::optional<SimulatedCheck> Make(std::string* why);

    // Checks one depth frame: its grid pixels' depth, their vertices and UV map entries (one each per
    // depth pixel; vertices in the session's camera space, y up when `yUp`; UV entries as fractions
    // of the colour image's width and height) and their colour pixels from MapDepthToColor (one per
    // grid point) in a colourWidth x colourHeight image.
    void Add(const DepthView& depth, const std::vector<GridPoint>& grid, const KZTPoint3DF32* vertices,
             const KZTPointF32* uvmap, const KZTPointF32* colour, int32_t colourWidth, int32_t colourHeight,
             bool yUp);

    int64_t Points() const { return m_points; }
    bool Passed() const;
    // "projection check: <n> points, depth <max> mm, 3D <max> mm, UV <max> px, colour <max> px: PASS"
    // (or FAIL).
    std::string Summary() const;

  private:
    explicit SimulatedCheck(uint32_t seed);
    void Record(double error, double limit, double& largest);

    simcam::Scene m_scene;
    simcam::CalibrationValues m_calibration;
    int64_t m_points = 0, m_colourPoints = 0;
    double m_depth = 0, m_3d = 0, m_uv = 0, m_colour = 0;  // the largest errors seen
    bool m_failed = false;                       // an error beyond its limit
};

}  // namespace sample
