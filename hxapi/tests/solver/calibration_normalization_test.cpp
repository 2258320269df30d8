// Normalisation of a calibration data set and its inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"
#include "solver/CalibrationModel.h"
#include "solver/CalibrationNormalization.h"

namespace {

using hxtest::Camera;

// The focal lengths differ and the principal point lies off the image centre, so a normalisation
// that swapped the axes or assumed a centred camera would show in the round trip.
const Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

class Normalization : public ::testing::Test {
  protected:
    // Runs the first solver stages so that the derived fields, such as H, K and Kinv, have content
    // for the round trip. The order matters: the true intrinsics go in before initIntrinsics,
    // which gets estFocal = false in a copy of the options, and the extrinsics follow.
    void SetUp() override {
        initCalibrationOptions(options, 25, 25, 180);
        poses = hxtest::makePoses(4, 81, hxtest::gridCentre(9, 6, 25), 400, 900, 0.26, 0.7);
        data = hxtest::makeViews(options, 9, 6, 25, kCamera, poses);
        hxtest::setIntrinsics(*data, kCamera);
        CalibrationOptions keep = options;
        keep.estFocal = false;
        initIntrinsics(*data, keep);
        initExtrinsics(*data);
        for (size_t i = 0; i < poses.size(); ++i) {
            // The true pose replaces the estimated one. R is rebuilt from the same omega, so
            // rotVect and R agree and the projection can be compared at 1e-12.
            for (int k = 0; k < 3; ++k) {
                data->rotVect[i][k] = poses[i].omega[k];
                data->translation[i][k] = poses[i].T[k];
            }
            rotationFromVector(data->R[i], poses[i].omega[0], poses[i].omega[1], poses[i].omega[2]);
        }
        // Placeholder errors with 0.3^2 + 0.4^2 = 0.5^2; they are not zero, so a missing rescale
        // is visible.
        data->rms = 0.5, data->rmsx = 0.3, data->rmsy = 0.4;
    }
    // Both settings are global and would otherwise carry over into later tests.
    void TearDown() override { calibrationVerbosity = calibrationDiagnostics = 0; }
    CalibrationOptions options;
    std::vector<hxtest::Pose> poses;
    std::unique_ptr<CalibrationData> data;
};

// The target shift is the centre of the 9 by 6 grid: 8 * 25 / 2 = 100 and 5 * 25 / 2 = 62.5, with
// 0 for the flat Z. Both image axes share the one scale2.
TEST_F(Normalization, ImageParametersDependOnTheSizeOnly) {
    double shift2[2], scale2, shift3[3], scale3;
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    EXPECT_EQ(shift2[0], 319.5);
    EXPECT_EQ(shift2[1], 239.5);
    EXPECT_EQ(scale2, 319.5);
    EXPECT_EQ(shift3[2], 0);
    EXPECT_NEAR(shift3[0], 100, 1e-12);
    EXPECT_NEAR(shift3[1], 62.5, 1e-12);
}

TEST_F(Normalization, ScaleIsASumNotAMean) {
    // One valid image with four usable corners at (+-1, +-1, 0): scale3 = sqrt(8), not sqrt(2).
    for (bool& v : data->imageValid) v = false;
    // The one valid image sits in slot 3 while imageCnt is 1, so code that walked the first
    // imageCnt slots and ignored the flags would read the wrong image.
    data->imageValid[3] = true;
    data->imageCnt = 1;
    options.cornerCnt = 6;
    // The last two points lie far out on purpose. If they were counted, the centroid would move
    // from (0, 0) to (20, 8.33).
    const double pts[6][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {50, 50, 0}, {70, 0, 0}};
    for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 3; ++k) data->targetPts[3][j][k] = pts[j][k];
    data->x[3][4][0] = NAN;  // missing corners are not counted
    data->x[3][5][0] = NAN;
    data->x[0][0][0] = 1e6;  // nor are corners of invalid slots
    double shift2[2], scale2, shift3[3], scale3;
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    EXPECT_EQ(shift3[0], 0);
    EXPECT_EQ(shift3[1], 0);
    EXPECT_EQ(shift3[2], 0);
    EXPECT_DOUBLE_EQ(scale3, std::sqrt(8.0));
}

TEST_F(Normalization, RoundTripRestoresEveryField) {
    data->x[1][7][0] = NAN;
    // Conspicuous values on the missing corner tell apart what normalisation moves and what it
    // leaves alone.
    data->x[1][7][1] = 12345;
    data->targetPts[1][7][0] = 777;
    // Taken after the planted values and before the first change, as the reference for the way
    // back.
    auto original = std::make_unique<CalibrationData>(*data);
    double shift2[2], scale2, shift3[3], scale3;
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    // Mind the argument order: computeNormalization returns scale2 before shift3, while
    // applyNormalization takes it last. Both scales are plain doubles, so the compiler would
    // accept them swapped.
    applyNormalization(*data, options, shift2, shift3, scale3, scale2);

    // In normalised units the projection still lands on the normalised image points.
    double projected[kCalibCornerSlots][2];
    // Shifting and scaling the target is offset by the translation: (R X + T) / s equals R (X - m)
    // / s + (T + R m) / s. Depth shrinks by the same s, so the ratios x / z do not change, and fc
    // and cc absorb the image scaling.
    projectPoints(data->targetPts[0], data->R[0], data->translation[0], data->fc, data->cc, data->kc, projected,
                  options);
    for (int j = 0; j < options.cornerCnt; ++j) {
        EXPECT_NEAR(projected[j][0], data->x[0][j][0], 1e-12);
        EXPECT_NEAR(projected[j][1], data->x[0][j][1], 1e-12);
    }
    // A missing corner keeps its observation, but its target point moves with the others (the other
    // camera of a stereo pair projects from it); Z stays 0.
    EXPECT_EQ(data->x[1][7][1], 12345);
    EXPECT_DOUBLE_EQ(data->targetPts[1][7][0], (777 - shift3[0]) / scale3);
    EXPECT_EQ(data->targetPts[2][9][2], 0);
    // An error is a difference of pixels, so it is divided by scale2 and the shift has no part in
    // it.
    EXPECT_NEAR(data->rms, 0.5 / 319.5, 1e-15);

    // Rewrites the parameters in place so that the same apply call undoes the first one. For y =
    // (x - m) / s the way back is x = (y + m / s) / (1 / s), that is shift -m / s and scale 1 / s;
    // 319.5 and 319.5 become -1 and 1 / 319.5.
    invertNormalization(shift2, scale2, shift3, scale3);
    applyNormalization(*data, options, shift2, shift3, scale3, scale2);
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * (1 + std::fabs(b)); };
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < options.cornerCnt; ++j) {
            for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(data->targetPts[i][j][k], original->targetPts[i][j][k]));
            // Any comparison with NaN is false, so near would fail on a missing corner. It is
            // tested for still being NaN and then skipped.
            if (std::isnan(original->x[i][j][0])) {
                EXPECT_TRUE(std::isnan(data->x[i][j][0]));
                continue;
            }
            for (int k = 0; k < 2; ++k) EXPECT_TRUE(near(data->x[i][j][k], original->x[i][j][k]));
        }
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(near(data->translation[i][k], original->translation[i][k]));
        // The entries of H differ widely in size, so the bound is taken relative to its norm.
        EXPECT_LT(matMaxAbsDifference(data->H[i], original->H[i]), 1e-9 * matNorm(original->H[i]));
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(near(data->fc[k], original->fc[k]));
        EXPECT_TRUE(near(data->cc[k], original->cc[k]));
    }
    EXPECT_LT(matMaxAbsDifference(data->K, original->K), 1e-9);
    // The entries of Kinv are small, about 1 / 600 on the diagonal, and need a tighter absolute
    // bound than K.
    EXPECT_LT(matMaxAbsDifference(data->Kinv, original->Kinv), 1e-12);
    EXPECT_TRUE(near(data->rms, 0.5) && near(data->rmsx, 0.3) && near(data->rmsy, 0.4));
}

TEST_F(Normalization, DiagnosticLinesOnlyWhenASettingAsks) {
    double shift2[2], scale2, shift3[3], scale3;
    data->x[0][0][0] = NAN;
    calibrationDiagnostics = 1;
    testing::internal::CaptureStdout();
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests whether the output begins with this text. One missing corner out
    // of 4 * 54 = 216 leaves 215.
    EXPECT_EQ(out.rfind("validPixCnt = 215 = (imageCnt * cornerCnt (4 * 54)) - 1\n2D: bnds: [", 0), 0u) << out;
    EXPECT_NE(out.find("3D: bnds: [   0.00, 200.00] x [   0.00, 125.00] x [   0.00,   0.00], shift = ["),
              std::string::npos)
        << out;

    // With the setting at 0 neither function may print anything.
    calibrationDiagnostics = 0;
    testing::internal::CaptureStdout();
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    applyNormalization(*data, options, shift2, shift3, scale3, scale2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Normalization, UnusableDataIsRefusedBeforeAnyChange) {
    double shift2[2], scale2, shift3[3], scale3;
    computeNormalization(*data, options, shift2, scale2, shift3, scale3);
    const double u = data->x[0][0][0], fx = data->fc[0];

    data->K[1][1] = NAN;
    EXPECT_THROW(applyNormalization(*data, options, shift2, shift3, scale3, scale2), HXError);
    // Each planted value is made finite again before the next case, so that every refusal has its
    // own cause.
    data->K[1][1] = fx;
    data->Kinv[2][3] = INFINITY;
    EXPECT_THROW(applyNormalization(*data, options, shift2, shift3, scale3, scale2), HXError);
    data->Kinv[2][3] = 0;
    EXPECT_THROW(applyNormalization(*data, options, shift2, shift3, 0.0, scale2), HXError);
    // After three refusals the data is still as it was, which requires the checks to run before
    // the first write.
    EXPECT_EQ(data->x[0][0][0], u);
    EXPECT_EQ(data->fc[0], fx);

    // Every corner missing: no centroid to take.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < options.cornerCnt; ++j) data->x[i][j][0] = NAN;
    // A try block and not EXPECT_THROW, because the status and the message are checked too.
    try {
        computeNormalization(*data, options, shift2, scale2, shift3, scale3);
        FAIL() << "no refusal";
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_ARG);
        EXPECT_NE(std::string(e.message).find("no usable corner"), std::string::npos);
    }
    // The count now disagrees with the four images that SetUp filled.
    data->imageCnt = 2;
    EXPECT_THROW(applyNormalization(*data, options, shift2, shift3, scale3, scale2), HXError);
}

}  // namespace
