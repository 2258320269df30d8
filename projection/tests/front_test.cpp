// The front cameras' projection object: the record's header forms and size checks (at the end of
// guarded buffers), the derived values, the point operations against a double-precision
// reference of the record's camera model, the distortion fit against Eigen, the undistortion
// against OpenCV, the calibration queries and the refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <random>
#include <string>
#include <vector>

#include "FrontSupport.h"
#include "GuardedBuffer.h"
#include "ModuleTable.h"
#include "Projection.h"
#include "StereoSupport.h"

namespace {

using kzt::projection::Projection;
using projtest::FrontParams;
using projtest::LogRecorder;
using projtest::Record;
// The model given to the constructor decides how a record is read: the untagged form is taken for
// kM530 and refused for kMX820, and the two expect parameter sets of different sizes behind their
// headers.
constexpr int32_t kM530 = 0x20000E, kMX820 = 0x200010;

// Copies the record so that its last byte is the buffer's last byte; a read past the record then
// faults instead of going unnoticed. An empty record still gets a one-byte buffer, with data
// pointing at its end. A negative size means the real length. The buffer ends with this call,
// while the tests go on using the object, so SetProfile must keep no pointer into it.
kztStatus Offer(Projection& p, const std::vector<uint8_t>& bytes, int64_t size = -1) {
    zpk::test::GuardedBuffer buffer(std::max<size_t>(bytes.size(), 1));
    uint8_t* data = buffer.end() - bytes.size();
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    KZTSerializableService::ProfileInfo info{};
    info.dataSize = uint32_t(size < 0 ? int64_t(bytes.size()) : size);
    return p.SetProfile(&info, data);
}

// Whether the object mirrors: depth pixel u maps like the unmirrored width - 1 - u.
bool Mirrors(Projection& p, const FrontParams& params) {
    // The yardstick is a second object given the plain 476-byte record, which does not mirror. At
    // a depth width of 640, pixel 100 of a mirroring object has to land where pixel 539 lands
    // here.
    Projection plain(nullptr, kM530);
    EXPECT_EQ(Offer(plain, Record(params, false, false, {}, 0)), 0);
    const KZTPoint3DF32 in{100, 200, 1000}, flipped{float(params.depthWidth - 1) - 100, 200, 1000};
    KZTPoint3DF32 a{}, b{};
    p.ProjectDepthToCamera(1, &in, &a);
    plain.ProjectDepthToCamera(1, &flipped, &b);
    // The second condition rules out an empty match: an object without a record returns 0 and
    // writes nothing, so a.x would stay 0.
    return std::fabs(a.x - b.x) < 1e-3 && std::fabs(a.x) > 1;
}

// Each case is one record with its expected status, error line and mirroring. The parameter set of
// the M530 is 476 bytes and a header comes before it: 4 bytes for an orientation word, or the
// 8-byte tag plus its words, so version 2 makes 16 + 476 = 492 bytes and version 3 makes 20 + 476
// = 496.
TEST(FrontRecord, HeaderFormsAndSizes) {
    const FrontParams params;
    struct Case {
        const char* what;
        int32_t model;
        std::vector<uint8_t> bytes;
        kztStatus status;
        const char* log;  // "" for none
        int mirrored;     // -1: not asked
    } cases[] = {
        {"untagged 476", kM530, Record(params, false, false, {}, 0), 0, "", 0},
        {"untagged 480, orientation 0", kM530, Record(params, false, false, {0}, 4), 0, "", 1},
        {"untagged 480, orientation 1", kM530, Record(params, false, false, {1}, 4), 0, "", 0},
        {"untagged on an MX820", kMX820, Record(params, false, false, {}, 0), -503,
         "failed on m_DeviceModel == KZTCapture::DEVICE_MODEL_M530", -1},
        {"untagged 479", kM530, std::vector<uint8_t>(479, 1), -503, "", -1},
        {"tagged version 2", kM530, Record(params, false, true, {2, 0}, 16), 0, "", 1},
        {"tagged version 2, word 5", kM530, Record(params, false, true, {2, 5}, 16), 0, "", 0},
        {"tagged version 3, flag 1", kM530, Record(params, false, true, {3, 0, 1}, 20), 0, "", 1},
        {"tagged version 3, flag 2", kM530, Record(params, false, true, {3, 0, 2}, 20), 0, "", 0},
        {"tagged version 3 at 492 bytes", kM530, Record(params, false, true, {3, 0, 1}, 16), -2,
         "failed on pinfo->dataSize - headerSize == sizeof(ProjectionParamsM530)", -1},
        {"tagged version 7", kM530, Record(params, false, true, {7}, 16), -503, "", -1},
        // Version 0 and 1 read the set from byte 0 or 4: the tag becomes a size.
        {"tagged version 0", kM530, Record(params, false, true, {0}, 0), -101, "failed on sizes within 1 to 8192", -1},
        {"tagged version 1", kM530, [&] {
             // The record is grown to 480 bytes so that 480 - 4 = 476 passes the size check; the
             // refusal then comes from the image sizes and not from the length.
             auto r = Record(params, false, true, {1}, 0);
             r.resize(480);
             return r;
         }(), -101, "failed on sizes within 1 to 8192", -1},
        {"tagged, too short for its version", kM530, std::vector<uint8_t>{'V', 'e', 'R', 's', 'I', 'o', 'N', 0, 2, 0},
         -2, "failed on pinfo->dataSize >= 12", -1},
        {"MX820 tagged, version unread", kMX820, Record(params, true, true, {99, 0, 0, 1}, 24), 0, "", 1},
        {"MX820 tagged, flag 2", kMX820, Record(params, true, true, {0, 0, 0, 2}, 24), 0, "", 0},
        {"MX820 tagged, 491 bytes", kMX820, [&] {
             // One byte is dropped from an otherwise valid record, so the length check is the only
             // one that can refuse it.
             auto r = Record(params, true, true, {0, 0, 0, 0}, 24);
             r.pop_back();
             return r;
         }(), -2, "failed on pinfo->dataSize - headerSize == sizeof(ProjectionParamsM540)", -1},
        {"another model", 0x20000F, Record(params, false, true, {2, 0}, 16), -503, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder log;
        Projection p(nullptr, c.model);
        // Drops whatever construction logged, so that the lines counted below come from the record
        // alone.
        log.Clear();
        EXPECT_EQ(Offer(p, c.bytes), c.status);
        std::vector<projtest::LogLine> errors;
        for (const auto& l : log.Lines())
            if (l.level == 40000) errors.push_back(l);
        // A case with a text requires exactly one error line with that text; a case without one
        // requires that no error was logged, whatever its status.
        if (*c.log) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, c.log);
            EXPECT_EQ(errors[0].source, "projection_zelta");
            EXPECT_TRUE(errors[0].wide);
        } else {
            EXPECT_TRUE(errors.empty()) << errors[0].text;
        }
        if (c.mirrored >= 0) {
            // Mirroring is asked only of accepted records, since a refused one leaves this new
            // object with nothing to project with.
            EXPECT_EQ(Mirrors(p, params), c.mirrored == 1);
        }
    }
}

// Random bytes of each length go through both models, with and without the tag. The range runs
// past the longest accepted form, 496 bytes. The main check is that no read leaves the buffer; the
// status only has to be one of the four known ones, and the fixed seed makes a failure repeatable.
TEST(FrontRecord, EverySizeFrom0To600IsReadWithinItsBytes) {
    std::mt19937 rng(76);
    const FrontParams params;
    for (const int32_t model : {kM530, kMX820})
        for (int32_t size = 0; size <= 600; ++size) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            for (auto& b : bytes) b = uint8_t(rng());
            for (const bool tagged : {false, true}) {
                // The copy takes the seven letters and the closing zero, 8 bytes in all, hence the
                // size limit. Random data would hardly ever contain the tag, and the header
                // branches would go unvisited.
                if (tagged && size >= 8) std::memcpy(bytes.data(), "VeRsIoN", 8);
                Projection p(nullptr, model);
                const kztStatus s = Offer(p, bytes);
                EXPECT_TRUE(s == 0 || s == -2 || s == -101 || s == -503) << size << " " << s;
            }
        }
}

TEST(FrontRecord, BadValuesAreRefusedAndARefusalKeepsTheLastRecord) {
    LogRecorder log;
    Projection p(nullptr, kM530);
    FrontParams good;
    ASSERT_EQ(Offer(p, Record(good, false, false, {}, 0)), 0);
    // Both start zeroed, so bytes that the query does not write are equal and cannot upset the
    // memcmp below.
    KZTCalibration::StreamCalibration before{}, after{};
    KZTCalibration::StreamTransform trans{};
    ASSERT_EQ(p.QueryStreamProjectionParameters(2, &before, &trans), 0);
    // Each call works on a fresh copy of the good set, so a refused record differs from it only by
    // its own change and the changes do not add up.
    const auto bad = [&](auto change) {
        FrontParams b = good;
        change(b);
        return Record(b, false, false, {}, 0);
    };
    const std::vector<std::vector<uint8_t>> refused = {
        bad([](FrontParams& b) { b.depthWidth = 0; }),
        bad([](FrontParams& b) { b.colourHeight = 9000; }),
        bad([](FrontParams& b) { b.depthHeight = -480; }),
        bad([](FrontParams& b) { b.c[1] = std::numeric_limits<float>::quiet_NaN(); }),
        bad([](FrontParams& b) { b.c[17] = std::numeric_limits<float>::infinity(); }),
        bad([](FrontParams& b) { b.c[70] = std::numeric_limits<float>::infinity(); }),
        bad([](FrontParams& b) { b.c[98] = std::numeric_limits<float>::quiet_NaN(); }),
        // A zero focal length leaves the distortion fit nothing to solve.
        bad([](FrontParams& b) { b.c[1] = 0; b.c[16] = 0.03f; }),
    };
    for (const auto& r : refused) EXPECT_EQ(Offer(p, r), KZT_STATUS_HANDLE_INVALID);
    ASSERT_EQ(p.QueryStreamProjectionParameters(2, &after, &trans), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The status is the same for all these records, so only the log shows that the distortion fit
    // itself refused one, and not an earlier check of the values.
    bool fitLogged = false;
    for (const auto& l : log.Lines()) fitLogged = fitLogged || l.text == "depth distortion fit failed: record refused";
    EXPECT_TRUE(fitLogged);
    // The object must still project after the refusals, not merely report the old calibration.
    KZTPoint3DF32 in{320, 240, 1000}, out{};
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), 0);
    EXPECT_NEAR(out.z, 1000, 1e-3);
}

// The record's camera model in double, from its coefficients.
struct FrontReference {
    // A and b take a point from the depth camera's frame to the colour camera's. fx, cx, fy and cy
    // are the depth intrinsics in pixels; sx, ox, sy and oy place the colour projection in the
    // picture.
    FrontParams p;
    bool mirrored;
    Eigen::Matrix3d A;
    Eigen::Vector3d b;
    double fx, cx, fy, cy, sx, ox, sy, oy;

    FrontReference(const FrontParams& params, bool mirror) : p(params), mirrored(mirror) {
        for (int r = 0; r < 3; ++r) {
            // The coefficients from c[63] on are three rows of four, with the matrix in the first
            // three columns and the offset in the last: row 1 is c[67] to c[69] with b(1) = c[70].
            for (int k = 0; k < 3; ++k) A(r, k) = p.c[63 + 4 * r + k];
            b(r) = p.c[66 + 4 * r];
        }
        const double Wd = p.depthWidth, Hd = p.depthHeight, W = p.colourWidth, H = p.colourHeight;
        // The record holds normalised intrinsics over a range of -1 to 1, scaled here by half the
        // image size. With c[3] = 0 and a width of 640, cx is 320, the middle.
        fx = p.c[1] * 0.5 * Wd, cx = (p.c[3] + 1) * 0.5 * Wd, fy = p.c[5] * 0.5 * Hd, cy = (p.c[6] + 1) * 0.5 * Hd;
        sx = W / 2, ox = W / 2, sy = H / 2, oy = H / 2;
        // A 4:3 picture shows only the middle of a 16:9 frame, so the horizontal scale grows by
        // 4/3. For 640 x 480, sx = 320 * 4/3 = 426.67 and ox = 426.67 - 106.67 = 320.
        if (3 * p.colourWidth == 4 * p.colourHeight) sx = W / 2 * 4 / 3, ox = sx - W / 6;
        // The colour mirror reflects the continuous coordinate, x to W - x, whereas the depth
        // mirror in DepthPoint reflects pixel indices, i to width - 1 - i. Mixing the two up
        // shifts results by one pixel.
        if (mirrored) sx = -sx, ox = W - ox;
    }
    // Applies the lens polynomial in place. The coefficients come in the order k1, k2, p1, p2, k3,
    // so k[4] and not k[2] is the sixth-power term. Both results are computed before either is
    // stored, because yd still needs the old x.
    static void Brown(double& x, double& y, const float* k) {
        const double r2 = x * x + y * y, rho = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
        const double xd = x * rho + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
        const double yd = y * rho + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
        x = xd, y = yd;
    }
    // The steps must stay in this order: mirror the pixel index, normalise, apply the lens terms,
    // then scale by the depth. z is the distance along the axis, not along the ray, so it passes
    // through unchanged.
    Eigen::Vector3d DepthPoint(double i, double j, double z) const {  // depth-camera frame, y down
        if (mirrored) i = p.depthWidth - 1 - i;
        double x = (i - cx) / fx, y = (j - cy) / fy;
        Brown(x, y, p.c + 15);
        return {x * z, y * z, z};
    }
    // Expects the y-down point from DepthPoint; a camera-space point of the object has y up and
    // must be negated first. No lens term is applied on the colour side, and q.z must not be 0.
    Eigen::Vector2d Colour(const Eigen::Vector3d& P) const {
        const Eigen::Vector3d q = A * P + b;
        return {sx * q.x() / q.z() + ox, sy * q.y() / q.z() + oy};
    }
};

class FrontPoints : public ::testing::TestWithParam<std::tuple<bool, bool>> {};
// Runs both models with and without mirroring. The generator turns each pair into a test name such
// as MX820Mirrored, which must be unique and alphanumeric for gtest.
INSTANTIATE_TEST_SUITE_P(, FrontPoints, ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
    return std::string(std::get<0>(info.param) ? "MX820" : "M530") + (std::get<1>(info.param) ? "Mirrored" : "");
});

TEST_P(FrontPoints, OperationsMatchTheRecordsCameraModel) {
    const auto [mx820, mirrored] = GetParam();
    FrontParams params;
    if (mx820) params.colourWidth = 1920, params.colourHeight = 1080;
    const FrontReference ref(params, mirrored);
    Projection p(nullptr, mx820 ? kMX820 : kM530);
    // The two headers state mirroring in opposite ways: in the MX820's fourth word 1 means
    // mirrored, while in the M530's single orientation word 0 does.
    ASSERT_EQ(Offer(p, mx820 ? Record(params, true, true, {0, 0, 0, mirrored ? 1 : 0}, 24)
                             : Record(params, false, false, {mirrored ? 0 : 1}, 4)),
              0);
    std::vector<KZTPoint3DF32> in;
    // A grid of 17 rows by 18 columns, 306 points. The depth grows with both coordinates, from 400
    // to 1493, so a result computed with a neighbour's depth would show.
    for (float j = 0; j < 480; j += 29) for (float i = 0; i < 640; i += 37) in.push_back({i, j, 400 + i + j});
    const int32_t n = int32_t(in.size());
    std::vector<KZTPoint3DF32> camera(n), back3(n);
    std::vector<KZTPointF32> colour(n), depth(n), colour2(n);
    ASSERT_EQ(p.ProjectDepthToCamera(n, in.data(), camera.data()), 0);
    // The status is kept rather than asserted at once, because the expected value depends on
    // whether the reference puts a point outside the picture.
    const kztStatus mapped = p.MapDepthToColor(n, in.data(), colour.data());
    p.ProjectCameraToDepth(n, camera.data(), depth.data());
    p.ProjectCameraToColor(n, camera.data(), colour2.data());
    bool anyOut = false;
    for (int32_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        const Eigen::Vector3d P = ref.DepthPoint(in[k].x, in[k].y, in[k].z);
        // The tolerance is 0.001 plus a hundred-thousandth of the distance, about 0.011 at 1000,
        // to leave room for single precision.
        ASSERT_NEAR(camera[k].x, P.x(), 1e-3 * P.norm() * 1e-2 + 1e-3);
        ASSERT_NEAR(camera[k].y, -P.y(), 1e-3 * P.norm() * 1e-2 + 1e-3);
        ASSERT_NEAR(camera[k].z, P.z(), 1e-3);
        // Back to the depth image through the fitted forward distortion: within its residual.
        ASSERT_NEAR(depth[k].x, in[k].x, 0.2);
        ASSERT_NEAR(depth[k].y, in[k].y, 0.2);
        const Eigen::Vector2d c = ref.Colour(P);
        // Compared for points outside the picture too: ProjectCameraToColor writes the real
        // coordinate there, whereas MapDepthToColor replaces it by the -1 marker checked below.
        ASSERT_NEAR(colour2[k].x, c.x(), 5e-3);
        ASSERT_NEAR(colour2[k].y, c.y(), 5e-3);
        const bool out = c.x() < 0 || c.x() > params.colourWidth - 1 || c.y() < 0 || c.y() > params.colourHeight - 1;
        anyOut = anyOut || out;
        if (out) {
            EXPECT_EQ(colour[k].x, -1.0f);
        } else {
            ASSERT_NEAR(colour[k].x, c.x(), 5e-3);
            ASSERT_NEAR(colour[k].y, c.y(), 5e-3);
        }
    }
    // One point outside is enough to turn the status into 105, but the other points are still
    // written, so 105 does not mean that the output is useless.
    EXPECT_EQ(mapped, anyOut ? 105 : 0);
    // Colour pixels back to camera space (the 2 x 2 solve) and forth again.
    std::vector<KZTPoint3DF32> pixels;
    for (float y = 5; y < params.colourHeight; y += 71)
        for (float x = 5; x < params.colourWidth; x += 83) pixels.push_back({x, y, 900 + x / 2});
    std::vector<KZTPoint3DF32> points(pixels.size());
    std::vector<KZTPointF32> again(pixels.size());
    ASSERT_EQ(p.ProjectColorToCamera(int32_t(pixels.size()), pixels.data(), points.data()), 0);
    p.ProjectCameraToColor(int32_t(pixels.size()), points.data(), again.data());
    for (size_t k = 0; k < pixels.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(points[k].z, pixels[k].z);
        ASSERT_NEAR(again[k].x, pixels[k].x, 2e-2);
        ASSERT_NEAR(again[k].y, pixels[k].y, 2e-2);
        // The same solve by Eigen.
        const double W = params.colourWidth, H = params.colourHeight;
        // Undoes the placement of the picture, and the mirror has to go first. For a 4:3 picture u
        // = 0 becomes 0.125 and u = 1 becomes 0.875. nn and m then run from -1 to 1 over the full
        // frame.
        double u = pixels[k].x / W, v = pixels[k].y / H;
        if (mirrored) u = 1 - u;
        if (3 * params.colourWidth == 4 * params.colourHeight) u = (u + 1.0 / 6) * 0.75;
        const double nn = (u - 0.5) * 2, m = (v - 0.5) * 2, z = pixels[k].z;
        Eigen::Matrix2d M;
        // With z known, nn = (row 0 of A * P + b0) / (row 2 of A * P + b2) becomes linear in X and
        // Y once multiplied out; m gives the second equation with row 1. The terms in X and Y form
        // M and all the rest goes to the right-hand side.
        M << ref.A(2, 0) * nn - ref.A(0, 0), ref.A(2, 1) * nn - ref.A(0, 1), ref.A(2, 0) * m - ref.A(1, 0),
            ref.A(2, 1) * m - ref.A(1, 1);
        const Eigen::Vector2d rhs((ref.A(0, 2) - ref.A(2, 2) * nn) * z + ref.b(0) - ref.b(2) * nn,
                                  (ref.A(1, 2) - ref.A(2, 2) * m) * z + ref.b(1) - ref.b(2) * m);
        const Eigen::Vector2d XY = M.partialPivLu().solve(rhs);
        // The allowed error grows with depth: 0.02 at z = 1000. The solve works with y down, hence
        // the sign on the next line.
        ASSERT_NEAR(points[k].x, XY.x(), 2e-3 * z / 100);
        ASSERT_NEAR(points[k].y, -XY.y(), 2e-3 * z / 100);
    }
}

TEST(FrontValues, DerivedTransformsOfThePart) {
    FrontParams params;
    for (int i = 15; i < 20; ++i) params.c[i] = 0;  // no lens: pixels show the transforms directly
    struct Case {
        int32_t w, h;
        bool mirrored;
        double sx, ox;
    } cases[] = {{640, 480, false, 426.6667, 320}, {640, 480, true, -426.6667, 320}, {1920, 1080, false, 960, 960}};
    for (const Case& c : cases) {
        params.colourWidth = c.w, params.colourHeight = c.h;
        Projection p(nullptr, kM530);
        ASSERT_EQ(Offer(p, Record(params, false, false, {c.mirrored ? 0 : 1}, 4)), 0);
        const FrontReference ref(params, c.mirrored);
        // Depth-camera points whose colour projection has x/z = 0 and x/z = 1.
        const Eigen::Matrix3d Ainv = ref.A.inverse();
        // Ratio 0 shows the offset alone and ratio 1 adds the scale. For the unmirrored 640 x 480
        // case the pixels are 320 and 746.67; the second lies outside the picture and still has to
        // come back unclipped.
        for (const double nx : {0.0, 1.0}) {
            // Runs the colour transform backwards from a point at colour depth 2000, so that x/z
            // equals nx by construction.
            const Eigen::Vector3d P = Ainv * (Eigen::Vector3d(nx * 2000, 0, 2000) - ref.b);
            const KZTPoint3DF32 camera{float(P.x()), float(-P.y()), float(P.z())};
            KZTPointF32 pixel{};
            p.ProjectCameraToColor(1, &camera, &pixel);
            EXPECT_NEAR(pixel.x, c.ox + nx * c.sx, 2e-2) << c.w << " " << c.mirrored << " " << nx;
        }
        // The depth intrinsics: the optical axis lands on cx.
        const KZTPoint3DF32 axis{0, 0, 1000};
        KZTPointF32 pixel{};
        p.ProjectCameraToDepth(1, &axis, &pixel);
        const double cx = (params.c[3] + 1) * 0.5 * 640;
        // Depth mirroring works on indices 0 to 639, so cx moves to 639 - cx and not to 640 - cx.
        EXPECT_NEAR(pixel.x, c.mirrored ? 639 - cx : cx, 1e-3);
    }
    // Column 0 and column 640 of a 640 x 480 image sit at u = 0.125 and 0.875 of the 16:9 frame:
    // camera points of equal x/z magnitude apart from the axis... checked through the round trip.
    params.colourWidth = 640, params.colourHeight = 480;
    Projection p(nullptr, kM530);
    ASSERT_EQ(Offer(p, Record(params, false, false, {}, 0)), 0);
    const KZTPoint3DF32 edges[2] = {{0, 240, 1500}, {640, 240, 1500}};
    KZTPoint3DF32 points[2];
    ASSERT_EQ(p.ProjectColorToCamera(2, edges, points), 0);
    KZTPointF32 back[2];
    EXPECT_EQ(p.ProjectCameraToColor(2, points, back), 105);  // 640 is outside the half-open bound
    EXPECT_NEAR(back[0].x, 0, 1e-2);
    // The coordinate is still written although the status says that a point lies outside.
    EXPECT_NEAR(back[1].x, 640, 1e-2);
}

TEST(FrontValues, PointsWithoutAPlaceInThePictureGetTheMarker) {
    Projection p(nullptr, kM530);
    ASSERT_EQ(Offer(p, Record(FrontParams{}, false, false, {}, 0)), 0);
    projtest::ExpectTheMarkerForPointsWithoutAPlace(p, {100, 100, 1000}, {0, 0, 1000});
}

TEST(FrontValues, EdgesBeforeAndAfterARecord) {
    Projection p(nullptr, kM530);
    // The 7s are sentinels: finding them again below proves that a call wrote nothing.
    KZTPoint3DF32 in{320, 240, 1000}, out{7, 7, 7};
    KZTPointF32 q{7, 7};
    // Not ready: the checks first, then 0 with nothing written.
    EXPECT_EQ(p.ProjectDepthToCamera(-1, &in, &out), -2);
    EXPECT_EQ(p.MapDepthToColor(1, nullptr, &q), -101);
    EXPECT_EQ(p.ProjectCameraToColor(1, &in, nullptr), -101);
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), 0);
    EXPECT_EQ(p.MapDepthToColor(1, &in, &q), 0);
    EXPECT_EQ(out.x, 7.0f);
    EXPECT_EQ(q.x, 7.0f);
    FrontParams params;
    // With b = (0, 0, 1) the origin projects to x/z = 0 and y/z = 0, the middle of the picture, so
    // mapping depth 0 divides by 1 and can return 0.
    params.c[66] = 0, params.c[70] = 0, params.c[74] = 1;  // the origin in front of the colour camera
    ASSERT_EQ(Offer(p, Record(params, false, false, {}, 0)), 0);
    const KZTPoint3DF32 zero{320, 240, 0};
    EXPECT_EQ(p.ProjectDepthToCamera(1, &zero, &out), 0);
    EXPECT_EQ(out.z, 0.0f);
    EXPECT_EQ(std::fabs(out.x), 0.0f);
    // Depth 0 maps to where the colour projection puts the depth camera's origin.
    EXPECT_EQ(p.MapDepthToColor(1, &zero, &q), 0);
    const FrontReference ref(params, false);
    const Eigen::Vector2d origin = ref.Colour(Eigen::Vector3d::Zero());
    EXPECT_NEAR(q.x, origin.x(), 1e-3);
    const KZTPoint3DF32 flat{0, 0, 0};
    KZTPointF32 pixel{};
    // A camera point with z = 0 would divide by zero; the result is pixel 0 with status 0.
    EXPECT_EQ(p.ProjectCameraToDepth(1, &flat, &pixel), 0);
    EXPECT_EQ(pixel.x, 0.0f);
    EXPECT_EQ(p.ProjectDepthToCamera(0, &in, &out), 0);
    // A degenerate colour matrix has no solution for any pixel.
    FrontParams flatMatrix;
    // These are the first two columns of the 3 x 3 matrix. The entries of the 2 x 2 system are
    // built from them alone, so for each pixel it becomes all zeros.
    for (int i : {63, 64, 67, 68, 71, 72}) flatMatrix.c[i] = 0;
    Projection d(nullptr, kM530);
    ASSERT_EQ(Offer(d, Record(flatMatrix, false, false, {}, 0)), 0);
    const KZTPoint3DF32 pix{100, 100, 1000};
    EXPECT_EQ(d.ProjectColorToCamera(1, &pix, &out), 105);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
}

// The rows of the front projection's fit solved by Eigen.
TEST(FrontFit, DistortionFitEqualsAnEigenSolveAndIsReused) {
    const FrontParams params;
    const ZpkProjIntrinsics n{params.c[1], params.c[3], params.c[5], params.c[6]};
    const ZpkProjDistortion u{params.c[15], params.c[16], params.c[17], params.c[18], params.c[19]};
    ZpkProjDistortion d{};
    ASSERT_EQ(Projection::InvertDistortion(n, u, d), 0);
    std::vector<float> g;
    // The running float sum matters, since rounding decides which nodes near 0.6 count as inner.
    // The 512 rows asserted below need 400 - 144 = 256 points, so twelve values per axis are
    // inner, although -0.5 to 0.5 are only eleven.
    for (float v = -1.0f; v < 1.0f; v += 0.1f) g.push_back(v);
    ASSERT_EQ(g.size(), 20u);
    Eigen::MatrixXd A(512, 5);
    Eigen::VectorXd b(512);
    int row = 0;
    for (float gy : g)
        for (float gx : g) {
            if (gx > -0.6 && gx < 0.6 && gy > -0.6 && gy < 0.6) continue;
            // The differences and reciprocals are formed in float and widened only afterwards;
            // computing them in double would move the reference slightly.
            const double px = double(gx - n.cx) * double(1.0f / n.fx), py = double(gy - n.cy) * double(1.0f / n.fy);
            double qx = px, qy = py;
            // q is the ray after the record's undistortion. The fit looks for the coefficients
            // that lead from q back to p, so the right-hand sides are p - q.
            FrontReference::Brown(qx, qy, params.c + 15);
            const double s = qx * qx + qy * qy;
            // The lens model is linear in its coefficients, so each point gives one row for x and
            // one for y, with the columns in the order k1, k2, p1, p2, k3.
            A.row(row) << qx * s, qx * s * s, 2 * qx * qy, s + 2 * qx * qx, qx * s * s * s;
            b(row++) = px - qx;
            A.row(row) << qy * s, qy * s * s, s + 2 * qy * qy, 2 * qx * qy, qy * s * s * s;
            b(row++) = py - qy;
        }
    ASSERT_EQ(row, 512);
    const Eigen::VectorXd want = A.householderQr().solve(b);
    const float got[5] = {d.k1, d.k2, d.p1, d.p2, d.k3};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], want(k), 1e-6 * (1 + std::fabs(want(k)))) << k;
    // Zero undistortion fits to zero.
    ASSERT_EQ(Projection::InvertDistortion(n, {}, d), 0);
    EXPECT_EQ(d.k1, 0.0f);
    // A second record with the same undistortion keeps the fit; another size rebuilds the rest.
    Projection p(nullptr, kM530);
    ASSERT_EQ(Offer(p, Record(params, false, false, {}, 0)), 0);
    FrontParams other = params;
    other.depthWidth = 320, other.depthHeight = 240;
    ASSERT_EQ(Offer(p, Record(other, false, false, {}, 0)), 0);
    // Two records were accepted but only one fit was run: the fit works on normalised intrinsics,
    // which a new depth size leaves alone.
    EXPECT_EQ(p.DistortionFits(), 1);
    KZTCalibration::StreamCalibration calib{};
    KZTCalibration::StreamTransform trans{};
    ASSERT_EQ(p.QueryStreamProjectionParameters(2, &calib, &trans), 0);
    // The focal length in pixels follows the new width of 320, so reusing the fit must not keep
    // the old pixel values.
    EXPECT_FLOAT_EQ(calib.focalLength[0], 320 * params.c[1] * 0.5f);
}

TEST(FrontFit, UndistortionIsOpenCvsLensModelWithAnIdentityMatrix) {
    FrontParams params;
    Projection p(nullptr, kM530);
    ASSERT_EQ(Offer(p, Record(params, false, false, {}, 0)), 0);
    const FrontReference ref(params, false);
    std::vector<KZTPoint3DF32> in;
    std::vector<cv::Point3d> plane;
    for (float j = 0; j < 480; j += 40)
        for (float i = 0; i < 640; i += 50) {
            // At depth 1 the camera point is the ray itself, which can be compared with OpenCV's
            // output without scaling.
            in.push_back({i, j, 1});
            plane.push_back({(i - ref.cx) / ref.fx, (j - ref.cy) / ref.fy, 1});
        }
    std::vector<KZTPoint3DF32> out(in.size());
    ASSERT_EQ(p.ProjectDepthToCamera(int32_t(in.size()), in.data(), out.data()), 0);
    std::vector<cv::Point2d> rays;
    // With no rotation or translation and an identity matrix, projectPoints returns just the
    // distorted coordinates. OpenCV takes the coefficients as k1, k2, p1, p2, k3, the order of
    // c[15] to c[19].
    cv::projectPoints(plane, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(),
                      std::vector<double>(params.c + 15, params.c + 20), rays);
    for (size_t k = 0; k < in.size(); ++k) {
        ASSERT_NEAR(out[k].x, rays[k].x, 2e-6) << k;
        ASSERT_NEAR(-out[k].y, rays[k].y, 2e-6) << k;
    }
}

TEST(FrontCalibration, QueriesByStreamType) {
    LogRecorder log;
    FrontParams params;
    Projection p(nullptr, kMX820);
    log.Clear();
    KZTCalibration::StreamCalibration calib{}, ir{};
    KZTCalibration::StreamTransform trans{};
    // The unrectified option is refused before anything else.
    EXPECT_EQ(p.QueryStreamProjectionParametersEx(1, 0x10000, nullptr, nullptr), -1);
    EXPECT_EQ(log.Only("QueryStreamProjectionParametersEx: stream should return rectified calibration only, use "
                       "<STREAM_OPTION_ANY> flag instead")
                  .level,
              40000);
    // The object has no record yet, so the null checks must not depend on one.
    EXPECT_EQ(p.QueryStreamProjectionParameters(1, nullptr, &trans), -101);
    log.Only("failed on calibration");
    EXPECT_EQ(p.QueryStreamProjectionParameters(1, &calib, nullptr), -101);
    log.Only("failed on transformation");
    params.colourWidth = 1920, params.colourHeight = 1080;
    ASSERT_EQ(Offer(p, Record(params, true, true, {0, 0, 0, 1}, 24)), 0);
    ASSERT_EQ(p.QueryStreamProjectionParameters(1, &calib, &trans), 0);
    EXPECT_FLOAT_EQ(calib.focalLength[0], 1920 * params.c[75] * 0.5f);  // no mirror, no placement
    EXPECT_FLOAT_EQ(calib.principalPoint[1], (params.c[80] + 1) * 1080 * 0.5f);
    EXPECT_EQ(calib.radialDistortion[2], params.c[100]);
    EXPECT_EQ(calib.tangentialDistortion[0], params.c[98]);
    EXPECT_EQ(calib.model, kMX820);
    EXPECT_EQ(trans.translation[0], params.c[93]);
    EXPECT_EQ(trans.rotation[2], params.c[86]);
    ASSERT_EQ(p.QueryStreamProjectionParameters(2, &calib, &trans), 0);
    ASSERT_EQ(p.QueryStreamProjectionParameters(4, &ir, &trans), 0);
    // Depth and infrared must agree byte for byte. calib still held the colour answer before its
    // depth query, so that query has to replace all values that differ.
    EXPECT_EQ(std::memcmp(&calib, &ir, sizeof calib), 0);
    // trans now holds the answer for type 4: the depth camera is the origin of the coordinate
    // system, so its rotation is the identity and its translation is zero.
    EXPECT_EQ(trans.rotation[4], 1.0f);
    EXPECT_EQ(trans.translation[0], 0.0f);
    EXPECT_NE(calib.radialDistortion[0], 0.0f);  // the fitted forward distortion
    EXPECT_EQ(p.QueryStreamProjectionParameters(8, &calib, &trans), -2);
}

TEST(FrontModule, TableEntriesMakeFrontObjects) {
    // Walks the linked list from the first table entry and tries only the two front camera
    // entries. Each must create an object that accepts the record form of its own model: tagged
    // for M540, untagged for ZLXC.
    for (const auto* e = &KZTDLLExportTable[0].entry; e; e = e->next) {
        if (e->desc.iuid != KZTFourCC("M540") && e->desc.iuid != KZTFourCC("ZLXC")) continue;
        KZTBase* made = nullptr;
        ASSERT_EQ(e->createInstance(nullptr, nullptr, nullptr, e, 0, &made), 0);
        auto* serializable = static_cast<KZTSerializableService*>(made->QueryInstance(KZTSerializableService::CUID));
        ASSERT_NE(serializable, nullptr);
        const bool mx820 = e->desc.iuid == KZTFourCC("M540");
        const std::vector<uint8_t> record = mx820 ? Record(FrontParams(), true, true, {0, 0, 0, 0}, 24)
                                                  : Record(FrontParams(), false, false, {}, 0);
        KZTSerializableService::ProfileInfo info{};
        info.dataSize = uint32_t(record.size());
        EXPECT_EQ(serializable->SetProfile(&info, const_cast<uint8_t*>(record.data())), 0);
        // Only loading a record is supported; asking for one back is refused with -1, also after a
        // successful load.
        EXPECT_EQ(serializable->QueryProfile(&info, nullptr), -1);
        // Ends the use of the object through the pointer that createInstance gave; serializable
        // must not be used after this.
        made->Release();
    }
}

}  // namespace
