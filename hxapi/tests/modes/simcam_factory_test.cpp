// The simulated camera's factory record against the record this code computes from the rig that
// the factory image documents: the same raw intrinsics and extrinsics, modes of the largest common
// field of view. The factory's hand-set modes are a narrower choice; they must fit the rig.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ModesTestSupport.h"
#include "calib/CalibRectValidation.h"
#include "maths/MatrixTools.h"
#include "modes/StreamModes.h"
#include "simcam/FactoryImage.h"

namespace {

static_assert(sizeof(simcam::CalibrationValues) == sizeof(CalibRectParameters));

CalibRectParameters factoryRecord() {
    const simcam::CalibrationValues v = simcam::factoryCalibration();
    CalibRectParameters c;
    std::memcpy(&c, &v, sizeof c);
    return c;
}

Matrix toMatrix(const float r[9]) {
    Matrix m(3, 3);
    for (int i = 0; i < 9; ++i) m[i / 3 + 1][i % 3 + 1] = r[i];
    return m;
}

// The stereo extrinsics of the rig: Xright = R Xleft + T with R = Rright Rleft^T and the right camera
// |B| to the right of the left one along the rectified x axis; the Third rotation relative to the left
// camera and its translation. This code writes B negative for such a rig (as the synthetic record's
// -70 shows); the factory record stores +70.
struct Rig {
    double lrRotation[3];
    double lrT[3];
    double thirdRotation[3];
    double thirdT[3];
};

Rig rigOf(const CalibRectParameters& f) {
    Rig rig{};
    const Matrix Rl = toMatrix(f.Rleft[0]), Rr = toMatrix(f.Rright[0]), Rt = toMatrix(f.Rthird[0]);
    Matrix R(3, 3), Q(3, 3);
    matMultiplyTransposed(Rr, Rl, R);
    rotationToVector(R, &rig.lrRotation[0], &rig.lrRotation[1], &rig.lrRotation[2]);
    for (int i = 0; i < 3; ++i) rig.lrT[i] = -std::fabs(f.B[0]) * Rr[i + 1][1];
    matMultiplyTransposed(Rt, Rl, Q);
    rotationToVector(Q, &rig.thirdRotation[0], &rig.thirdRotation[1], &rig.thirdRotation[2]);
    const double T[3] = {f.T[0][0], f.T[0][1], f.T[0][2]};
    matVecMultiply(Rt, T, rig.thirdT);
    return rig;
}

CalibRectParameters computedRecord(const CalibRectParameters& f) {
    const Rig rig = rigOf(f);
    CalibRectParameters c;
    initCalibRecord(c);
    modes_test::StdoutCapture out;
    EXPECT_TRUE(
        setModesLRFromFloatIntrinsics(c, f.intrinsicsLeft, f.intrinsicsRight[0], rig.lrRotation, rig.lrT));
    for (int t = 0; t < f.numIntrinsicsThird; ++t)
        EXPECT_TRUE(setModesThirdFromFloatIntrinsics(c, t, false, f.intrinsicsThird[t], rig.thirdRotation,
                                                     rig.thirdT));
    out.take();
    return c;
}

void printMode(const char* name, const HXCalibIntrinsicsRectified& a, const HXCalibIntrinsicsRectified& b) {
    std::printf(
        "%-22s factory %9.3f %9.3f %8.3f %8.3f %4u x %-4u   computed %9.3f %9.3f %8.3f %8.3f %4u x %u\n",
        name, a.rfx, a.rfy, a.rpx, a.rpy, a.rw, a.rh, b.rfx, b.rfy, b.rpx, b.rpy, b.rw, b.rh);
}

TEST(ModesSimcamFactory, FactoryRecordFitsTheRecordComputedFromItsRig) {
    const CalibRectParameters f = factoryRecord();
    const CalibRectParameters c = computedRecord(f);
    ASSERT_TRUE(isCalibRectValid(c));
    EXPECT_TRUE(validateCalibRectParameters(c));

    // What the rig fixes agrees: raw intrinsics, the baseline, and the rectified rotations up to the
    // orientation the rectification chooses about the baseline.
    EXPECT_EQ(std::memcmp(&c.intrinsicsLeft, &f.intrinsicsLeft, sizeof f.intrinsicsLeft), 0);
    EXPECT_EQ(std::memcmp(&c.intrinsicsThird, &f.intrinsicsThird, 2 * sizeof f.intrinsicsThird[0]), 0);
    // Known difference: the factory's baseline has the opposite sign of what this code computes.
    EXPECT_NEAR(c.B[0], -f.B[0], 1e-3);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(c.Rleft[0][i], f.Rleft[0][i], 2e-3) << i;
        EXPECT_NEAR(c.Rright[0][i], f.Rright[0][i], 2e-3) << i;
        EXPECT_NEAR(c.Rthird[0][i], f.Rthird[0][i], 2e-3) << i;
    }

    for (int m = 0; m < 3; ++m)
        printMode(("modesLR[0][" + std::to_string(m) + "]").c_str(), f.modesLR[0][m], c.modesLR[0][m]);
    for (int t = 0; t < 2; ++t)
        printMode(("modesThird[0][" + std::to_string(t) + "][0]").c_str(), f.modesThird[0][t][0],
                  c.modesThird[0][t][0]);

    // The factory modes have the computed sizes and keep within the largest common field of view:
    // focal lengths at least the computed ones.
    for (int m = 0; m < f.numRectifiedModesLR; ++m) {
        EXPECT_EQ(f.modesLR[0][m].rw, c.modesLR[0][m].rw) << m;
        EXPECT_EQ(f.modesLR[0][m].rh, c.modesLR[0][m].rh) << m;
        EXPECT_GE(f.modesLR[0][m].rfx, c.modesLR[0][m].rfx) << m;
        EXPECT_TRUE(hx::modes::isLRModeValid(f, 0, m)) << m;
    }
    for (int t = 0; t < f.numIntrinsicsThird; ++t)
        for (int m = 0; m < f.numRectifiedModesThird; ++m) {
            EXPECT_EQ(f.modesThird[0][t][m].rw, c.modesThird[0][t][m].rw) << t << m;
            EXPECT_GE(f.modesThird[0][t][m].rfx, c.modesThird[0][t][m].rfx) << t << m;
            EXPECT_TRUE(isThirdModeValid(f, 0, t, m)) << t << m;
        }
}

}  // namespace
