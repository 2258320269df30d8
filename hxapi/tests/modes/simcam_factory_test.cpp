// The simulated camera's factory record against the record this code computes from the rig that
// the factory image documents: the same raw intrinsics and extrinsics, the same baseline sign and
// rotations, and modes of the largest common field of view.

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

// The stereo extrinsics of the rig: Xright = R Xleft + T with R = Rright Rleft^T and T = B times
// the first column of Rright, the convention this code writes B in (negative for a right camera to
// the right); the Third rotation relative to the left camera and its translation.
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
    for (int i = 0; i < 3; ++i) rig.lrT[i] = f.B[0] * Rr[i + 1][1];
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
    std::printf("%-22s factory %.9g %.9g %.9g %.9g %u x %u   computed %.9g %.9g %.9g %.9g %u x %u\n", name,
                a.rfx, a.rfy, a.rpx, a.rpy, a.rw, a.rh, b.rfx, b.rfy, b.rpx, b.rpy, b.rw, b.rh);
}

void expectModeNear(const HXCalibIntrinsicsRectified& factory, const HXCalibIntrinsicsRectified& computed) {
    constexpr float kTolerance = 0.01f;  // pixels; the factory holds the computed floats to 9 digits
    EXPECT_NEAR(factory.rfx, computed.rfx, kTolerance);
    EXPECT_NEAR(factory.rfy, computed.rfy, kTolerance);
    EXPECT_NEAR(factory.rpx, computed.rpx, kTolerance);
    EXPECT_NEAR(factory.rpy, computed.rpy, kTolerance);
    EXPECT_EQ(factory.rw, computed.rw);
    EXPECT_EQ(factory.rh, computed.rh);
}

TEST(ModesSimcamFactory, FactoryRecordAgreesWithTheRecordComputedFromItsRig) {
    const CalibRectParameters f = factoryRecord();
    const CalibRectParameters c = computedRecord(f);
    ASSERT_TRUE(isCalibRectValid(c));
    EXPECT_TRUE(validateCalibRectParameters(c));

    // What the rig fixes agrees: raw intrinsics, the baseline with its sign, and the rectified
    // rotations (a baseline of the other sign would rectify the pictures turned half a turn).
    EXPECT_EQ(std::memcmp(&c.intrinsicsLeft, &f.intrinsicsLeft, sizeof f.intrinsicsLeft), 0);
    EXPECT_EQ(std::memcmp(&c.intrinsicsRight[0], &f.intrinsicsRight[0], sizeof f.intrinsicsRight[0]), 0);
    EXPECT_EQ(std::memcmp(&c.intrinsicsThird, &f.intrinsicsThird, 2 * sizeof f.intrinsicsThird[0]), 0);
    EXPECT_LT(f.B[0], 0.0f);
    EXPECT_NEAR(c.B[0], f.B[0], 1e-3);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(c.Rleft[0][i], f.Rleft[0][i], 2e-3) << i;
        EXPECT_NEAR(c.Rright[0][i], f.Rright[0][i], 2e-3) << i;
        EXPECT_NEAR(c.Rthird[0][i], f.Rthird[0][i], 2e-3) << i;
    }
    // The right camera's centre in the left camera's frame, -R^T T, lies |B| to the right.
    const Matrix Rl = toMatrix(f.Rleft[0]);
    EXPECT_NEAR(-f.B[0] * Rl[1][1], 70.0, 0.01);

    for (int m = 0; m < 3; ++m)
        printMode(("modesLR[0][" + std::to_string(m) + "]").c_str(), f.modesLR[0][m], c.modesLR[0][m]);
    for (int t = 0; t < 2; ++t)
        printMode(("modesThird[0][" + std::to_string(t) + "][0]").c_str(), f.modesThird[0][t][0],
                  c.modesThird[0][t][0]);

    // The factory modes are the computed ones and pass the checks of a record.
    EXPECT_EQ(f.numRectifiedModesLR, c.numRectifiedModesLR);
    for (int m = 0; m < f.numRectifiedModesLR; ++m) {
        SCOPED_TRACE("modesLR " + std::to_string(m));
        expectModeNear(f.modesLR[0][m], c.modesLR[0][m]);
        EXPECT_TRUE(hx::modes::isLRModeValid(f, 0, m));
    }
    for (int t = 0; t < f.numIntrinsicsThird; ++t)
        for (int m = 0; m < f.numRectifiedModesThird; ++m) {
            SCOPED_TRACE("modesThird " + std::to_string(t) + " " + std::to_string(m));
            expectModeNear(f.modesThird[0][t][m], c.modesThird[0][t][m]);
            EXPECT_TRUE(isThirdModeValid(f, 0, t, m));
        }
}

}  // namespace
