// Stereo calibration of a synthetic rig: motion composition, the problem's rules and both solvers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "SolverTestSupport.h"
#include "core/HXError.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationSingle.h"
#include "solver/StereoCalibrationSolver.h"
#include "solver/StereoMotion.h"

namespace {

using hxtest::Camera;

// A rig: the right camera sees Xright = Rst Xleft + Tst.
struct Rig {
    Camera left, right;
    double omega[3];
    double T[3];

    hxtest::Pose rightPose(const hxtest::Pose& l) const {
        const Eigen::Matrix3d Rst = hxtest::rotationOf(omega), RL = hxtest::rotationOf(l.omega);
        const Eigen::Matrix3d RR = Rst * RL;
        const Eigen::Vector3d TR = Rst * Eigen::Vector3d(l.T[0], l.T[1], l.T[2]) + Eigen::Vector3d(T[0], T[1], T[2]);
        const Eigen::AngleAxisd aa(RR);
        const Eigen::Vector3d w = aa.axis() * aa.angle();
        return {{w.x(), w.y(), w.z()}, {TR.x(), TR.y(), TR.z()}};
    }
};

const Rig kRig600{{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}},
                  {598, 599, 318.6, 238.2, {-0.11, 0.025, 0, 0, 0}},
                  {0.012, -0.021, 0.006},
                  {-60, 0, 0}};

struct RigViews {
    CalibrationOptions options;
    std::unique_ptr<CalibrationData> left, right;
    std::vector<hxtest::Pose> leftPoses;
};

// Pairs whose every corner is inside both images; each camera calibrated on its own first.
RigViews makeRig(const Rig& rig, int pairs, double sigma, uint64_t seed, bool calibrate = true) {
    RigViews v;
    initCalibrationOptions(v.options, 25, 25, 180);
    const auto candidates = hxtest::makeVisiblePoses(4 * pairs, 5000 + seed, rig.left, 14, 14, 25, 600, 1000,
                                                     15 * M_PI / 180, 35 * M_PI / 180);
    std::vector<hxtest::Pose> rightPoses;
    for (const hxtest::Pose& p : candidates) {
        if (static_cast<int>(v.leftPoses.size()) == pairs) break;
        const hxtest::Pose r = rig.rightPose(p);
        bool inside = true;
        for (int j = 0; j < 196 && inside; ++j) {
            const Eigen::Vector2d q = hxtest::referenceProject(rig.right, r, Eigen::Vector3d(j % 14 * 25, j / 14 * 25, 0));
            inside = q.x() >= 5 && q.y() >= 5 && q.x() <= 634 && q.y() <= 474;
        }
        if (!inside) continue;
        v.leftPoses.push_back(p);
        rightPoses.push_back(r);
    }
    EXPECT_EQ(static_cast<int>(v.leftPoses.size()), pairs);
    CalibrationOptions o = v.options;
    v.left = hxtest::makeViews(o, 14, 14, 25, rig.left, v.leftPoses, sigma, seed);
    v.right = hxtest::makeViews(o, 14, 14, 25, rig.right, rightPoses, sigma, seed + 1000);
    v.options = o;
    if (calibrate) {
        CalibrationOptions lo = o, ro = o;
        EXPECT_TRUE(calibrateSingle(*v.left, lo));
        EXPECT_TRUE(calibrateSingle(*v.right, ro));
    }
    return v;
}

TEST(StereoCalibration, RecoversANoiseFreeRigExactly) {
    RigViews v = makeRig(kRig600, 20, 0, 1);
    StereoCalibration* stereo = new StereoCalibration();
    std::unique_ptr<StereoCalibration> owner(stereo);
    hxtest::LogCapture log;
    calibrateStereo(*v.left, *v.right, *stereo, v.options, 20);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(stereo->rotVect[k], kRig600.omega[k], 1e-8);
        EXPECT_NEAR(stereo->translation[k], kRig600.T[k], 1e-8 * 60);
    }
    EXPECT_LT(stereo->rms, 1e-6);
    EXPECT_EQ(v.options.nDistParams, 5);  // fx / width below 1.1: k3 too
    EXPECT_NEAR(v.left->fc[0], kRig600.left.fx, 1e-7 * kRig600.left.fx);
    EXPECT_NEAR(v.right->cc[1], kRig600.right.cy, 1e-7 * kRig600.right.cy);
    EXPECT_EQ(suppressImageRmsLog, 0);
    EXPECT_NE(log.text().find("Stereo Calibration using 5 distortion parameters\n"), std::string::npos);
    EXPECT_NE(log.text().find("\n Final stereo:\nR: "), std::string::npos);
}

}  // namespace
