/*
 * Ray-traces a synthetic scene of planes and spheres into image bytes laid out as frameLayout
 * prescribes. World coordinates are millimetres in the rectified frame, with the left imager at
 * the origin and z pointing forward. Each pixel becomes a unit ray, for raw imagers by way of
 * undistort and toRectified; Scene::hit finds the nearest surface, and depth or shading is taken
 * from that point. Shading depends on the point and not on the viewer, so the imagers see matching
 * texture. projectRaw runs the same lens model forwards, so a change to the model has to be made
 * there and in undistort together.
 */
#include "simcam/VideoScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simcam {
namespace {

double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 along(const Vec3& o, const Vec3& d, double t) { return {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t}; }
Vec3 unit(const Vec3& v) {
    double n = std::sqrt(dot(v, v));
    return {v.x / n, v.y / n, v.z / n};
}

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// An imager's raw geometry scaled to a target size (scale by width, crop about the centre).
struct Pinhole {
    double fx, fy, px, py;
    float k[5];
};
// The lens coefficients are copied unscaled because they act on normalised coordinates, not
// pixels. Fitting a 640 x 480 imager to 640 x 372 keeps the scale at 1 and moves py up by (480 -
// 372) / 2 = 54 rows. A target taller than the scaled image shifts py the other way.
Pinhole fitRaw(const IntrinsicsRaw& in, uint32_t w, uint32_t h) {
    double s = in.w ? double(w) / in.w : 1.0;
    Pinhole p{in.fx * s, in.fy * s, in.px * s, in.py * s, {}};
    p.py -= (in.h * s - h) / 2.0;
    std::memcpy(p.k, in.k, sizeof p.k);
    return p;
}

// Raw pixel to the raw ray (z = 1), inverting the lens model by fixed-point iteration.
Vec3 undistort(const Pinhole& c, double u, double v) {
    double xd = (u - c.px) / c.fx, yd = (v - c.py) / c.fy;
    double x = xd, y = yd;
    for (int i = 0; i < 12; ++i) {
        // k[0], k[1] and k[4] are the radial terms, k[2] and k[3] the tangential ones. Each pass
        // evaluates the distortion at the current estimate and removes it from the distorted
        // position; with all coefficients zero, the first pass already gives the exact answer.
        double r2 = x * x + y * y;
        double rho = 1 + c.k[0] * r2 + c.k[1] * r2 * r2 + c.k[4] * r2 * r2 * r2;
        double xr = rho * x, yr = rho * y;
        double dx = 2 * c.k[2] * xr * yr + c.k[3] * (r2 + 2 * xr * xr);
        double dy = c.k[2] * (r2 + 2 * yr * yr) + 2 * c.k[3] * xr * yr;
        x = (xd - dx) / rho;
        y = (yd - dy) / rho;
    }
    return {x, y, 1.0};
}

// rect = transpose(R) * raw.
Vec3 toRectified(const float R[9], const Vec3& raw) {
    // R is stored row by row, so stepping through it by three reads a column. The transpose undoes
    // projectRaw's multiplication only as long as R is a pure rotation.
    return {R[0] * raw.x + R[3] * raw.y + R[6] * raw.z, R[1] * raw.x + R[4] * raw.y + R[7] * raw.z,
            R[2] * raw.x + R[5] * raw.y + R[8] * raw.z};
}

// Looks for a calibration of exactly this pixel width among at most three entries, and falls back
// to the first one, which fitRaw then scales.
const IntrinsicsRaw& thirdFor(const CalibrationValues& cal, uint32_t w) {
    for (int i = 0; i < std::min<int>(cal.numIntrinsicsThird, 3); ++i)
        if (cal.intrinsicsThird[i].w == w) return cal.intrinsicsThird[i];
    return cal.intrinsicsThird[0];
}

}  // namespace

IntrinsicsRectified rectifiedModeFor(const CalibrationValues& cal, uint32_t w, uint32_t h) {
    // The camera's rectified modes share the 640-pixel line: the mode of the line's height (the
    // 240-row line carries one picture row more than its mode) fills the first columns.
    const IntrinsicsRectified* best = nullptr;
    for (int m = 0; m < std::min<int>(cal.numRectifiedModesLR, 4); ++m) {
        const IntrinsicsRectified& mode = cal.modesLR[0][m];
        // The widest mode that fits wins, and the first one listed wins between equal widths.
        if (mode.rw > 0 && mode.rw <= w && (mode.rh == h || mode.rh + 1 == h) && (!best || mode.rw > best->rw))
            best = &mode;
    }
    if (best) return *best;
    IntrinsicsRectified base = cal.modesLR[0][0];
    // Without a calibrated first mode, a built-in 640 x 480 geometry keeps the scale below from
    // dividing by zero.
    if (base.rw == 0) base = {600, 600, 319.5f, 239.5f, 640, 480};
    double s = double(w) / base.rw;
    IntrinsicsRectified out{float(base.rfx * s), float(base.rfy * s), float(base.rpx * s), float(base.rpy * s), w, h};
    // Crops about the centre as fitRaw does: 640 x 480 cut to 640 x 372 moves rpy from 319.5's
    // companion value 239.5 to 185.5.
    out.rpy -= float((base.rh * s - h) / 2.0);
    return out;
}

// T holds the shift with its sign reversed, the same convention as B for the right imager.
Vec3 colourImagerCentre(const CalibrationValues& cal) { return {-cal.T[0][0], -cal.T[0][1], -cal.T[0][2]}; }

// Uses the same calibration choice and fitting as the colour branch of renderImage, so the result
// is the pixel at which that image shows the point, if nothing nearer hides it.
std::array<double, 2> projectColour(const CalibrationValues& cal, const Vec3& point, uint32_t w, uint32_t h) {
    const Pinhole fitted = fitRaw(thirdFor(cal, w), w, h);
    IntrinsicsRaw camera{float(fitted.fx), float(fitted.fy), float(fitted.px), float(fitted.py), {}, w, h};
    std::memcpy(camera.k, fitted.k, sizeof camera.k);
    return projectRaw(point, colourImagerCentre(cal), cal.Rthird[0], camera);
}

Scene Scene::standard(uint32_t seed) {
    Scene s;
    s.seed = seed;
    // A plane holds the points whose dot product with the normal equals the offset. These two are
    // a wall at z = 2500 and a floor at y = 600, since y grows downwards in the image.
    s.planes = {{{0, 0, -1}, -2500, 150}, {{0, -1, 0}, -600, 110}};
    s.spheres = {{{-250, 100, 1200}, 200, 210}, {{300, -50, 1600}, 250, 180}};
    return s;
}

// Returns the distance along the ray to the nearest surface, or -1 for a miss, in which case the
// albedo is set to 0. The direction must have unit length, because the sphere equation leaves out
// its squared length. From the origin straight along z, the wall at 2500 gives -2500 / -1 = 2500.
double Scene::hit(const Vec3& o, const Vec3& d, uint8_t* albedo) const {
    double best = -1;
    uint8_t a = 0;
    for (auto& p : planes) {
        double den = dot(p.normal, d);
        // A ray parallel to the plane would divide by zero.
        if (std::fabs(den) < 1e-12) continue;
        double t = (p.offset - dot(p.normal, o)) / den;
        // The lower limit on t drops surfaces behind the origin or touching it. The comma keeps
        // both assignments under the condition, so distance and albedo stay a pair.
        if (t > 1e-6 && (best < 0 || t < best)) best = t, a = p.albedo;
    }
    for (auto& s : spheres) {
        Vec3 oc = sub(o, s.centre);
        double b = dot(oc, d), c = dot(oc, oc) - s.radius * s.radius;
        double disc = b * b - c;
        if (disc < 0) continue;
        double t = -b - std::sqrt(disc);
        if (t > 1e-6 && (best < 0 || t < best)) best = t, a = s.albedo;
    }
    if (albedo) *albedo = a;
    return best;
}

uint8_t Scene::shade(const Vec3& p, uint8_t albedo) const {
    // 6 mm speckle cells, so stereo matching has texture everywhere.
    int32_t ix = int32_t(std::floor(p.x / 6)), iy = int32_t(std::floor(p.y / 6)), iz = int32_t(std::floor(p.z / 6));
    uint32_t h = mix(uint32_t(ix) * 73856093u ^ uint32_t(iy) * 19349663u ^ uint32_t(iz) * 83492791u ^ seed);
    // The speckle adds -40 to 40, so albedo 150 gives values from 110 to 190.
    int v = int(albedo) + int(h % 81) - 40;
    return uint8_t(std::clamp(v, 0, 255));
}

std::array<uint8_t, 3> Scene::colour(const Vec3& p, uint8_t albedo) const {
    uint8_t l = shade(p, albedo);
    // A fixed tint per surface brightness keeps objects apart in colour.
    return {uint8_t(std::min(255, l * (albedo % 3 == 0 ? 5 : 4) / 4)), l,
            uint8_t(std::min(255, l * (albedo % 2 == 0 ? 5 : 3) / 4))};
}

// The hit distance runs along the slanted ray; multiplying by d.z turns it into depth along the
// optical axis, so a wall facing the camera has one depth over its whole area. A miss gives 0.
double groundTruthDepth(const Scene& scene, double x, double y, const IntrinsicsRectified& m) {
    Vec3 ray{(x - m.rpx) / m.rfx, (y - m.rpy) / m.rfy, 1.0};
    Vec3 d = unit(ray);
    double t = scene.hit({}, d);
    return t < 0 ? 0.0 : t * d.z;
}

// Moves the point into the imager's own frame, divides by depth, then applies the distortion that
// undistort removes. The depth is not tested, so callers must pass points in front of the imager.
std::array<double, 2> projectRaw(const Vec3& point, const Vec3& centre, const float R[9], const IntrinsicsRaw& c) {
    Vec3 rel = sub(point, centre);
    Vec3 raw{R[0] * rel.x + R[1] * rel.y + R[2] * rel.z, R[3] * rel.x + R[4] * rel.y + R[5] * rel.z,
             R[6] * rel.x + R[7] * rel.y + R[8] * rel.z};
    double x = raw.x / raw.z, y = raw.y / raw.z;
    double r2 = x * x + y * y;
    double rho = 1 + c.k[0] * r2 + c.k[1] * r2 * r2 + c.k[4] * r2 * r2 * r2;
    double xr = rho * x, yr = rho * y;
    return {c.fx * (xr + 2 * c.k[2] * xr * yr + c.k[3] * (r2 + 2 * xr * xr)) + c.px,
            c.fy * (yr + c.k[2] * (r2 + 2 * yr * yr) + 2 * c.k[3] * xr * yr) + c.py};
}

// Returns the picture rows only, without the trailer row, and an empty buffer when frameLayout
// rejects the mode. Pixels no branch writes stay zero. The rectified flag matters only for the
// left/right stream.
std::vector<uint8_t> renderImage(const Scene& scene, const CalibrationValues& cal, Stream stream,
                                 const VideoMode& mode, bool rectified) {
    FrameLayout l = frameLayout(stream, mode);
    std::vector<uint8_t> out(size_t(l.rowBytes) * l.imageRows);
    if (l.frameBytes == 0) return out;
    const uint32_t w = l.pixelWidth, h = l.imageRows;

    if (stream == Stream::Depth) {
        // Depth starts 6 pixels into the mode's picture and ends with it; the rest of the line is empty.
        const IntrinsicsRectified m = rectifiedModeFor(cal, w + 12, h + 12);
        // The inner minimum stops the unsigned subtraction from wrapping when a mode is under 6
        // pixels wide. With a mode 492 wide on a 628-pixel line, 486 columns are filled and 142
        // stay zero.
        const uint32_t pictureWidth = std::min(w, m.rw - std::min(m.rw, 6u));
        const uint32_t pictureRows = std::min(h, m.rh - std::min(m.rh, 6u));
        for (uint32_t v = 0; v < pictureRows; ++v)
            for (uint32_t u = 0; u < pictureWidth; ++u) {
                // The offset of 6 matches the 12 pixels added to the size above, so depth pixel
                // (0, 0) lies on rectified pixel (6, 6).
                double z = std::round(groundTruthDepth(scene, u + 6.0, v + 6.0, m));
                uint16_t value = uint16_t(std::clamp(z, 0.0, 65535.0));
                std::memcpy(&out[size_t(v) * l.rowBytes + 2 * u], &value, 2);
            }
        return out;
    }

    if (stream == Stream::LeftRight) {
        // Rectified: the mode's left and right pictures in the first columns of the line, the rest
        // empty. Otherwise both raw imagers.
        const IntrinsicsRectified m = rectifiedModeFor(cal, w, h);
        const uint32_t pictureWidth = rectified ? std::min(w, m.rw) : w;
        const uint32_t pictureRows = rectified ? std::min(h, m.rh) : h;
        Pinhole left = fitRaw(cal.intrinsicsLeft, w, h), right = fitRaw(cal.intrinsicsRight[0], w, h);
        Vec3 rightCentre{-cal.B[0], 0, 0};  // B is negative for a right imager to the right
        for (uint32_t v = 0; v < pictureRows; ++v)
            for (uint32_t u = 0; u < pictureWidth; ++u) {
                uint8_t a = 0;
                const Vec3 rect{(double(u) - m.rpx) / m.rfx, (double(v) - m.rpy) / m.rfy, 1.0};
                // In rectified mode both eyes use the same ray direction and differ only in
                // origin, so a point moves along its row by rfx * baseline / z. With rfx 600, a 70
                // mm baseline and z 1200, that is 35 pixels.
                Vec3 dl = unit(rectified ? rect : toRectified(cal.Rleft[0], undistort(left, u, v)));
                double tl = scene.hit({}, dl, &a);
                uint8_t sl = tl < 0 ? 0 : scene.shade(along({}, dl, tl), a);
                Vec3 dr = unit(rectified ? rect : toRectified(cal.Rright[0], undistort(right, u, v)));
                double tr = scene.hit(rightCentre, dr, &a);
                uint8_t sr = tr < 0 ? 0 : scene.shade(along(rightCentre, dr, tr), a);
                uint8_t* px = &out[size_t(v) * l.rowBytes + size_t(u) * bitsPerPixel(mode.format) / 8];
                switch (mode.format) {
                    case PixelFormat::Y8i: px[0] = sl, px[1] = sr; break;
                    case PixelFormat::Y12i: {
                        // The 12-bit pairs carry the right sample first.
                        uint16_t a12 = uint16_t(sr) << 4, b12 = uint16_t(sl) << 4;
                        // Samples 0xAB right and 0xCD left become 0xAB0 and 0xCD0, stored as the
                        // bytes B0, 0A, CD.
                        px[0] = uint8_t(a12), px[1] = uint8_t((a12 >> 8) | ((b12 & 0xF) << 4)), px[2] = uint8_t(b12 >> 4);
                        break;
                    }
                    default: {
                        // Only Y16i gets here, as frameLayout admits no other format for this
                        // stream. The left sample comes first, with its 8 bits in the high byte.
                        uint16_t a16 = uint16_t(sl) << 8, b16 = uint16_t(sr) << 8;
                        std::memcpy(px, &a16, 2), std::memcpy(px + 2, &b16, 2);
                    }
                }
            }
        return out;
    }

    // Colour.
    const IntrinsicsRaw& raw = thirdFor(cal, w);
    Pinhole cam = fitRaw(raw, w, h);
    const Vec3 centre = colourImagerCentre(cal);
    // The whole picture is kept as RGB first, because YUY2 averages neighbouring pixels while
    // RAW10 picks one channel per pixel.
    std::vector<std::array<uint8_t, 3>> rgb(size_t(w) * h);
    for (uint32_t v = 0; v < h; ++v)
        for (uint32_t u = 0; u < w; ++u) {
            uint8_t a = 0;
            Vec3 d = unit(toRectified(cal.Rthird[0], undistort(cam, u, v)));
            double t = scene.hit(centre, d, &a);
            rgb[size_t(v) * w + u] = t < 0 ? std::array<uint8_t, 3>{0, 0, 0} : scene.colour(along(centre, d, t), a);
        }
    if (mode.format == PixelFormat::YUY2) {
        // Integer BT.601 luma in the limited range: black gives 16 and white gives 56228 / 256 +
        // 16 = 235.
        auto y601 = [](const std::array<uint8_t, 3>& c) {
            return uint8_t(std::clamp((66 * c[0] + 129 * c[1] + 25 * c[2] + 128) / 256 + 16, 0, 255));
        };
        for (uint32_t v = 0; v < h; ++v)
            for (uint32_t u = 0; u < w; u += 2) {
                auto& c0 = rgb[size_t(v) * w + u];
                auto& c1 = rgb[size_t(v) * w + u + 1];
                // Each pair shares the chroma of its average colour. The weights in both chroma
                // sums add up to zero, so any grey gives 128.
                int r = (c0[0] + c1[0]) / 2, g = (c0[1] + c1[1]) / 2, b = (c0[2] + c1[2]) / 2;
                uint8_t* px = &out[size_t(v) * l.rowBytes + 2 * u];
                px[0] = y601(c0);
                px[1] = uint8_t(std::clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128, 0, 255));
                px[2] = y601(c1);
                px[3] = uint8_t(std::clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128, 0, 255));
            }
    } else {
        for (uint32_t v = 0; v < h; ++v)
            for (uint32_t u = 0; u < w; u += 4) {
                // Four bytes hold the upper 8 bits of four pixels, and the fifth gathers their low
                // 2 bits, the first pixel's at the top. The fifth must start at zero because it is
                // filled by OR.
                uint8_t* group = &out[size_t(v) * l.rowBytes + u / 4 * 5];
                group[4] = 0;
                for (uint32_t i = 0; i < 4; ++i) {
                    // Bayer, red top-left: R G / G B.
                    int channel = (v % 2 == 0) ? ((u + i) % 2 == 0 ? 0 : 1) : ((u + i) % 2 == 0 ? 1 : 2);
                    // An 8-bit sample of 200 becomes 800, so its upper byte is 200 again and its
                    // low bits are 0.
                    uint16_t ten = uint16_t(rgb[size_t(v) * w + u + i][channel]) << 2;
                    group[i] = uint8_t(ten >> 2);
                    group[4] |= uint8_t((ten & 3) << (6 - 2 * i));
                }
            }
    }
    return out;
}

}  // namespace simcam
