// Homographies of the calibration images and the first focal lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "solver/CalibrationHomography.h"

namespace {

using hxtest::Camera;

const Camera kPinhole{600, 602, 322.3, 241.7, {0, 0, 0, 0, 0}};

// The homography of a plane pose: K [r1 r2 t], scaled to H[3][3] = 1.
Eigen::Matrix3d trueHomography(const Camera& c, const hxtest::Pose& pose) {
    // The target lies in the plane Z = 0, so the third column of R never contributes and the
    // mapping shrinks to a 3 x 3 matrix.
    const Eigen::Matrix3d R = hxtest::rotationOf(pose.omega);
    Eigen::Matrix3d rt;
    rt << R(0, 0), R(0, 1), pose.T[0], R(1, 0), R(1, 1), pose.T[1], R(2, 0), R(2, 1), pose.T[2];
    Eigen::Matrix3d K;
    K << c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1;
    const Eigen::Matrix3d H = K * rt;
    // H(2, 2) equals pose.T[2], the depth of the target's origin, so the division needs a target
    // origin that is not at depth zero.
    return H / H(2, 2);
}

// Root of the summed squared differences, relative to the norm of b. Both matrices must already be
// scaled to a last entry of 1, because homographies that differ only by a factor would otherwise
// look different. Matrix counts from 1, Eigen from 0.
double relativeDistance(const Matrix& a, const Eigen::Matrix3d& b) {
    double diff = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) diff += std::pow(a[r + 1][c + 1] - b(r, c), 2);
    return std::sqrt(diff) / b.norm();
}

// Four views of a 9 x 6 grid with known poses, so every fitted homography has a true one to be
// compared with. The camera's intrinsics are not yet in the record: tests that call initIntrinsics
// set them first.
class Homographies : public ::testing::Test {
  protected:
    void SetUp() override {
        initCalibrationOptions(options, 25, 25, 180);
        poses = hxtest::makePoses(4, 61, hxtest::gridCentre(9, 6, 25), 400, 900, 0.26, 0.7);
        data = hxtest::makeViews(options, 9, 6, 25, kPinhole, poses);
    }
    CalibrationOptions options;
    std::vector<hxtest::Pose> poses;
    std::unique_ptr<CalibrationData> data;
};

TEST_F(Homographies, ExactWithFourPointsAndLastEntryOne) {
    // Four corners, not on one line: numSVD 8 and the ninth right singular vector.
    const int corners[4] = {0, 8, 45, 53};
    // Indices 0, 8, 45 and 53 are the outer corners of the 9 x 6 grid; 45 starts the last row,
    // since 5 x 9 = 45.
    double x[4][2], X[4][3];
    for (int k = 0; k < 4; ++k) {
        std::memcpy(x[k], data->x[0][corners[k]], sizeof x[k]);
        std::memcpy(X[k], data->targetPts[0][corners[k]], sizeof X[k]);
    }
    Matrix H(3, 3);
    computeHomography(x, X, H, 4, nullptr);
    EXPECT_EQ(H[3][3], 1);
    // Four points give eight equations for the eight entries left once H[3][3] is 1, so the
    // mapping must hit each point and not merely come close. The 1 in w is that last entry.
    for (int k = 0; k < 4; ++k) {
        const double w = H[3][1] * X[k][0] + H[3][2] * X[k][1] + 1;
        EXPECT_NEAR((H[1][1] * X[k][0] + H[1][2] * X[k][1] + H[1][3]) / w, x[k][0], 1e-9);
        EXPECT_NEAR((H[2][1] * X[k][0] + H[2][2] * X[k][1] + H[2][3]) / w, x[k][1], 1e-9);
    }
    EXPECT_LT(relativeDistance(H, trueHomography(kPinhole, poses[0])), 1e-12);
}

TEST_F(Homographies, MissingAndUnselectedCornersAreLeftOut) {
    Matrix expected(3, 3), H(3, 3);
    computeHomography(data->x[1], data->targetPts[1], expected, options.cornerCnt, nullptr);
    // A NaN corner, and a corner far off that is not selected, change nothing.
    data->x[1][3][0] = NAN;
    // Moved by 80 pixels, so that using this corner in the fit would be plain to see.
    data->x[1][7][0] += 80;
    data->selected[1][7] = false;
    computeHomography(data->x[1], data->targetPts[1], H, options.cornerCnt, data->selected[1]);
    EXPECT_LT(relativeDistance(H, trueHomography(kPinhole, poses[1])), 1e-12);
    EXPECT_EQ(H[3][3], 1);
    // The refinement ignores the selection: the far corner pulls it away.
    computeHomographyRefined(data->x[1], data->targetPts[1], H, options.cornerCnt, data->selected[1]);
    EXPECT_GT(relativeDistance(H, trueHomography(kPinhole, poses[1])), 1e-6);
    EXPECT_EQ(H[3][3], 1);
}

TEST_F(Homographies, TooFewObservationsAndTooManyCornersAreReported) {
    Matrix H(3, 3);
    // Marker values, checked further down, show that none of the refused calls wrote to H.
    H.fill(5);
    // Five corners of which two are missing: three observations.
    data->x[0][1][0] = NAN;
    data->x[0][3][0] = NAN;
    try {
        // Corners 0, 2 and 4 remain of the five. The minimum applies to the usable observations,
        // not to the count passed in.
        computeHomography(data->x[0], data->targetPts[0], H, 5, nullptr);
        FAIL() << "no report";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
        EXPECT_NE(std::string(e.message).find("There are just 3 valid observations. 4 or more are needed"),
                  std::string::npos)
            << e.message;
    }
    // One above the 600 corner slots, and a negative count: both are argument errors, unlike too
    // few observations, which is a calibration error.
    for (const int n : {601, -1}) {
        try {
            computeHomography(data->x[0], data->targetPts[0], H, n, nullptr);
            FAIL() << "no refusal";
        } catch (const HXError& e) {
            EXPECT_EQ(e.status, HX_INVALID_ARG);
        }
    }
    EXPECT_EQ(H[1][1], 5);
    // Corners on one line give 4 observations but no plane mapping: still no process exit.
    double x[6][2], X[6][3];
    for (int k = 0; k < 6; ++k) {
        x[k][0] = 100 + 10 * k, x[k][1] = 50 + 5 * k;
        X[k][0] = 25 * k, X[k][1] = 0, X[k][2] = 0;
    }
    EXPECT_NO_THROW(computeHomography(x, X, H, 6, nullptr));
}

TEST_F(Homographies, FocalFromHomographyIsExactForAPlanePose) {
    // Equal focal lengths, because focalFromHomography solves for a single one and returns it in
    // both fx and fy.
    const Camera square{640, 640, 319.5, 239.5, {}};
    for (const hxtest::Pose& pose : poses) {
        const Matrix H = hxtest::toMatrix(trueHomography(square, pose));
        double fx = 0, fy = 0;
        EXPECT_TRUE(focalFromHomography(H, square.cx, square.cy, fx, fy));
        EXPECT_NEAR(fx, 640, 1e-8);
        EXPECT_EQ(fx, fy);
    }
}

TEST_F(Homographies, InitIntrinsicsRecoversBothFocalLengths) {
    hxtest::setIntrinsics(*data, kPinhole);
    // Replaces the true values set just before, so the correct result can only come from the
    // homographies.
    data->fc[0] = data->fc[1] = 1;
    initIntrinsics(*data, options);
    EXPECT_NEAR(data->fc[0], kPinhole.fx, 1e-6);
    EXPECT_NEAR(data->fc[1], kPinhole.fy, 1e-6);
    for (size_t i = 0; i < poses.size(); ++i)
        EXPECT_LT(relativeDistance(data->H[i], trueHomography(kPinhole, poses[i])), 1e-12);
}

TEST_F(Homographies, InitIntrinsicsWithoutFocalEstimateOnlyFillsHomographies) {
    hxtest::setIntrinsics(*data, kPinhole);
    // Two arbitrary values that no estimate would give, so any write to them would show.
    data->fc[0] = 123, data->fc[1] = 456;
    options.estFocal = false;
    initIntrinsics(*data, options);
    EXPECT_EQ(data->fc[0], 123);
    EXPECT_EQ(data->fc[1], 456);
    EXPECT_LT(relativeDistance(data->H[2], trueHomography(kPinhole, poses[2])), 1e-12);
}

TEST_F(Homographies, InitIntrinsicsFallsBackToOneFocalLength) {
    // One view turned about the vertical axis only: the system has no positive solution for both
    // focal lengths, and the first image's pair of equations gives the one focal length.
    const Camera square{610, 610, 322.3, 241.7, {}};
    Eigen::Matrix3d R(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY()));
    // Chosen so that R * centre + T = (0, 0, 600): the middle of the grid stays on the optical
    // axis at depth 600 however the target is turned.
    const Eigen::Vector3d T = Eigen::Vector3d(0, 0, 600) - R * hxtest::gridCentre(9, 6, 25);
    const std::vector<hxtest::Pose> one = {{{0, 0.5, 0}, {T.x(), T.y(), T.z()}}};
    data = hxtest::makeViews(options, 9, 6, 25, square, one);
    hxtest::setIntrinsics(*data, square);
    testing::internal::CaptureStdout();
    initIntrinsics(*data, options);
    const std::string out = testing::internal::GetCapturedStdout();
    // The message is the evidence that the fallback ran; the focal lengths alone would not tell
    // which way they were found.
    EXPECT_EQ(out, "need to use fx = fy model\n");
    EXPECT_NEAR(data->fc[0], 610, 1e-6);
    EXPECT_EQ(data->fc[0], data->fc[1]);
}

TEST_F(Homographies, InitIntrinsicsRefusesInconsistentRecordsBeforeWriting) {
    hxtest::setIntrinsics(*data, kPinhole);
    // Stands in for earlier homographies; every refused call below must leave it in place.
    data->H[0].fill(9);
    struct Case {
        const char* name;
        void (*spoil)(CalibrationData&, CalibrationOptions&);
    };
    // Each case breaks one rule on a fresh copy of the record and options. A corner count in the
    // options may reach 600, but the record's cornerCnt is a last index and may only reach 599.
    const Case cases[] = {
        {"imageCnt above the valid slots", [](CalibrationData& d, CalibrationOptions&) { d.imageCnt = 5; }},
        {"imageCnt below the valid slots", [](CalibrationData& d, CalibrationOptions&) { d.imageCnt = 3; }},
        {"options' corners above 600", [](CalibrationData&, CalibrationOptions& o) { o.cornerCnt = 601; }},
        {"grid above 600", [](CalibrationData&, CalibrationOptions& o) { o.gridCols = 30, o.gridRows = 21; }},
        {"record cornerCnt 600", [](CalibrationData& d, CalibrationOptions&) { d.cornerCnt = 600; }},
        {"201 valid images",
         [](CalibrationData& d, CalibrationOptions&) {
             for (bool& v : d.imageValid) v = true;
             // The count is raised along with the flags, so the two agree and only the limit on
             // images is broken.
             d.imageCnt = 201;
         }},
    };
    for (const Case& c : cases) {
        auto copy = std::make_unique<CalibrationData>(*data);
        CalibrationOptions o = options;
        c.spoil(*copy, o);
        try {
            initIntrinsics(*copy, o);
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const HXError& e) {
            EXPECT_EQ(e.status, HX_INVALID_ARG) << c.name;
        }
        EXPECT_EQ(copy->H[0][1][1], 9) << c.name;
        EXPECT_EQ(copy->fc[0], kPinhole.fx) << c.name;
    }
    // No valid image at all: no focal length to take.
    for (bool& v : data->imageValid) v = false;
    // Flags and count agree at zero, so this is not a mismatch: the focal estimate simply has no
    // homography to work from.
    data->imageCnt = 0;
    EXPECT_THROW(initIntrinsics(*data, options), HXError);
}

}  // namespace
