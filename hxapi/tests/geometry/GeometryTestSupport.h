#pragma once
// Shared set-up of the geometry tests: lens models, camera matrices and a stereo rig in the
// solver's records (several megabytes each, so they live on the heap).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "geometry/RectificationMode.h"
#include "maths/Matrix.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"

namespace hxtest {

struct Lens {
    const char* name;
    double k[5];  // k1, k2, p1, p2, k3
};

// Pinhole intrinsics as a 3 x 3 matrix.
inline Matrix cameraMatrix(double fx, double fy, double cx, double cy) {
    Matrix K(3, 3);
    K[1][1] = fx;
    K[1][3] = cx;
    K[2][2] = fy;
    K[2][3] = cy;
    K[3][3] = 1;
    return K;
}

inline Matrix inverseOf(const Matrix& m) {
    Matrix inv(m);
    EXPECT_TRUE(matInverse(inv));
    return inv;
}

inline Matrix rotation(double x, double y, double z) {
    Matrix R(3, 3);
    rotationFromVector(R, x, y, z);
    return R;
}

// invRotInvK = R^-1 K^-1 of a rectified camera with rotation R and intrinsics K.
inline Matrix invRotInvK(const Matrix& R, const Matrix& K) {
    Matrix Rt(3, 3), M(3, 3);
    matTranspose(R, Rt);
    matMultiply(Rt, inverseOf(K), M);
    return M;
}

// Two cameras of one raw size with the given raw intrinsics and distortion, rectified with the
// given rotations and a shared rectified camera matrix.
struct Rig {
    std::unique_ptr<CalibrationData> left, right;
    std::unique_ptr<StereoCalibration> stereo;
    RectificationMode mode;

    Rig(int w, int h, double f, const double k[5], const Matrix& Rl, const Matrix& Rr, double rectF, int recW,
        int recH) {
        CalibrationOptions options;
        initCalibrationOptions(options, 0, 0, 180.0);
        left = std::make_unique<CalibrationData>(options, w, h);
        right = std::make_unique<CalibrationData>(options, w, h);
        stereo = std::make_unique<StereoCalibration>();
        for (CalibrationData* c : {left.get(), right.get()}) {
            c->fc[0] = c->fc[1] = f;
            c->cc[0] = (w - 1) / 2.0;
            c->cc[1] = (h - 1) / 2.0;
            for (int i = 0; i < 5; ++i) c->kc[i] = k[i];
        }
        StereoCalibration& s = *stereo;
        s.RrectLeft = Rl;
        s.RrectRight = Rr;
        matTranspose(Rl, s.RrectLeftT);
        matTranspose(Rr, s.RrectRightT);
        setRectified(rectF, (recW - 1) / 2.0, (recH - 1) / 2.0);
        s.translationRect[0] = -30;
        mode.rawSourceImageWidth = w;
        mode.rawSourceImageHeight = h;
        mode.rectImageWidth = recW;
        mode.rectImageHeight = recH;
        mode.rawROI[3] = w;
        mode.rawROI[4] = h;
    }

    void setRectified(double f, double cx, double cy) {
        StereoCalibration& s = *stereo;
        s.fcRectLeft[0] = s.fcRectLeft[1] = s.fcRectRight[0] = s.fcRectRight[1] = f;
        s.ccRectLeft[0] = s.ccRectRight[0] = cx;
        s.ccRectLeft[1] = s.ccRectRight[1] = cy;
        s.KrectLeft = s.KrectRight = cameraMatrix(f, f, cx, cy);
        s.KinvRectLeft = s.KinvRectRight = inverseOf(s.KrectLeft);
        left->K = right->K = s.KrectLeft;
        left->Kinv = right->Kinv = s.KinvRectLeft;
    }
};

}  // namespace hxtest
