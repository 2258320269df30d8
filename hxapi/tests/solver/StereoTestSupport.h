#pragma once
// A synthetic stereo rig for the stereo tests: two cameras, the stereo transform and image pairs of
// a 14 x 14 target whose every corner lies inside both images.

#include <memory>
#include <vector>

#include "SolverTestSupport.h"
#include "solver/CalibrationSingle.h"

namespace hxtest {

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

inline const Rig kRig600{{600, 602, 322.3, 241.7, {-0.12, 0.03, 0, 0, 0}},
                  {598, 599, 318.6, 238.2, {-0.11, 0.025, 0, 0, 0}},
                  {0.012, -0.021, 0.006},
                  {-60, 0, 0}};

struct RigViews {
    CalibrationOptions options;
    std::unique_ptr<CalibrationData> left, right;
    std::vector<hxtest::Pose> leftPoses;
    bool calibrated = false;  // both single-camera calibrations succeeded
};

// Pairs whose every corner is inside both images (fewer when the candidates run out); each camera
// calibrated on its own first unless calibrate is false.
inline RigViews makeRig(const Rig& rig, int pairs, double sigma, uint64_t seed, bool calibrate = true) {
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
    CalibrationOptions o = v.options;
    v.left = hxtest::makeViews(o, 14, 14, 25, rig.left, v.leftPoses, sigma, seed);
    v.right = hxtest::makeViews(o, 14, 14, 25, rig.right, rightPoses, sigma, seed + 1000);
    v.options = o;
    if (calibrate) {
        CalibrationOptions lo = o, ro = o;
        v.calibrated = calibrateSingle(*v.left, lo) && calibrateSingle(*v.right, ro);
    }
    return v;
}

// Corners taken out of a rig's views before the cameras are calibrated: the listed ones, then each
// remaining corner of either side with probability `fraction`.
struct MissingCorners {
    struct Corner {
        bool left;
        int slot, corner;
    };
    std::vector<Corner> listed;
    double fraction = 0;
};

inline RigViews makeRigWithout(const Rig& rig, int pairs, double sigma, uint64_t seed, const MissingCorners& missing) {
    RigViews v = makeRig(rig, pairs, sigma, seed, false);
    for (const MissingCorners::Corner& c : missing.listed)
        (c.left ? *v.left : *v.right).x[c.slot][c.corner][0] = NAN;
    Rng rng(seed + 7);
    for (CalibrationData* d : {v.left.get(), v.right.get()})
        for (int i = 0; i < static_cast<int>(v.leftPoses.size()); ++i)
            for (int j = 0; j < v.options.cornerCnt; ++j)
                if (rng.uniform() < missing.fraction) d->x[i][j][0] = NAN;
    CalibrationOptions lo = v.options, ro = v.options;
    v.calibrated = calibrateSingle(*v.left, lo) && calibrateSingle(*v.right, ro);
    return v;
}

}  // namespace hxtest
