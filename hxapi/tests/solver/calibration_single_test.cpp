// Single-camera calibration on synthetic views projected by the test's own model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "solver/CalibrationOptimizer.h"
#include "solver/CalibrationSingle.h"

namespace {

using hxtest::Camera;

const Camera kCamera{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}};

class SingleCalibration : public ::testing::Test {
  protected:
    void SetUp() override { initCalibrationOptions(options, 25, 25, 180); }
    void TearDown() override {
        calibrationVerbosity = 0;
        maxStepTries = 0;
        suppressImageRmsLog = 0;
    }
    std::unique_ptr<CalibrationData> views(const Camera& cam, int count, int cols, int rows, double sigma = 0,
                                           uint64_t seed = 1) {
        poses = hxtest::makeVisiblePoses(count, 100 + seed, cam, cols, rows, 25, cols > 10 ? 550 : 400, 1000,
                                         15 * M_PI / 180, 40 * M_PI / 180);
        EXPECT_EQ(static_cast<int>(poses.size()), count);
        return hxtest::makeViews(options, cols, rows, 25, cam, poses, sigma, seed);
    }
    void expectRecovered(const CalibrationData& d, const Camera& cam, double rel, double poseTol) {
        EXPECT_NEAR(d.fc[0], cam.fx, rel * cam.fx);
        EXPECT_NEAR(d.fc[1], cam.fy, rel * cam.fy);
        EXPECT_NEAR(d.cc[0], cam.cx, rel * cam.cx);
        EXPECT_NEAR(d.cc[1], cam.cy, rel * cam.cy);
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(d.kc[k], cam.k[k], rel * std::max(0.01, std::fabs(cam.k[k]))) << k;
        for (size_t i = 0; i < poses.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(d.rotVect[i][k], poses[i].omega[k], poseTol) << i;
                EXPECT_NEAR(d.translation[i][k], poses[i].T[k], poseTol * 1000) << i;
            }
    }
    CalibrationOptions options;
    std::vector<hxtest::Pose> poses;
};

TEST_F(SingleCalibration, RecoversANoiseFreeCameraExactly) {
    for (const int grid : {14, 9}) {
        auto data = grid == 14 ? views(kCamera, 18, 14, 14) : views(kCamera, 16, 9, 6);
        hxtest::LogCapture log;
        EXPECT_TRUE(calibrateSingle(*data, options));
        expectRecovered(*data, kCamera, 1e-7, 1e-8);
        EXPECT_LT(data->rms, 1e-6);
        EXPECT_EQ(data->imageCnt, static_cast<int>(poses.size()));
        EXPECT_EQ(suppressImageRmsLog, 0);
        // K and Kinv follow the final intrinsics.
        EXPECT_NEAR(data->K[1][1], kCamera.fx, 1e-6);
        EXPECT_NEAR(data->K[2][3], kCamera.cy, 1e-6);
        EXPECT_NEAR(data->Kinv[1][1], 1 / kCamera.fx, 1e-12);
        const std::string text = log.text();
        EXPECT_NE(text.find("Results:\nf: "), std::string::npos) << text;
        EXPECT_NE(text.find("\n Final rms  "), std::string::npos);
        EXPECT_EQ(text.find("FOV is"), std::string::npos);
    }
}

}  // namespace
