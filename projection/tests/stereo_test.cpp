// HX7Projection's point operations against a double-precision reference of the camera model
// (Eigen), for rectified and raw colour, mirrored or not, in both rear coordinate systems; the two
// fits against Eigen solves of the same rows; when the distortion fit runs; and the failures that
// Initialize reports.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HX7Projection.h"
#include "StereoSupport.h"
#include "core/Testing.h"
#include "kzt/KZTSession.h"

namespace {

using kzt::projection::HX7Projection;
using projtest::LogRecorder;
using projtest::Rig;
using Eigen::Matrix3d;
using Eigen::Vector3d;

// Only the coordinate system of a session is asked.
class SystemSession final : public KZTSession {
public:
    // The tests pass 0x101 for the default system and 0x200 or 0x201 for the OpenCV one.
    explicit SystemSession(CoordinateSystem cs) : m_cs(cs) {}
    void* QueryInstance(uint32_t) override { return nullptr; }
    void Release() override {}
    ImplVersion QueryVersion() override { return {}; }
    kztStatus QueryImpl(const ImplDesc*, int32_t, ImplDesc*) override { return -1; }
    kztStatus CreateImpl(const ImplDesc*, uint32_t, uint32_t, void**) override { return -1; }
    kztStatus QueryModuleDesc(void*, ImplDesc*) override { return -1; }
    KZTImage* CreateImage(KZTImage::ImageInfo*, KZTImage::ImageData*) override { return nullptr; }
    KZTAudio* CreateAudio(KZTAudio::AudioInfo*, KZTAudio::AudioData*) override { return nullptr; }
    kztStatus LoadImplFromFile(const char16_t*) override { return -1; }
    kztStatus UnloadImplFromFile(const char16_t*) override { return -1; }
    kztStatus SetCoordinateSystem(CoordinateSystem cs) override { return m_cs = cs, 0; }
    CoordinateSystem QueryCoordinateSystem() override { return m_cs; }

private:
    CoordinateSystem m_cs;
};

// Applies the lens model in place to a normalised point. Both results are computed from the
// incoming x and y before either is overwritten, and the third radial coefficient sits last, at
// k[4]. With only k1 = 0.1 set, (1, 0) has r2 = 1 and a radial factor of 1.1, and becomes (1.1,
// 0).
void Distort(double& x, double& y, const double k[5]) {  // k1, k2, p1, p2, k3
    const double r2 = x * x + y * y;
    const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    x = xd, y = yd;
}

// The camera model in double, from the rig's values as they stand.
struct Reference {
    // A copy, so the reference does not depend on the caller's rig. Its depth, rect and colour
    // arrays start with the two focal lengths followed by the principal point; in colour the five
    // distortion coefficients follow from index 4.
    Rig rig;
    bool rectified, mirrored, opencv;
    Matrix3d R;
    Vector3d t;
    double k[5];

    Reference(const Rig& r, bool rect, bool mirror, bool cv) : rig(r), rectified(rect), mirrored(mirror), opencv(cv) {
        for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = rig.r[i];
        t = Vector3d(rig.t[0], rig.t[1], rig.t[2]);
        for (int i = 0; i < 5; ++i) k[i] = rig.colour[4 + i];
    }
    // Negating y is its own inverse, so the same function leads into and out of the default
    // system. The model itself is computed in the OpenCV orientation throughout.
    Vector3d Flip(Vector3d p) const { return opencv ? p : Vector3d(p.x(), -p.y(), p.z()); }
    // Mirroring is undone on the pixel before the pinhole formula: in an image 640 wide, u = 0
    // stands for column 639. A depth of 0 gives the origin whatever the pixel.
    Vector3d DepthToCamera(double u, double v, double d) const {
        if (mirrored) u = rig.depthWidth - 1 - u;
        return Flip({(u - rig.depth[2]) / rig.depth[0] * d, (v - rig.depth[3]) / rig.depth[1] * d, d});
    }
    // The reverse of DepthToCamera, with the steps in opposite order: flip, project, then mirror
    // the resulting column. It needs a non-zero z.
    Eigen::Vector2d CameraToDepth(const Vector3d& p) const {
        const Vector3d c = Flip(p);
        double x = rig.depth[0] * c.x() / c.z() + rig.depth[2];
        if (mirrored) x = rig.depthWidth - 1 - x;
        return {x, rig.depth[1] * c.y() / c.z() + rig.depth[3]};
    }
    // Rectified colour only shifts the point by t and projects it. Raw colour also rotates it, and
    // distorts the normalised point before the focal lengths are applied. In both cases the mirror
    // acts last, on the finished pixel.
    Eigen::Vector2d CameraToColor(const Vector3d& p) const {
        const Vector3d c = Flip(p);
        double x, y;
        if (rectified) {
            const Vector3d q = c + t;
            x = rig.rect[0] * q.x() / q.z() + rig.rect[2];
            y = rig.rect[1] * q.y() / q.z() + rig.rect[3];
        } else {
            const Vector3d q = R * c + t;
            double xn = q.x() / q.z(), yn = q.y() / q.z();
            Distort(xn, yn, k);
            x = rig.colour[0] * xn + rig.colour[2];
            y = rig.colour[1] * yn + rig.colour[3];
        }
        if (mirrored) x = rig.colourWidth - 1 - x;
        return {x, y};
    }
    // The exact undistortion (iterated) of a colour pixel, its ray scaled to colour depth z.
    Vector3d ColorToCamera(double i, double j, double z) const {
        // The mirror was the last step of the forward mapping, so it is the first to be undone,
        // before either branch uses the column.
        if (mirrored) i = rig.colourWidth - 1 - i;
        if (rectified)
            return Flip(Vector3d((i - rig.rect[2]) / rig.rect[0] * z, (j - rig.rect[3]) / rig.rect[1] * z, z) - t);
        const double xd = (i - rig.colour[2]) / rig.colour[0], yd = (j - rig.colour[3]) / rig.colour[1];
        double x = xd, y = yd;
        // Fixed-point iteration: the current guess is distorted, and the amount by which it misses
        // the observed point is added to it. With only k1 = 0.1 and an observed (1.1, 0), the
        // guess goes from 1.1 to 0.9669 and then to about 1.0096, closing in on 1.
        for (int n = 0; n < 200; ++n) {
            double dx = x, dy = y;
            Distort(dx, dy, k);
            x += xd - dx, y += yd - dy;
        }
        // A true inverse is used instead of the transpose, so the result holds even if the rig's
        // rounded values are not exactly a rotation.
        return Flip(R.inverse() * (Vector3d(x * z, y * z, z) - t));
    }
};

struct Mode {
    bool rectified, mirrored, opencv;
};

class StereoPoints : public ::testing::TestWithParam<Mode> {};

// Covers the eight combinations of the three switches. The names built below must be distinct and
// purely alphanumeric for the test framework; {false, true, true}, for instance, becomes
// RawMirroredOpenCv.
INSTANTIATE_TEST_SUITE_P(, StereoPoints,
                         ::testing::Values(Mode{false, false, false}, Mode{false, false, true}, Mode{false, true, false},
                                           Mode{false, true, true}, Mode{true, false, false}, Mode{true, false, true},
                                           Mode{true, true, false}, Mode{true, true, true}),
                         [](const auto& info) {
                             return std::string(info.param.rectified ? "Rectified" : "Raw") +
                                    (info.param.mirrored ? "Mirrored" : "") +
                                    (info.param.opencv ? "OpenCv" : "Default");
                         });

// One grid of depth pixels goes to camera space, and those points go on to the depth image and the
// colour image; the direct depth-to-colour mapping gets the same grid. Each result is held against
// the double-precision model, and the returned statuses against whether points left the image.
// Colour pixels are then taken back to camera space separately.
TEST_P(StereoPoints, EveryOperationMatchesTheReference) {
    const Mode m = GetParam();
    const Rig rig = projtest::FactoryRig();
    const Reference ref(rig, m.rectified, m.mirrored, m.opencv);
    SystemSession session(m.opencv ? 0x201 : 0x101);
    HX7Projection p(&session, false);
    ASSERT_EQ(projtest::Load(p, projtest::MakeBlob(rig, m.rectified, m.mirrored).bytes), KZT_STATUS_NO_ERROR);

    std::vector<KZTPoint3DF32> uvz;
    // 21 by 21 points with fractional steps, so many pixels are not whole numbers. The zero-depth
    // point added afterwards brings n to 442 and stays last, which the later code relies on.
    for (float v = 0; v < 480; v += 23.5f)
        for (float u = 0; u < 640; u += 31.25f) uvz.push_back({u, v, 450 + 3 * u + 2 * v});
    uvz.push_back({320, 240, 0});
    const int32_t n = int32_t(uvz.size());
    std::vector<KZTPoint3DF32> camera(n);
    std::vector<KZTPointF32> back(n), colour(n), mapped(n);
    ASSERT_EQ(p.ProjectDepthToCamera(n, uvz.data(), camera.data()), 0);
    // The count n - 1 leaves out the zero-depth point, which sits at the camera origin and has no
    // pixel to return to.
    const kztStatus toDepth = p.ProjectCameraToDepth(n - 1, camera.data(), back.data());
    bool backOutside = false;
    // The expected status is derived from the returned coordinates, not the input pixels. The grid
    // starts exactly on the border at u = 0, and a rounding error such as -0.00001 is enough to
    // count as outside.
    for (int32_t k = 0; k + 1 < n; ++k)
        backOutside = backOutside || back[k].x < 0 || back[k].x >= 640 || back[k].y < 0 || back[k].y >= 480;
    EXPECT_EQ(toDepth, backOutside ? 105 : 0);
    const kztStatus toColour = p.ProjectCameraToColor(n - 1, camera.data(), colour.data());
    const kztStatus mapStatus = p.MapDepthToColor(n, uvz.data(), mapped.data());
    bool outside = false;
    for (int32_t k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        const Vector3d want = ref.DepthToCamera(uvz[k].x, uvz[k].y, uvz[k].z);
        // An absolute part plus one that grows with distance, as single-precision error does: at a
        // distance of 2000 it is 0.001 + 0.004 = 0.005.
        const double tol3 = 1e-3 + 2e-6 * want.norm();
        ASSERT_NEAR(camera[k].x, want.x(), tol3);
        ASSERT_NEAR(camera[k].y, want.y(), tol3);
        ASSERT_NEAR(camera[k].z, want.z(), tol3);
        if (uvz[k].z == 0) {
            EXPECT_EQ(camera[k].x, 0.0f);
            EXPECT_EQ(camera[k].z, 0.0f);
            continue;
        }
        ASSERT_NEAR(back[k].x, uvz[k].x, 2e-3);
        ASSERT_NEAR(back[k].y, uvz[k].y, 2e-3);
        // These coordinates are checked even for points beyond the image: ProjectCameraToColor
        // reports 105 for them but still writes where they fall, while MapDepthToColor replaces
        // them with -1.
        const Eigen::Vector2d c = ref.CameraToColor(want);
        ASSERT_NEAR(colour[k].x, c.x(), 5e-3);
        ASSERT_NEAR(colour[k].y, c.y(), 5e-3);
        // Points within 0.01 pixel of a border are neither in nor out, because the class and the
        // reference may round to different sides there. An expected x of -0.005 therefore puts no
        // demand on the mapped result.
        const bool in = c.x() >= 0.01 && c.x() < rig.colourWidth - 0.01 && c.y() >= 0.01 && c.y() < rig.colourHeight - 0.01;
        const bool out = c.x() < -0.01 || c.x() >= rig.colourWidth + 0.01 || c.y() < -0.01 || c.y() >= rig.colourHeight + 0.01;
        outside = outside || out;
        if (in) {
            ASSERT_NEAR(mapped[k].x, c.x(), 5e-3);
            ASSERT_NEAR(mapped[k].y, c.y(), 5e-3);
        } else if (out) {
            EXPECT_EQ(mapped[k].x, -1.0f);
            EXPECT_EQ(mapped[k].y, -1.0f);
        }
    }
    EXPECT_EQ(toColour, outside ? 105 : 0);
    EXPECT_EQ(mapStatus, 105);  // the depth-0 point lands outside
    EXPECT_EQ(mapped[n - 1].x, -1.0f);

    // Colour pixels back to camera space: within the distortion fit's own residual.
    std::vector<KZTPoint3DF32> ijz;
    for (float j = 20; j < 1080; j += 53) for (float i = 20; i < 1920; i += 61) ijz.push_back({i, j, 600 + i + j});
    std::vector<KZTPoint3DF32> out(ijz.size());
    ASSERT_EQ(p.ProjectColorToCamera(int32_t(ijz.size()), ijz.data(), out.data()), 0);
    for (size_t k = 0; k < ijz.size(); ++k) {
        SCOPED_TRACE(k);
        const Vector3d want = ref.ColorToCamera(ijz[k].x, ijz[k].y, ijz[k].z);
        // Rectified colour has a closed-form way back and gets only a rounding tolerance. Raw
        // colour goes through the fitted inverse distortion, whose error scales with depth: at z =
        // 1000 the limit is 2.
        const double tol = m.rectified ? 1e-3 + 2e-6 * want.norm() : 2e-3 * ijz[k].z;  // fit residual below 2e-3
        ASSERT_NEAR(out[k].x, want.x(), tol);
        ASSERT_NEAR(out[k].y, want.y(), tol);
        ASSERT_NEAR(out[k].z, want.z(), tol);
    }
}

TEST(StereoSystems, DefaultAndOpenCvSystemsDifferOnlyInTheSignOfY) {
    const Rig rig = projtest::FactoryRig();
    for (const bool rectified : {false, true}) {
        SystemSession def(0x101), cv(0x200);
        HX7Projection a(&def, false), b(&cv, false);
        const auto blob = projtest::MakeBlob(rig, rectified).bytes;
        ASSERT_EQ(projtest::Load(a, blob), 0);
        ASSERT_EQ(projtest::Load(b, blob), 0);
        const KZTPoint3DF32 below{300, 400, 1500};  // below the principal point
        KZTPoint3DF32 pa{}, pb{};
        ASSERT_EQ(a.ProjectDepthToCamera(1, &below, &pa), 0);
        ASSERT_EQ(b.ProjectDepthToCamera(1, &below, &pb), 0);
        EXPECT_LT(pa.y, 0);
        EXPECT_GT(pb.y, 0);
        // Exact equality is intended: on the depth path the two systems must give the same number
        // with opposite sign. The colour comparisons below allow a small difference instead.
        EXPECT_EQ(pa.y, -pb.y);
        KZTPointF32 ca{}, cb{};
        ASSERT_EQ(a.MapDepthToColor(1, &below, &ca), b.MapDepthToColor(1, &below, &cb));
        EXPECT_NEAR(ca.x, cb.x, 1e-3);
        EXPECT_NEAR(ca.y, cb.y, 1e-3);
        const KZTPoint3DF32 pixel{900, 700, 1700};
        ASSERT_EQ(a.ProjectColorToCamera(1, &pixel, &pa), 0);
        ASSERT_EQ(b.ProjectColorToCamera(1, &pixel, &pb), 0);
        EXPECT_NEAR(pa.x, pb.x, 1e-2);
        EXPECT_NEAR(pa.y, -pb.y, 1e-2);
        EXPECT_NEAR(pa.z, pb.z, 1e-2);
    }
}

TEST(StereoSystems, ZeroDepthInColourSpaceGivesTheOriginWithoutAWarning) {
    const Rig rig = projtest::FactoryRig();
    SystemSession cv(0x200);
    HX7Projection p(&cv, false);
    ASSERT_EQ(projtest::Load(p, projtest::MakeBlob(rig, true).bytes), 0);
    // The translation of rectified colour carries this point to exactly (0, 0, 0), where a
    // perspective division would be 0 / 0. The expected answer is pixel (0, 0) with status 0, not
    // 105. Starting out at (7, 7) proves that the result is really written.
    const KZTPoint3DF32 atColour{-rig.t[0], -rig.t[1], -rig.t[2]};
    KZTPointF32 out{7, 7};
    EXPECT_EQ(p.ProjectCameraToColor(1, &atColour, &out), 0);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    KZTPoint3DF32 dummy{};
    KZTPointF32 none{};
    // An empty request succeeds even though its pointers are valid and could have been read.
    EXPECT_EQ(p.MapDepthToColor(0, &dummy, &none), 0);
}

// The rows of the stereo distortion fit, solved by Eigen.
Eigen::VectorXd EigenDistortionFit(const double k[5], const double a[4]) {
    std::vector<double> samples;
    // Since 0.1f is slightly above 0.1, the twenty-first value passes 1 and is excluded, leaving
    // 20 samples. Stepping by a double 0.1 could change that count, and with it the rows.
    for (double s = -1.0; s < 1.0; s += double(0.1f)) samples.push_back(s);
    std::vector<std::array<double, 6>> rows;
    for (double t : samples)
        for (double s : samples) {
            // Drops the middle of the image and keeps a ring along its border. The samples from
            // -0.6 to 0.6, 13 on each axis, fall inside the limit, so 400 - 169 = 231 points
            // remain. At two rows each, that is the 462 expected below.
            if (std::fabs(s) < double(0.7f) - 1e-9 && std::fabs(t) < double(0.7f) - 1e-9) continue;
            // Turns the image position into an undistorted normalised point, which is then
            // distorted. The fit is to find the way back from (xd, yd) to (x, y).
            const double x = (s - a[1]) / a[0], y = (t - a[3]) / a[2];
            double xd = x, yd = y;
            Distort(xd, yd, k);
            const double r = xd * xd + yd * yd;
            // The inverse is modelled as the distorted point plus a correction that is linear in
            // the coefficients, ordered k1, k2, p1, p2, k3. The last entry is not a column but the
            // right-hand side: the correction needed, x - xd.
            rows.push_back({xd * r, xd * r * r, 2 * xd * yd, r + 2 * xd * xd, xd * r * r * r, x - xd});
            rows.push_back({yd * r, yd * r * r, r + 2 * yd * yd, 2 * xd * yd, yd * r * r * r, y - yd});
        }
    EXPECT_EQ(rows.size(), 462u);
    Eigen::MatrixXd A(rows.size(), 5);
    Eigen::VectorXd b(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        for (int c = 0; c < 5; ++c) A(i, c) = rows[i][c];
        b(i) = rows[i][5];
    }
    return A.householderQr().solve(b);
}

TEST(StereoFits, DistortionFitEqualsAnEigenSolveOfTheSameRows) {
    const Rig rig = projtest::FactoryRig();
    const ZpkProjDistortion d{rig.colour[4], rig.colour[5], rig.colour[6], rig.colour[7], rig.colour[8]};
    const float a[4] = {2 * rig.colour[0] / 1920, 2 * rig.colour[2] / 1920 - 1, 2 * rig.colour[1] / 1080,
                        2 * rig.colour[3] / 1080 - 1};
    ZpkProjDistortion inverse{};
    ASSERT_EQ(kzt::projection::FitInverseDistortion(d, a, inverse), 0);
    const double k[5] = {d.k1, d.k2, d.p1, d.p2, d.k3};
    // Widened from the float values given to the class, not recomputed in double, so that both
    // solvers work on the same rows.
    const double ad[4] = {a[0], a[1], a[2], a[3]};
    const Eigen::VectorXd want = EigenDistortionFit(k, ad);
    const float got[5] = {inverse.k1, inverse.k2, inverse.p1, inverse.p2, inverse.k3};
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(got[c], want(c), 1e-6 * (1 + std::fabs(want(c)))) << c;
    // Zero distortion fits to zero.
    ASSERT_EQ(kzt::projection::FitInverseDistortion({}, a, inverse), 0);
    // The variable still holds the previous non-zero fit, so exact zeros also prove that the
    // result is overwritten.
    EXPECT_EQ(inverse.k1, 0.0f);
    EXPECT_EQ(inverse.k3, 0.0f);
}

TEST(StereoFits, TransformFitEqualsTheFull300x12EigenSolveAndInvertsTheMap) {
    const Rig rig = projtest::FactoryRig();
    float r[9];
    std::memcpy(r, rig.r, sizeof r);
    // Negating the second column is the same as negating y before the rotation. The outcome is a
    // reflection, not a rotation, and the fit has to invert it just as well.
    r[1] = -r[1], r[4] = -r[4], r[7] = -r[7];  // the flipped space's map rotation
    for (const float* rotation : {static_cast<const float*>(rig.r), static_cast<const float*>(r)}) {
        float ir[9], it[3];
        ASSERT_EQ(kzt::projection::FitInverseTransform(rotation, rig.t, ir, it), 0);
        // Four depths of 25 points make 100 points, with three equations each. The 12 unknowns are
        // three rows of four: the inverse matrix row followed by its translation.
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(300, 12);
        Eigen::VectorXd b(300);
        int row = 0;
        for (double z : {500.0, 1000.0, 1500.0, 2000.0})
            for (double y : {-1000.0, -500.0, 0.0, 500.0, 1000.0})
                for (double x : {-1000.0, -500.0, 0.0, 500.0, 1000.0}) {
                    const double P[3] = {x, y, z};
                    double Q[3];
                    for (int i = 0; i < 3; ++i)
                        Q[i] = double(rotation[3 * i]) * x + double(rotation[3 * i + 1]) * y +
                               double(rotation[3 * i + 2]) * z + rig.t[i];
                    for (int i = 0; i < 3; ++i, ++row) {
                        // Coordinate i must satisfy ir[i] · Q + it[i] = P[i]; both sides are
                        // multiplied by Q[i]. Each equation touches only columns 4 * i to 4 * i +
                        // 3, so the system splits into three independent blocks of four unknowns.
                        for (int c = 0; c < 3; ++c) A(row, 4 * i + c) = Q[i] * Q[c];
                        A(row, 4 * i + 3) = Q[i];
                        b(row) = Q[i] * P[i];
                    }
                }
        const Eigen::VectorXd want = A.colPivHouseholderQr().solve(b);
        for (int i = 0; i < 3; ++i) {
            // Matrix entries multiply coordinates of a thousand or more, so they are held to 1e-6,
            // while the translation, added once, is allowed 1e-3.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(ir[3 * i + c], want(4 * i + c), 1e-6);
            EXPECT_NEAR(it[i], want(4 * i + 3), 1e-3);
        }
        Matrix3d m;
        for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = rotation[i];
        // Solving Q = R * P + t for P gives R⁻¹ * Q - R⁻¹ * t, so the constant part is the inverse
        // translation. This checks the fit against algebra as well as against another solver.
        const Vector3d exact = -(m.inverse() * Vector3d(rig.t[0], rig.t[1], rig.t[2]));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(it[i], exact(i), 1e-3);
    }
}

TEST(StereoFits, DistortionFitRunsOnlyWhenTheDistortionChanges) {
    const Rig rig = projtest::FactoryRig();
    HX7Projection p(nullptr, false);
    projtest::Blob b = projtest::MakeBlob(rig, false);
    ASSERT_EQ(projtest::Load(p, b.bytes), 0);
    ASSERT_EQ(projtest::Load(p, b.bytes), 0);
    // Two loads of the same block, but one fit: the second load keeps the earlier coefficients.
    EXPECT_EQ(p.InverseDistortionFits(), 1);
    // Changes the first distortion coefficient by one per cent, the same slot that the loop
    // further down starts from when it zeroes all five.
    b.Put<float>(projtest::Blob::kThird + 24 + 16, rig.colour[4] * 1.01f);
    ASSERT_EQ(projtest::Load(p, b.bytes), 0);
    EXPECT_EQ(p.InverseDistortionFits(), 2);
    p.ResetProfile();
    ASSERT_EQ(projtest::Load(p, b.bytes), 0);
    // A reset forgets the coefficients the fit was made for, so even an unchanged block is fitted
    // again. The counter itself survives the reset and goes on from 2 to 3.
    EXPECT_EQ(p.InverseDistortionFits(), 3);
    // After a reset, zero distortion needs no fit.
    p.ResetProfile();
    for (int i = 0; i < 5; ++i) b.Put<float>(projtest::Blob::kThird + 24 + 16 + 4 * i, 0.0f);
    ASSERT_EQ(projtest::Load(p, b.bytes), 0);
    EXPECT_EQ(p.InverseDistortionFits(), 3);
    KZTPoint3DF32 in{320, 240, 1000}, out{};
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), 0);
    p.ResetProfile();
    // After a reset the depth operation that has just succeeded must report missing data, not use
    // the old parameters.
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), KZT_STATUS_DATA_UNAVAILABLE);
}

TEST(StereoFits, AFailedTransformFitLeavesTheColourPartIncomplete) {
    const Rig rig = projtest::FactoryRig();
    LogRecorder log;
    HX7Projection p(nullptr, false);
    projtest::Blob b = projtest::MakeBlob(rig, false);
    // With rotation and translation both zero, each sample point maps to the origin. The rows of
    // the transform fit are then all zero and determine no inverse.
    for (int i = 0; i < 9; ++i) b.Put<float>(1424 + 4 * i, 0.0f);
    for (int i = 0; i < 3; ++i) b.Put<float>(1576 + 4 * i, 0.0f);
    log.Clear();
    EXPECT_EQ(projtest::Load(p, b.bytes), KZT_STATUS_NO_ERROR);  // depth stands on its own
    EXPECT_EQ(log.Only("inverse transform fit failed: colour parameters incomplete").level, 40000);
    KZTPoint3DF32 in{900, 500, 1000}, out{};
    KZTPointF32 pixel{};
    // Depth-to-colour mapping is refused together with its inverse, although it has no use for the
    // fitted transform: the colour part counts as a whole. Depth to camera space keeps working.
    EXPECT_EQ(p.ProjectColorToCamera(1, &in, &out), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(p.MapDepthToColor(1, &in, &pixel), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), 0);
    // Without depth the same block is refused.
    b.Put<uint32_t>(1852, 0);
    EXPECT_EQ(projtest::Load(p, b.bytes), KZT_STATUS_HANDLE_INVALID);
}

// Refuses requests above 1 MiB and serves the rest from malloc, so a load gets through its small
// allocations and fails at the large one. A request of exactly 1048576 bytes still succeeds.
void* FailLarge(std::size_t bytes) { return bytes > (1u << 20) ? nullptr : std::malloc(bytes); }

TEST(StereoFits, AFailedSpecAllocationIsReported) {
    const Rig rig = projtest::FactoryRig();
    LogRecorder log;
    HX7Projection p(nullptr, false);
    zpk::testing::setHeap(FailLarge, nullptr);
    const kztStatus status = projtest::Load(p, projtest::MakeBlob(rig, true).bytes);
    // The normal heap is put back before the status is examined, so the checks, the second load
    // and later tests run without the failing allocator.
    zpk::testing::setHeap(nullptr, nullptr);
    EXPECT_EQ(status, KZT_STATUS_ALLOC_FAILED);
    KZTPoint3DF32 in{320, 240, 1000}, out{};
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), KZT_STATUS_DATA_UNAVAILABLE);
    // The failed load must not spoil the object: the same instance accepts the same block once
    // memory is available, and then projects normally.
    EXPECT_EQ(projtest::Load(p, projtest::MakeBlob(rig, true).bytes), 0);
    EXPECT_EQ(p.ProjectDepthToCamera(1, &in, &out), 0);
}

}  // namespace
