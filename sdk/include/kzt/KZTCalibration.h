#pragma once
// The projection's calibration face (interface id 0x494A8538): the records it fills for one
// stream, its lens model and its pose relative to the camera.

#include <cstdint>

#include "kzt/KZTDefs.h"

class KZTCalibration {
public:
    static constexpr uint32_t CUID = 0x494A8538;

    struct StreamCalibration {
        float focalLength[2];     // x, y
        float principalPoint[2];  // x, y
        float radialDistortion[3];      // k1, k2, k3
        float tangentialDistortion[2];  // p1, p2
        int32_t model;                  // carried, not used
    };
    struct StreamTransform {
        float translation[3];  // x, y, z in millimetres
        float rotation[9];     // 3x3, row order
    };
};

static_assert(sizeof(KZTCalibration::StreamCalibration) == 40);
static_assert(sizeof(KZTCalibration::StreamTransform) == 48);
