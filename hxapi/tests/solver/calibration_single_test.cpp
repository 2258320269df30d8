// Single-camera calibration on synthetic views projected by the test's own model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationDiagnostics.h"
#include "solver/CalibrationExtrinsics.h"
#include "solver/CalibrationHomography.h"
#include "solver/CalibrationOptimizer.h"
#include "solver/CalibrationSingle.h"

namespace {

using hxtest::Camera;

// With fx 600 at width 640 this lens is neither wide enough for a second pass nor long enough for
// the limited model, so tests that use it exercise the ordinary path.
const Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

// Holds the options and the poses behind the latest set of views, so that results can be compared
// with the truth. The calibration also reads global switches, which have to be put back between
// tests.
class SingleCalibration : public ::testing::Test {
  protected:
    void SetUp() override { initCalibrationOptions(options, 25, 25, 180); }
    // Runs even when an ASSERT has left the test early, so a changed global cannot reach the next
    // test. calibrationDiagnostics is not among these; the test that sets it clears it.
    void TearDown() override {
        calibrationVerbosity = 0;
        maxStepTries = 0;
        suppressImageRmsLog = 0;
    }
    // Stores the poses in the fixture and hands options to makeViews. A second call replaces the
    // poses, so expectRecovered fits just the data made last. Equal arguments give the same views
    // again, as poses and noise are both seeded.
    std::unique_ptr<CalibrationData> views(const Camera& cam, int count, int cols, int rows, double sigma = 0,
                                           uint64_t seed = 1) {
        // A 14-column grid is 325 wide against 200 for 9 columns, so it starts further away to
        // stay inside the image.
        poses = hxtest::makeVisiblePoses(count, 100 + seed, cam, cols, rows, 25, cols > 10 ? 550 : 400, 1000,
                                         15 * M_PI / 180, 40 * M_PI / 180);
        EXPECT_EQ(static_cast<int>(poses.size()), count);
        return hxtest::makeViews(options, cols, rows, 25, cam, poses, sigma, seed);
    }
    // Compares by slot, so it holds only while no view has been dropped: pose i must still belong
    // to slot i. rel scales with each parameter, and poseTol applies to rotation components as it
    // stands.
    void expectRecovered(const CalibrationData& d, const Camera& cam, double rel, double poseTol) {
        EXPECT_NEAR(d.fc[0], cam.fx, rel * cam.fx);
        EXPECT_NEAR(d.fc[1], cam.fy, rel * cam.fy);
        EXPECT_NEAR(d.cc[0], cam.cx, rel * cam.cx);
        EXPECT_NEAR(d.cc[1], cam.cy, rel * cam.cy);
        // The floor of 0.01 keeps the tolerance above zero for terms whose true value is 0. With
        // rel = 1e-7, k1 = -0.12 may be off by 1.2e-8 and a zero term by 1e-9.
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(d.kc[k], cam.k[k], rel * std::max(0.01, std::fabs(cam.k[k]))) << k;
        for (size_t i = 0; i < poses.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(d.rotVect[i][k], poses[i].omega[k], poseTol) << i;
                // Translations are in target units, hundreds in size, hence the factor: a poseTol
                // of 1e-8 allows 1e-5 here.
                EXPECT_NEAR(d.translation[i][k], poses[i].T[k], poseTol * 1000) << i;
            }
    }
    CalibrationOptions options;
    std::vector<hxtest::Pose> poses;
};

// Without noise the true camera is the exact minimum, so what remains is convergence and rounding.
// Two grid sizes are used to show that the result does not hang on one corner count.
TEST_F(SingleCalibration, RecoversANoiseFreeCameraExactly) {
    for (const int grid : {14, 9}) {
        auto data = grid == 14 ? views(kCamera, 18, 14, 14) : views(kCamera, 16, 9, 6);
        hxtest::LogCapture log;
        EXPECT_TRUE(calibrateSingle(*data, options));
        expectRecovered(*data, kCamera, 1e-7, 1e-8);
        EXPECT_LT(data->rms, 1e-6);
        EXPECT_EQ(data->imageCnt, static_cast<int>(poses.size()));
        // This global must read 0 again after a calibration, or later ones would run with their
        // per-image output suppressed.
        EXPECT_EQ(suppressImageRmsLog, 0);
        // K and Kinv follow the final intrinsics.
        EXPECT_NEAR(data->K[1][1], kCamera.fx, 1e-6);
        EXPECT_NEAR(data->K[2][3], kCamera.cy, 1e-6);
        EXPECT_NEAR(data->Kinv[1][1], 1 / kCamera.fx, 1e-12);
        const std::string text = log.text();
        EXPECT_NE(text.find("Results:\nf: "), std::string::npos) << text;
        EXPECT_NE(text.find("\n Final rms  "), std::string::npos);
        // The wide-angle message must be absent at a field of about 56 degrees.
        EXPECT_EQ(text.find("FOV is"), std::string::npos);
    }
}

// The rms values of the log's "rms [x, y]: r" lines, in order.
std::vector<double> loggedRms(const std::string& text) {
    // Each match is where the bracketed pair ends; the number starts three characters on, and stod
    // stops at the first character that does not belong to it.
    std::vector<double> out;
    for (size_t at = text.find("]: "); at != std::string::npos; at = text.find("]: ", at + 1))
        out.push_back(std::stod(text.substr(at + 3)));
    return out;
}

// Poses near the truth, in the linear regime of the problem.
void perturbPoses(CalibrationData& d, const std::vector<hxtest::Pose>& poses, double angle, double shift) {
    // The rotation components are shifted with mixed signs and the translation along x alone, so
    // the error is not a pure change of one axis.
    for (size_t i = 0; i < poses.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            d.rotVect[i][k] = poses[i].omega[k] + (k == 1 ? angle : -angle);
            d.translation[i][k] = poses[i].T[k] + (k == 0 ? shift : 0);
        }
        // R is stored beside rotVect and does not follow it. Left as it was, it would still hold
        // the rotation from before the shift.
        rotationFromVector(d.R[i], d.rotVect[i][0], d.rotVect[i][1], d.rotVect[i][2]);
    }
}

// Runs both optimisers on the same problem and reads their damping off the logged rms. The
// intrinsics are exact and held, so the rms falls to zero with the pose error and the ratio of two
// successive values is the share a step leaves.
TEST_F(SingleCalibration, DampingOfBothOptimisers) {
    // A pose-only problem started near the truth: each step leaves 0.6^(k+1) of the error.
    for (const bool first : {false, true}) {
        auto data = views(kCamera, 4, 9, 6);
        hxtest::setIntrinsics(*data, kCamera);
        // Shifts of 1e-5 radians and 1e-3 units are small enough for the rms to be proportional to
        // the error. Larger ones would bend the ratios away from powers of 0.6.
        perturbPoses(*data, poses, 1e-5, 1e-3);
        options.estFocal = options.estPrincipalPoint = false;
        for (bool& d : options.estDist) d = false;
        EXPECT_EQ(countIntrinsicParameters(options), 0);
        hxtest::LogCapture log;
        // Keeps the optimisers' own console output out of the test report; the values are read
        // from the log instead.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(first ? optimizeAllParameters(*data, options) : optimizeAllParameters_new(*data, options));
        testing::internal::GetCapturedStdout();
        const std::vector<double> rms = loggedRms(log.text());
        // Three ratios need four values, and the indexing below would run past the end with fewer.
        ASSERT_GE(rms.size(), 4u) << log.text();
        // The steps cover 0.4, 0.64 and 0.784 of the way, leaving 0.6, 0.36 and 0.216. After three
        // of them 0.6 x 0.36 x 0.216, about 4.7 % of the first error, remains.
        EXPECT_NEAR(rms[1] / rms[0], 0.6, 0.01) << (first ? "first form" : "new");
        EXPECT_NEAR(rms[2] / rms[1], 0.36, 0.01);
        EXPECT_NEAR(rms[3] / rms[2], 0.216, 0.01);
        for (size_t i = 0; i < poses.size(); ++i)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(data->rotVect[i][k], poses[i].omega[k], 1e-10);
        EXPECT_NE(log.text().find("1... rms ["), std::string::npos);
    }
}

TEST_F(SingleCalibration, StepSearchRestoresUnderMaxStepTries) {
    // Unselected corners count in the tries' rms but not in the Jacobian pass's: no try can beat
    // lastrms, so with two tries allowed the third restores the saved parameters every iteration.
    auto data = views(kCamera, 3, 9, 6);
    hxtest::setIntrinsics(*data, kCamera);
    perturbPoses(*data, poses, 1e-4, 0.01);
    // One corner off by 100 pixels among 3 x 54 = 162 adds about 100 / sqrt(162) = 7.9 pixels to
    // an rms over all of them, far more than the small pose error can make up for.
    data->x[0][0][0] += 100;
    data->selected[0][0] = false;
    // View 1 does not contain the bad corner, so a change in its rotation can come from nothing
    // but an accepted step.
    const double start = data->rotVect[1][2], fx = data->fc[0];
    maxStepTries = 2;
    // At this level the weights of each try are printed to standard output, which is where the
    // test reads them.
    calibrationVerbosity = 3;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(optimizeAllParameters_new(*data, options));
    const std::string out = testing::internal::GetCapturedStdout();
    calibrationVerbosity = 0;
    const size_t first = out.find("GaussW=");
    ASSERT_NE(first, std::string::npos) << out;
    // The three tries in order: the full Gauss step, a quarter each of Gauss and gradient, then
    // both weights 0, which is the return to the saved parameters.
    EXPECT_NE(out.find("GaussW=        1; gradW=        0; -> "), std::string::npos) << out;
    EXPECT_NE(out.find("GaussW=     0.25; gradW=     0.25; -> "), std::string::npos);
    EXPECT_NE(out.find("GaussW=        0; gradW=        0; -> "), std::string::npos);
    // Exact equality is meant: the saved values must be copied back, not reached by undoing the
    // step.
    EXPECT_EQ(data->rotVect[1][2], start);
    EXPECT_EQ(data->fc[0], fx);
    // With the default, one full damped step is kept whatever its rms.
    maxStepTries = 0;
    calibrationVerbosity = 3;
    testing::internal::CaptureStdout();
    // Starts from the parameters just restored, so the change checked below is due to this run
    // alone.
    optimizeAllParameters_new(*data, options);
    const std::string once = testing::internal::GetCapturedStdout();
    EXPECT_EQ(once.find("GaussW=     0.25"), std::string::npos);
    EXPECT_NE(data->rotVect[1][2], start);
}

// The expected start is (n - 1) / 2 in whole numbers: 639 / 2 = 319, 479 / 2 = 239 and 480 / 2 =
// 240. The odd height is there because n / 2 would give 240 for both heights.
TEST_F(SingleCalibration, PrincipalPointStartsAtTheIntegerCentre) {
    for (const int height : {480, 481}) {
        // The true centre is put on the expected start and the lens has no distortion, so the
        // first estimate has nothing to struggle with.
        const Camera cam{600, 602, 319, height == 480 ? 239.0 : 240.0, {}};
        poses = hxtest::makeVisiblePoses(6, 300, cam, 9, 6, 25, 400, 1000, 0.26, 0.7, 640, height);
        auto data = hxtest::makeViews(options, 9, 6, 25, cam, poses, 0, 1, 640, height);
        // Makes calibSingle print its starting intrinsics. It is cleared by hand after the call,
        // as TearDown leaves it alone.
        calibrationDiagnostics = 1;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(calibSingle(*data, options));
        const std::string out = testing::internal::GetCapturedStdout();
        calibrationDiagnostics = 0;
        char expected[64];
        std::snprintf(expected, sizeof expected, "cc = [319, %d], fc = [", height == 480 ? 239 : 240);
        EXPECT_EQ(out.find(expected) != std::string::npos, true) << out;
    }
}

TEST_F(SingleCalibration, LongLensRuleFiresAboveTwiceTheWidthOnce) {
    // 1279.9: clearly below; 1286.4 = 2.01 x 640. The first estimate decides, so the case at
    // exactly 2.0 is judged by the estimate the pass itself takes.
    for (const double fx : {1279.9, 1280.0, 1286.4}) {
        const Camera cam{fx, fx, 319, 239, {}};
        CalibrationOptions o;
        // Fresh options for each lens, because the rule changes them when it fires and the next
        // lens would start with the limited model.
        initCalibrationOptions(o, 25, 25, 180);
        options = o;
        poses = hxtest::makeVisiblePoses(8, 400, cam, 9, 6, 25, 900, 1800, 0.26, 0.7);
        auto data = hxtest::makeViews(options, 9, 6, 25, cam, poses);
        // Repeats the first estimate on a copy, with the principal point the pass starts from, so
        // that data is still untouched when calibSingle gets it.
        auto probe = std::make_unique<CalibrationData>(*data);
        probe->cc[0] = 319, probe->cc[1] = 239;
        initIntrinsics(*probe, options);
        const bool expectFire = probe->fc[0] / 640 > 2.0;
        // At exactly 2.0 rounding in the estimate may fall on either side, so just the two clear
        // cases are checked against the true focal length; 1279.9 / 640 is 1.9998.
        if (fx != 1280.0) {
            EXPECT_EQ(expectFire, fx > 1280.0);
        }
        hxtest::LogCapture log;
        EXPECT_TRUE(calibSingle(*data, options));
        const bool fired = log.text().find("Using limited distortion model for long lenses\n") != std::string::npos;
        EXPECT_EQ(fired, expectFire) << fx;
        // -1 is the value left by initCalibrationOptions when the rule does not step in.
        EXPECT_EQ(options.nDistParams, expectFire ? 1 : -1);
        EXPECT_EQ(options.estDist[1], !expectFire);
        EXPECT_TRUE(options.estDist[0]);
        if (!expectFire) continue;
        EXPECT_FALSE(options.estDist[2] || options.estDist[3] || options.estDist[4]);
        EXPECT_NEAR(data->fc[0], fx, 1e-6 * fx);
        // Options reused after the rule fired: it does not fire again.
        auto again = hxtest::makeViews(options, 9, 6, 25, cam, poses);
        // Switched back on by hand while nDistParams is still 1. If the rule fired once more it
        // would clear the flag again, which the last check of the loop would show.
        options.estDist[1] = true;
        hxtest::LogCapture second;
        EXPECT_TRUE(calibSingle(*again, options));
        EXPECT_EQ(second.text().find("Using limited distortion"), std::string::npos);
        EXPECT_TRUE(options.estDist[1]);
    }
}

// With no intrinsic free, the pass must end after the first estimate and the pose refinement.
// Exact equality of fc and kc shows that no step was applied to them, not even a tiny one.
TEST_F(SingleCalibration, WithoutEstimationFlagsNoOptimisationRuns) {
    auto data = views(kCamera, 6, 9, 6);
    hxtest::setIntrinsics(*data, kCamera);
    // The views contain distortion but the start has none, so an update of kc would be seen, and
    // so is the error that remains without one.
    data->kc[0] = data->kc[1] = 0;
    options.estFocal = options.estPrincipalPoint = false;
    for (bool& d : options.estDist) d = false;
    hxtest::LogCapture log;
    EXPECT_TRUE(calibSingle(*data, options));
    EXPECT_EQ(log.text().find("1... "), std::string::npos);
    EXPECT_EQ(data->fc[0], kCamera.fx);
    EXPECT_EQ(data->kc[0], 0);
    // The rms is that of the first estimate with refined poses: the distortion is not modelled.
    EXPECT_GT(data->rms, 0.1);
    EXPECT_EQ(suppressImageRmsLog, 0);
}

TEST_F(SingleCalibration, MissingCornersAreSkipped) {
    auto data = views(kCamera, 16, 9, 6);
    // Six views, 0, 3, 6 and so on to 15, each lose one corner at a different place: 0, 21, 42, 9,
    // 30 and 51. NaN in x alone marks it as missing.
    for (int i = 0; i < 16; i += 3) data->x[i][(i * 7) % 54][0] = NAN;
    EXPECT_TRUE(calibrateSingle(*data, options));
    expectRecovered(*data, kCamera, 1e-7, 1e-8);
}

// Four intrinsics and 4 x 6 pose values make the 28 unknowns in the message. One view's homography
// gives 8 conditions for its 4 + 6 unknowns, and repeating the view adds none.
TEST_F(SingleCalibration, ARankFailureReturnsFalseInPixelUnits) {
    // Every view from the same pose and no distortion estimated: one homography leaves two
    // directions of the intrinsics and pose free.
    const Camera pinhole{600, 602, 322.3, 241.7, {}};
    const auto one = hxtest::makeVisiblePoses(1, 500, pinhole, 9, 6, 25, 500, 800, 0.4, 0.6);
    poses = std::vector<hxtest::Pose>(4, one[0]);
    auto data = hxtest::makeViews(options, 9, 6, 25, pinhole, poses);
    // Taken before the call, since the solver scales corners and target points in place and this
    // test asks whether they come back on the failing path too.
    auto original = std::make_unique<CalibrationData>(*data);
    for (bool& d : options.estDist) d = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(calibSingle(*data, options));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Solution is not full rank: it is "), std::string::npos) << err;
    EXPECT_NE(err.find(", but should be 28."), std::string::npos) << err;
    EXPECT_EQ(suppressImageRmsLog, 0);
    // Pixel and target units: the corners are as given and the intrinsics in pixels.
    for (int j = 0; j < options.cornerCnt; ++j) {
        EXPECT_NEAR(data->x[2][j][0], original->x[2][j][0], 1e-9);
        EXPECT_NEAR(data->targetPts[2][j][1], original->targetPts[2][j][1], 1e-9);
    }
    // The values themselves are not determined here, so the bounds are loose: they just tell
    // pixels and target units from scaled numbers.
    EXPECT_GT(data->fc[0], 100);
    EXPECT_GT(data->K[1][1], 100);
    EXPECT_GT(std::fabs(data->translation[0][2]), 100);
}

// A view of collinear points cannot fix its six pose values. It has to be dropped without spoiling
// the others, which still recover the camera as exactly as if it had not been there.
TEST_F(SingleCalibration, CollinearViewsAreDropped) {
    auto data = views(kCamera, 12, 9, 6);
    // Views 3 and 7 show only the first grid row.
    for (const int i : {3, 7})
        for (int j = 9; j < 54; ++j) data->x[i][j][0] = NAN;
    hxtest::LogCapture log;
    testing::internal::CaptureStdout();
    const bool ok = calibrateSingle(*data, options);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(data->imageValid[3] || data->imageValid[7]);
    // The count has to follow the flags: 12 views less the two dropped.
    EXPECT_EQ(data->imageCnt, 10);
    EXPECT_NE(log.text().find("image index 3, interation 0, not rank 6"), std::string::npos) << log.text();
    poses.erase(poses.begin() + 7);
    poses.erase(poses.begin() + 3);
    EXPECT_NEAR(data->fc[0], kCamera.fx, 1e-7 * kCamera.fx);
    EXPECT_NEAR(data->kc[0], kCamera.k[0], 1e-7);
}

// The same loss of every view ends in two ways. With the focal length given, the poses are tried,
// all views drop and the call returns false; when the focal length must come from these views, it
// throws.
TEST_F(SingleCalibration, ViewsThatAllDropFailCleanly) {
    auto data = views(kCamera, 3, 9, 6);
    hxtest::setIntrinsics(*data, kCamera);
    // Keeps the first estimate from needing a focal length out of collinear points, so that the
    // run gets as far as the pose step.
    options.estFocal = false;
    for (int i = 0; i < 3; ++i)
        for (int j = 9; j < 54; ++j) data->x[i][j][0] = NAN;
    hxtest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(calibSingle(*data, options));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(data->imageCnt, 0);
    EXPECT_NE(log.text().find("not rank 6"), std::string::npos);
    EXPECT_EQ(suppressImageRmsLog, 0);
    EXPECT_EQ(data->fc[0], kCamera.fx);
    // Taking focal lengths from collinear views alone gives no usable camera matrix: refused.
    auto again = views(kCamera, 3, 9, 6);
    for (int i = 0; i < 3; ++i)
        for (int j = 9; j < 54; ++j) again->x[i][j][0] = NAN;
    options.estFocal = true;
    testing::internal::CaptureStdout();
    EXPECT_THROW(calibSingle(*again, options), HXError);
    testing::internal::GetCapturedStdout();
    // The global must be back at 0 when the call leaves by an exception as well as by return.
    EXPECT_EQ(suppressImageRmsLog, 0);
}

// Each block makes its own data and breaks one thing in it, so an error can be traced to that one
// cause.
TEST_F(SingleCalibration, BadInputsRaiseErrors) {
    {
        // Views with too few corners.
        auto data = views(kCamera, 3, 9, 6);
        // Leaves corners 0 to 2 of view 1, the three that the message reports.
        for (int j = 3; j < 54; ++j) data->x[1][j][0] = NAN;
        // Written out instead of EXPECT_THROW because the text of the message is checked too.
        try {
            calibrateSingle(*data, options);
            ADD_FAILURE() << "no report";
        } catch (const HXError& e) {
            EXPECT_NE(std::string(e.message).find("There are just 3 valid observations"), std::string::npos);
        }
        EXPECT_EQ(suppressImageRmsLog, 0);
    }
    {
        // The first form refuses a missing corner before changing anything.
        auto data = views(kCamera, 3, 9, 6);
        data->x[2][5][0] = NAN;
        // A marker value. A pass sets the principal point to the image centre early on, so finding
        // 7 afterwards shows that the refusal came before that.
        data->cc[0] = 7;
        EXPECT_THROW(calibSingleUnnormalized(*data, options), HXError);
        EXPECT_EQ(data->cc[0], 7);
        EXPECT_THROW(optimizeAllParameters(*data, options), HXError);
    }
    {
        auto data = views(kCamera, 3, 9, 6);
        // One more than the number of valid views, so the count and the flags contradict each
        // other.
        data->imageCnt = 4;
        EXPECT_THROW(calibrateSingle(*data, options), HXError);
        // The image count is set right again below, so that the corner count alone is at fault.
        // This comes last because the options are no longer usable afterwards.
        options.cornerCnt = 601;
        data->imageCnt = 3;
        EXPECT_THROW(calibrateSingle(*data, options), HXError);
    }
}

// The return value has two meanings here: 1 after an optimisation that succeeded, and the number
// of corners when nothing is to be estimated, 12 x 54 = 648.
TEST_F(SingleCalibration, UnnormalisedPassRecoversANoiseFreeCamera) {
    auto data = views(kCamera, 12, 9, 6);
    hxtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(calibSingleUnnormalized(*data, options), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first iteration's rms line goes to standard output too.
    EXPECT_EQ(out.rfind("rms [", 0), 0u) << out;
    expectRecovered(*data, kCamera, 1e-7, 1e-8);
    EXPECT_NE(log.text().find("\n Final rms  "), std::string::npos);
    // Without estimation flags: the number of corners of the reprojection error.
    options.estFocal = options.estPrincipalPoint = false;
    for (bool& d : options.estDist) d = false;
    EXPECT_EQ(calibSingleUnnormalized(*data, options), 12 * 54);
}

// --- diagnostics ---

void writeBytes(const char* name, const std::vector<unsigned char>& bytes) {
    // Creates or truncates the file even when there are no bytes, which gives the empty-file case.
    // ASSERT leaves just this helper, not the calling test.
    FILE* f = std::fopen(name, "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void putInt(std::vector<unsigned char>& b, int32_t v) {
    // The bits are copied into an unsigned value so that shifting is well defined for negative
    // numbers. The low byte goes first: 258 becomes 02 01 00 00 and -2 becomes FE FF FF FF.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

void putDouble(std::vector<unsigned char>& b, double v) {
    // The same for the 64 bits of a double: 0.5 becomes six zero bytes, then E0 and 3F.
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

// The readers take no path and open fixed names in the current directory, so each test moves into
// a fresh temporary one. The current directory belongs to the whole process, hence the way back in
// TearDown.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hx_diagnostics_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and the final
        // name is read from pattern afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Must come before chdir, or the way back would be lost.
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first, and the process leaves it
        // before it is deleted. A file that a test has removed already does no harm.
        std::remove("OutputMatrix.dat");
        std::remove("OutputDelta.dat");
        EXPECT_EQ(chdir(previous), 0);
        rmdir(dir.c_str());
    }
    std::string dir;
    char previous[4096];
};

// Writes two matrices, each as row count, column count and values. The number of values is given
// apart from the counts, so a header can promise something the file does not hold.
std::vector<unsigned char> matrixFile(int r1, int c1, int n1, int r2, int c2, int n2) {
    std::vector<unsigned char> b;
    putInt(b, r1);
    putInt(b, c1);
    for (int i = 0; i < n1; ++i) putDouble(b, i + 0.5);
    putInt(b, r2);
    putInt(b, c2);
    for (int i = 0; i < n2; ++i) putDouble(b, -i);
    return b;
}

TEST_F(Diagnostics, OutputMatrixFiles) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int result;
    };
    const std::vector<unsigned char> good = matrixFile(2, 3, 6, 3, 1, 3);
    // Each bad file must give 0 even where its size is right, as with 3 x 2 for 2 x 3. In the huge
    // case the product of the counts does not fit in 32 bits, so it must not be used as a size
    // unchecked.
    std::vector<Case> cases = {
        {"well formed", good, 1},
        {"negative count", matrixFile(-2, 3, 6, 3, 1, 3), 0},
        {"huge count", matrixFile(0x7fffffff, 0x7fffffff, 0, 3, 1, 3), 0},
        {"other shape", matrixFile(3, 2, 6, 3, 1, 3), 0},
        {"second of other shape", matrixFile(2, 3, 6, 1, 3, 3), 0},
        {"empty", {}, 0},
    };
    // The good file has 8 + 48 + 8 + 24 = 88 bytes. The cuts fall after the first count, after the
    // first header, inside the second value and one byte before the end.
    for (size_t cut : {4ul, 8ul, 20ul, good.size() - 1})
        cases.push_back({"short", std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut)), 0});
    for (const Case& c : cases) {
        writeBytes("OutputMatrix.dat", c.bytes);
        Matrix M1(2, 3), M2(3, 1);
        EXPECT_EQ(readOutputMatrices(M1, M2), c.result) << c.name;
        if (c.result) {
            // The last values of each matrix, 5 + 0.5 and -2, which come out right only if the
            // values are read row by row and the second header is found at its place.
            EXPECT_EQ(M1[2][3], 5.5);
            EXPECT_EQ(M2[3][1], -2);
        }
    }
    std::remove("OutputMatrix.dat");
    Matrix M1(2, 3), M2(3, 1);
    EXPECT_EQ(readOutputMatrices(M1, M2), 0);
}

TEST_F(Diagnostics, OutputDeltaFiles) {
    std::vector<unsigned char> b;
    // This file has no header: 80 doubles, 640 bytes, the last being 79 x 0.25 = 19.75.
    for (int i = 0; i < 80; ++i) putDouble(b, i * 0.25);
    Matrix M(80, 1);
    writeBytes("OutputDelta.dat", b);
    EXPECT_EQ(readOutputDelta(M), 1);
    EXPECT_EQ(M[80][1], 79 * 0.25);
    // One byte short, so the last value is incomplete and the read must fail as a whole.
    writeBytes("OutputDelta.dat", std::vector<unsigned char>(b.begin(), b.end() - 1));
    EXPECT_EQ(readOutputDelta(M), 0);
    std::remove("OutputDelta.dat");
    EXPECT_EQ(readOutputDelta(M), 0);
}

TEST(DiagnosticCounts, MatrixAndCalibrationDifferences) {
    // The pairs are compared by relative difference: 100 with 100.5 and 2 with 2.01 pass, while -1
    // with -1.5 is off by half. Dividing by a signed value would make that ratio negative and let
    // it pass.
    const double a[6] = {0, 1, -1, 100, 0, 2}, b[6] = {0, 0, -1.5, 100.5, 3, 2.01};
    // (1, 0) and (0, 3) by zero; (-1, -1.5) by its magnitude; 0.5 % and 0.5 % are equal.
    EXPECT_EQ(countMatrixDifferences(Matrix(2, 3, a), Matrix(2, 3, b)), 3);
    // Both hold six values, so the shape has to be compared and not just the number of elements.
    EXPECT_THROW(countMatrixDifferences(Matrix(2, 3, a), Matrix(3, 2, b)), std::logic_error);

    CalibrationOptions o;
    initCalibrationOptions(o, 25, 25, 180);
    auto x = std::make_unique<CalibrationData>(o, 640, 480);
    // Copied before the changes below, so x and y differ just where one of them is altered
    // afterwards.
    auto y = std::make_unique<CalibrationData>(*x);
    // A view's pose is compared only when it is valid in both, so view 3 has to be switched on in
    // each for its changes to count.
    x->imageValid[3] = y->imageValid[3] = true;
    x->imageValid[4] = true;  // valid in one only: not compared
    x->rotVect[4][0] = 1;
    // From here five values of y are moved, three shared by all views and two in view 3, and the
    // expected count is 3. Some of the tiny shifts must therefore pass as equal.
    y->fc[1] = 4e-7;
    y->kc[4] = 2e-7;
    y->alpha = 1;
    y->R[3][2][2] = 1e-6;
    y->translation[3][0] = -1;
    EXPECT_EQ(countCalibrationDifferences(*x, *y), 3);
}

}  // namespace
