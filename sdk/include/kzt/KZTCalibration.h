#pragma once
// The projection's calibration faces (interface ids 0x494A8538 and 0x708D3F6A): the records they
// fill for one stream, its lens model and its pose relative to the camera.

#include <cstdint>

#include "kzt/KZTDefs.h"

class KZTCalibration : public KZTBase {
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
    // Stream bits and options as KZTCapture gives them (1 colour, 2 depth; option 0x10000 asks for
    // the unrectified stream).
    using StreamType = int32_t;
    using StreamOption = int32_t;
    static constexpr StreamOption STREAM_OPTION_UNRECTIFIED = 0x10000;

    // Slot 2.
    virtual kztStatus QueryStreamProjectionParameters(StreamType type, StreamCalibration* calib,
                                                      StreamTransform* trans) = 0;

    class CalibrationEx : public KZTBase {
    public:
        static constexpr uint32_t CUID = 0x708D3F6A;
        // Slot 2.
        virtual kztStatus QueryStreamProjectionParametersEx(StreamType type, StreamOption option,
                                                            StreamCalibration* calib, StreamTransform* trans) = 0;

    protected:
        ~CalibrationEx() = default;
    };

protected:
    ~KZTCalibration() = default;
};

static_assert(sizeof(KZTCalibration::StreamCalibration) == 40);
static_assert(sizeof(KZTCalibration::StreamTransform) == 48);
