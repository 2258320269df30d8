// First poses from homographies and their refinement.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"

namespace {

using hxtest::Camera;

// Without distortion the images follow the pinhole model, so poses can be compared almost to
// rounding. The two focal lengths differ so that swapping the axes would show.
const Camera kPinhole{600, 602, 322.3, 241.7, {0, 0, 0, 0, 0}};

// Runs the stages that come before the pose estimate: synthetic views of five known poses, the
// true intrinsics, then the homographies. A test continues with initExtrinsics, which turns each
// homography into a first pose, and usually computeExtrinsicRefine, which improves it. Both work
// in place on data, so any damage to the record takes effect from the next stage on.
class Extrinsics : public ::testing::Test {
  protected:
    void SetUp() override {
        initCalibrationOptions(options, 25, 25, 180);
        poses = hxtest::makePoses(5, 71, hxtest::gridCentre(9, 6, 25), 400, 900, 0.26, 0.7);
        data = hxtest::makeViews(options, 9, 6, 25, kPinhole, poses);
        hxtest::setIntrinsics(*data, kPinhole);
        // With estFocal off, initIntrinsics fills the homographies and leaves the true focal
        // lengths alone. The change is made on a copy, so the tests still see the default options.
        CalibrationOptions keep = options;
        keep.estFocal = false;
        initIntrinsics(*data, keep);
    }
    // The verbosity is a global, so it is reset here too, in case a test ends before the helper
    // below has done so.
    void TearDown() override { calibrationVerbosity = 0; }

    // Rotations are compared in radians and translations in target units, which run to several
    // hundred; hence the factor 1000. A tolerance of 1e-10 allows 1e-7 in the translation.
    void expectPose(int i, double tolerance) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(data->rotVect[i][k], poses[i].omega[k], tolerance) << "image " << i;
            EXPECT_NEAR(data->translation[i][k], poses[i].T[k], tolerance * 1000) << "image " << i;
        }
    }
    // The number of rms values the verbose refinement printed for each image.
    std::vector<int> refineCountingSteps() {
        calibrationVerbosity = 1;
        testing::internal::CaptureStdout();
        computeExtrinsicRefine(*data, options);
        const std::string out = testing::internal::GetCapturedStdout();
        calibrationVerbosity = 0;
        std::vector<int> steps;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Each matching line lists one rms value per step after the label. The label has six
            // characters, so reading starts at at + 6, and the number of tokens split at blanks is
            // the number of steps. Lines without the label are skipped, which leaves one entry per
            // refined image.
            const size_t at = line.find("rms = ");
            if (at == std::string::npos) continue;
            std::istringstream values(line.substr(at + 6));
            int count = 0;
            std::string token;
            while (values >> token) ++count;
            steps.push_back(count);
        }
        return steps;
    }

    CalibrationOptions options;
    std::vector<hxtest::Pose> poses;
    std::unique_ptr<CalibrationData> data;
};

TEST_F(Extrinsics, FirstPosesFromExactHomographies) {
    initExtrinsics(*data);
    for (size_t i = 0; i < poses.size(); ++i) {
        expectPose(static_cast<int>(i), 1e-10);
        // The record keeps each rotation twice, as a vector and as a matrix, and the two must
        // agree because the refinement takes both.
        Matrix R(3, 3);
        rotationFromVector(R, data->rotVect[i][0], data->rotVect[i][1], data->rotVect[i][2]);
        EXPECT_LT(matMaxAbsDifference(R, data->R[i]), 1e-12);
    }
    Matrix product(3, 3);
    matMultiply(data->K, data->Kinv, product);
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) EXPECT_NEAR(product[r][c], r == c ? 1 : 0, 1e-15);
}

TEST_F(Extrinsics, FacingTheCameraGivesAZeroRotationVector) {
    const std::vector<hxtest::Pose> facing = {{{0, 0, 0}, {-100, -60, 700}}};
    data = hxtest::makeViews(options, 9, 6, 25, kPinhole, facing);
    hxtest::setIntrinsics(*data, kPinhole);
    // This test does not run initIntrinsics, so the homography is written by hand: K [r1 r2 t]
    // with no rotation, divided by the depth 700. That gives an identity rotation up to rounding,
    // where the rotation axis is undefined and a careless conversion would divide by zero.
    data->H[0] = hxtest::toMatrix((Eigen::Matrix3d() << 600, 0, 322.3 * 700 - 100 * 600, 0, 602,
                                   241.7 * 700 - 60 * 602, 0, 0, 700)
                                      .finished() /
                                  700);
    initExtrinsics(*data);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(data->rotVect[0][k], 0, 1e-15);
    EXPECT_NEAR(data->translation[0][2], 700, 1e-9);
}

TEST_F(Extrinsics, UnusableCameraMatricesAreRefused) {
    for (const double bad : {double(NAN), 0.0}) {
        data->K[1][1] = bad;
        data->K[2][2] = bad;
        // A marker value: it must survive, which shows that the camera matrix is checked before
        // any pose is written.
        data->rotVect[0][0] = 42;
        try {
            initExtrinsics(*data);
            ADD_FAILURE() << "no refusal of fx " << bad;
        } catch (const HXError& e) {
            EXPECT_EQ(e.status, HX_INVALID_ARG);
        }
        EXPECT_EQ(data->rotVect[0][0], 42);
    }
    data->imageCnt = 4;
    EXPECT_THROW(initExtrinsics(*data), HXError);
}

TEST_F(Extrinsics, JacobianMatchesDifferencesAndZeroesLeftOutCorners) {
    initExtrinsics(*data);
    const int n = options.cornerCnt;
    // The two ways to leave a corner out: corner 2 is deselected, corner 5 has no measurement.
    data->selected[0][2] = false;
    data->x[0][5][0] = NAN;
    Matrix J(2 * n, 6), e(2 * n, 1);
    extrinsicJacobian(data->x[0], data->targetPts[0], data->rotVect[0], data->R[0], data->translation[0], data->fc,
                      data->cc, options, data->selected[0], J, e);
    // Residuals with parameter p moved by h: 0 to 2 are the rotation vector, 3 to 5 the
    // translation. R has to be rebuilt from the moved vector, since extrinsicJacobian is handed
    // both. No selection is passed, so corner 2 takes part here; the comparison below skips it.
    auto residuals = [&](int p, double h) {
        double w[3] = {data->rotVect[0][0], data->rotVect[0][1], data->rotVect[0][2]};
        double T[3] = {data->translation[0][0], data->translation[0][1], data->translation[0][2]};
        (p < 3 ? w[p] : T[p - 3]) += h;
        Matrix R(3, 3), J2(2 * n, 6), e2(2 * n, 1);
        rotationFromVector(R, w[0], w[1], w[2]);
        extrinsicJacobian(data->x[0], data->targetPts[0], w, R, T, data->fc, data->cc, options, nullptr, J2, e2);
        return e2;
    };
    for (int p = 0; p < 6; ++p) {
        const double h = p < 3 ? 1e-7 : 1e-5;
        const Matrix plus = residuals(p, h), minus = residuals(p, -h);
        for (int r = 1; r <= 2 * n; ++r) {
            // Rows count from 1 and each corner owns two of them, x then y: rows 5 and 6 both give
            // corner 2. Left-out corners keep their rows, filled with zeros, so the row numbers of
            // the others do not shift.
            const int corner = (r - 1) / 2;
            if (corner == 2 || corner == 5) {
                EXPECT_EQ(J[r][p + 1], 0);
                EXPECT_EQ(e[r][1], 0);
                continue;
            }
            // The residual is measured minus projected: its derivative is minus the Jacobian.
            const double numeric = -(plus[r][1] - minus[r][1]) / (2 * h);
            EXPECT_NEAR(J[r][p + 1], numeric, 1e-5 * (1 + std::fabs(numeric))) << "row " << r << " parameter " << p;
        }
    }
}

TEST_F(Extrinsics, RefinementRecoversPerturbedPoses) {
    initExtrinsics(*data);
    for (size_t i = 0; i < poses.size(); ++i) {
        data->rotVect[i][0] += 0.03;
        data->rotVect[i][2] -= 0.02;
        data->translation[i][1] += 15;
        // The matrix must follow the changed vector, or the refinement would start from two
        // different rotations.
        rotationFromVector(data->R[i], data->rotVect[i][0], data->rotVect[i][1], data->rotVect[i][2]);
    }
    computeExtrinsicRefine(*data, options);
    EXPECT_EQ(data->imageCnt, 5);
    for (size_t i = 0; i < poses.size(); ++i) expectPose(static_cast<int>(i), 1e-10);
    double rmsx, rmsy;
    // No residuals are passed in, only the corner count, so this call belongs after the refinement
    // that produced them.
    rmsXYOfResiduals(options.cornerCnt, rmsx, rmsy);
    EXPECT_LT(rmsx, 1e-6);
    EXPECT_LT(rmsy, 1e-6);
}

TEST_F(Extrinsics, AnExactPoseStopsAfterOneStep) {
    for (size_t i = 0; i < poses.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            data->rotVect[i][k] = poses[i].omega[k];
            data->translation[i][k] = poses[i].T[k];
        }
        rotationFromVector(data->R[i], poses[i].omega[0], poses[i].omega[1], poses[i].omega[2]);
    }
    // One rms value for each of the five images: the first step finds nothing left to correct and
    // ends the loop.
    EXPECT_EQ(refineCountingSteps(), std::vector<int>(5, 1));
}

TEST_F(Extrinsics, RefinementStopsAfterTwentySteps) {
    // Random image points fit no pose; for image 4 of this set the large residual leaves
    // Gauss-Newton converging slowly, still moving by about 1e-7 after 20 steps.
    hxtest::Rng rng(1);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < options.cornerCnt; ++j) {
            data->x[i][j][0] = rng.uniform(0, 640);
            data->x[i][j][1] = rng.uniform(0, 480);
        }
    // The image points were replaced, so the homographies from SetUp no longer belong to them and
    // must be computed again before the first poses.
    CalibrationOptions keep = options;
    keep.estFocal = false;
    initIntrinsics(*data, keep);
    initExtrinsics(*data);
    const std::vector<int> steps = refineCountingSteps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[4], 20);
    double before[3];
    std::copy(data->rotVect[4], data->rotVect[4] + 3, before);
    // Starts from the poses the first run stored, so it carries on where image 4 was cut off.
    const std::vector<int> again = refineCountingSteps();
    ASSERT_EQ(again.size(), 5u);
    // The first run ended at the cap, not at convergence: the second run still moves the pose.
    double moved = 0;
    for (int k = 0; k < 3; ++k) moved = std::max(moved, std::fabs(data->rotVect[4][k] - before[k]));
    EXPECT_GT(moved, 1e-8);
    EXPECT_GT(again[4], 1);
}

TEST_F(Extrinsics, ACollinearImageIsDroppedWithItsLogLines) {
    // The first poses are taken while all corners are still selected, so they are good and only
    // the refinement meets the reduced selection.
    initExtrinsics(*data);
    // Image 2: only the first grid row is selected, so the Jacobian cannot reach rank 6.
    for (int j = 9; j < options.cornerCnt; ++j) data->selected[2][j] = false;
    hxtest::LogCapture log;
    computeExtrinsicRefine(*data, options);
    // Dropping an image clears its flag and lowers imageCnt together; the other stages refuse a
    // record in which the two disagree.
    EXPECT_FALSE(data->imageValid[2]);
    EXPECT_EQ(data->imageCnt, 4);
    const std::string text = log.text();
    EXPECT_NE(text.find("computeExtrinsicRefine: image index 2, interation 0, not rank 6: rank = "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" rotVect: "), std::string::npos);
    EXPECT_NE(text.find(", translation "), std::string::npos);
    for (int i : {0, 1, 3, 4}) expectPose(i, 1e-10);
}

TEST_F(Extrinsics, ACollinearImageThroughEveryStageIsDropped) {
    // Only the first grid row present in image 1: its homography and first pose are degenerate.
    for (int j = 9; j < options.cornerCnt; ++j) data->x[1][j][0] = NAN;
    // Here the corners are missing before the homography is fitted. Nine observations pass the
    // minimum of four, so no stage throws, and it is the rank test of the refinement that drops
    // the image.
    CalibrationOptions keep = options;
    keep.estFocal = false;
    initIntrinsics(*data, keep);
    initExtrinsics(*data);
    hxtest::LogCapture log;
    computeExtrinsicRefine(*data, options);
    EXPECT_FALSE(data->imageValid[1]);
    EXPECT_EQ(data->imageCnt, 4);
    EXPECT_NE(log.text().find("image index 1, interation 0, not rank 6"), std::string::npos) << log.text();
    for (int i : {0, 2, 3, 4}) expectPose(i, 1e-10);
}

TEST_F(Extrinsics, ANonFiniteFirstPoseDropsItsImage) {
    initExtrinsics(*data);
    // One NaN in the pose spreads into the Jacobian, and the image leaves by the same route as one
    // of too low rank.
    data->translation[4][2] = NAN;
    hxtest::LogCapture log;
    computeExtrinsicRefine(*data, options);
    EXPECT_FALSE(data->imageValid[4]);
    EXPECT_EQ(data->imageCnt, 4);
    EXPECT_NE(log.text().find("image index 4, interation 0, not rank 6"), std::string::npos) << log.text();
    for (int i : {0, 1, 2, 3}) expectPose(i, 1e-10);
}

TEST_F(Extrinsics, LeftOutCornersDoNotChangeTheSolution) {
    initExtrinsics(*data);
    data->selected[1][10] = false;
    // A shift of 50 pixels would pull the pose far beyond the tolerance if the deselected corner
    // still had any weight.
    data->x[1][10][0] += 50;
    data->x[1][20][0] = NAN;
    computeExtrinsicRefine(*data, options);
    expectPose(1, 1e-10);
}

TEST(ExtrinsicRms, RmsHelpers) {
    Matrix e(6, 1);
    // Three corners as x, y pairs: (3, 4), (0, 0) and (1, 1). The squares sum to 27 and are
    // divided by the 3 corners, not the 6 residuals, giving 3. With one corner only the first pair
    // counts: sqrt(9 + 16) = 5.
    const double values[6] = {3, 4, 0, 0, 1, 1};
    for (int r = 1; r <= 6; ++r) e[r][1] = values[r - 1];
    EXPECT_DOUBLE_EQ(rmsOfResiduals(e, 3), std::sqrt(27.0 / 3));
    EXPECT_DOUBLE_EQ(rmsOfResiduals(e, 1), 5);
}

}  // namespace
