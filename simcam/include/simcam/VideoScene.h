#pragma once
// The synthetic scene the module films, and the pictures of its three imagers rendered from the
// module's calibration, so that depth, left/right disparity and colour agree with each other and
// with the ground truth below.
//
// Geometry (millimetres): the world frame is the rectified left imager's frame (x right, y down,
// z forward). The rectified right imager sits at (-B[0], 0, 0) (B is negative for a right imager
// to the right), the colour imager at -T[0]. Each imager's rotation R maps rectified rays to its raw
// rays (raw = R * rect), and its raw pixels follow its intrinsics with the five-coefficient lens
// model (k1, k2, p1, p2, k3).
// - The camera's left/right lines are 640 pixels wide; a rectified mode narrower than the line
//   fills its first columns (the 372-row line carries the 492 x 372 mode, the 253-row line the
//   332 x 252 one), the rest of the line stays 0.
// - Depth pixel (u, v) of a W x H depth line is the rectified left pixel (u + 6, v + 6) of the mode
//   of the (W + 12) x (H + 12) left/right line (without one, mode 0 scaled to the width and cropped
//   about the centre); its value is z in millimetres, 0 where nothing is hit or the mode ends.
// - Left/right images are the mode's rectified pictures while the camera rectifies, else raw
//   images; raw and colour images take intrinsics given for 640 x 480 (left/right) or for the
//   mode's own size (colour), scaled to the width and cropped about the centre.
// Content is deterministic for a given seed.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "simcam/FactoryImage.h"
#include "simcam/VideoModes.h"

namespace simcam {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

struct ScenePlane {
    Vec3 normal;    // unit
    double offset;  // points p with dot(normal, p) = offset
    uint8_t albedo;
};
struct SceneSphere {
    Vec3 centre;
    double radius;
    uint8_t albedo;
};

class Scene {
public:
    // A back wall at z = 2500, a floor at y = 600, spheres of radius 200 at (-250, 100, 1200) and
    // 250 at (300, -50, 1600).
    static Scene standard(uint32_t seed = 1);

    std::vector<ScenePlane> planes;
    std::vector<SceneSphere> spheres;
    uint32_t seed = 1;

    // Distance along the unit ray from origin to the nearest surface, or a negative value.
    double hit(const Vec3& origin, const Vec3& direction, uint8_t* albedo = nullptr) const;
    // Brightness 0..255 of the surface point p: the albedo modulated by a fixed speckle texture.
    uint8_t shade(const Vec3& p, uint8_t albedo) const;
    // Colour of the same point (R, G, B).
    std::array<uint8_t, 3> colour(const Vec3& p, uint8_t albedo) const;
};

// The picture part of a frame (all rows before the trailer row) of `mode`, without trailer;
// `rectified` is the camera's left/right rectification (the power-on state rectifies).
std::vector<uint8_t> renderImage(const Scene& scene, const CalibrationValues& calibration, Stream stream,
                                 const VideoMode& mode, bool rectified = true);

// The rectified left mode a w x h left/right line (or a w x h rectified image) carries, as depth
// and left/right images are rendered from it (a W x H depth image uses the (W + 12) x (H + 12) one).
IntrinsicsRectified rectifiedModeFor(const CalibrationValues& calibration, uint32_t w, uint32_t h);
// Where the colour imager sits: -T[0], as the library reads T as the translation from the depth
// frame to the colour imager's (a point p is at p + T before the imager's rotation).
Vec3 colourImagerCentre(const CalibrationValues& calibration);
// The raw pixel of a w x h colour image that shows the point p of the world frame.
std::array<double, 2> projectColour(const CalibrationValues& calibration, const Vec3& p, uint32_t w, uint32_t h);

// Ground truth for tests: the depth in millimetres of rectified left pixel (x, y) of a mode.
double groundTruthDepth(const Scene& scene, double x, double y, const IntrinsicsRectified& mode);

// Raw pixel of an imager for a point in the world frame, through the lens model.
std::array<double, 2> projectRaw(const Vec3& point, const Vec3& imagerCentre, const float R[9],
                                 const IntrinsicsRaw& intrinsics);

}  // namespace simcam
