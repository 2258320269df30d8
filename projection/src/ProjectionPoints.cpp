// The front cameras' point operations and calibration queries.
#include <cmath>
#include <cstring>

#include "PointChecks.h"
#include "Projection.h"
#include "ProjectionLog.h"

namespace kzt::projection {

namespace {

// The same status as the constant of this name in ProjectionImages.cpp; change both together.
constexpr kztStatus kOutsideImage = 105;
// Limit for the determinant in ProjectColorToCamera: the reciprocal of a smaller value can
// overflow to infinity.
constexpr float kSmallestNormal = 1.17549435e-38f;

// Lets the point arrays be passed as plain float runs, which relies on the point structs holding
// just their coordinates, without padding.
const float* Floats(const void* p) { return static_cast<const float*>(p); }
float* Floats(void* p) { return static_cast<float*>(p); }

#define ZELTA_CHECK_ARG(condition, text, status)                                 \
    do {                                                                         \
        if (!(condition)) {                                                      \
            LogFailedOn(text, kSourceZelta, __LINE__, __PRETTY_FUNCTION__);      \
            return status;                                                       \
        }                                                                        \
    } while (0)

}  // namespace

// Takes depth pixels with their depth, removes the intrinsics and the lens distortion, then
// applies m_FlipY to get y up. Without a record it succeeds and leaves `pos3d` untouched, as do
// the other point operations here.
kztStatus Projection::ProjectDepthToCamera(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPoint3DF32* pos3d) {
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints >= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(pos2d, "pos2d", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(pos3d, "pos3d", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    static_cast<void>(zpkProjMapPoints(Floats(pos2d), Floats(pos3d), npoints, &m_DepthIntrinsics, &m_DepthUndistortion,
                                       m_FlipY, nullptr, nullptr, nullptr));
    return KZT_STATUS_NO_ERROR;
}

// Runs ProjectDepthToCamera's steps backwards: the flip first, then the fitted forward distortion,
// then the intrinsics.
kztStatus Projection::ProjectCameraToDepth(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_uv) {
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints >= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(pos3d, "pos3d", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(pos_uv, "pos_uv", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    static_cast<void>(zpkProjMapPoints(Floats(pos3d), Floats(pos_uv), npoints, nullptr, nullptr, m_FlipY, nullptr,
                                       &m_DepthDistortion, &m_DepthIntrinsics));
    // Must come before the bounds test: NaN fails each of its comparisons and would pass as a
    // point inside the picture.
    MarkUnplaceable(pos3d, pos_uv, npoints);
    const float w = float(m_DepthWidth), h = float(m_DepthHeight);
    // Stops at the first point outside, but by now all points are mapped. Finite positions outside
    // the picture keep their values, unlike in MapDepthToColor.
    for (int32_t i = 0; i < npoints; ++i)
        if (pos_uv[i].x < 0 || pos_uv[i].x >= w || pos_uv[i].y < 0 || pos_uv[i].y >= h) return kOutsideImage;
    return KZT_STATUS_NO_ERROR;
}

// Finds the x and y that project to the given colour pixel at the given depth z. Writing the
// projection as two fractions with a common denominator and multiplying out gives two linear
// equations in x and y, solved by Cramer's rule.
kztStatus Projection::ProjectColorToCamera(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPoint3DF32* pos3d) {
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints >= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(pos2d, "pos2d", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(pos3d, "pos3d", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    const float* a = m_ColorProjectionMatrix;
    const float* b = m_ColorProjectionOffset;
    const float rw = 1.0f / float(m_ColorWidth), rh = 1.0f / float(m_ColorHeight);
    // A 4:3 picture is treated as the middle three quarters of the width that the matrix covers: u
    // = 0 becomes 0.125 and u = 1 becomes 0.875. A size of 640 by 480 qualifies, since both
    // products are 1920.
    const bool fourThree = 3 * m_ColorWidth == 4 * m_ColorHeight;
    kztStatus result = KZT_STATUS_NO_ERROR;
    for (int32_t k = 0; k < npoints; ++k) {
        const float z = pos2d[k].z;
        float u = pos2d[k].x * rw;
        const float v = pos2d[k].y * rh;
        if (m_Mirrored == 1) u = 1 - u;
        if (fourThree) u = (u + 0.16666667f) * 3 * 0.25f;
        // The matrix works with coordinates from -1 to 1 across the picture, so 0.75 becomes 0.5.
        const float n = (u - 0.5f) * 2, m = (v - 0.5f) * 2;
        const float e1 = a[6] * n - a[0], e2 = a[7] * n - a[1], e3 = a[6] * m - a[3], e4 = a[7] * m - a[4];
        const float det = e4 * e1 - e3 * e2;
        // Written as a negated comparison so that a NaN determinant is caught as well. The point
        // becomes the origin and the remaining points are still solved.
        if (!(std::fabs(det) > kSmallestNormal)) {
            pos3d[k] = {0, 0, 0};
            result = kOutsideImage;
            continue;
        }
        const float r1 = (a[2] - a[8] * n) * z + b[0] - b[2] * n;
        const float r2 = (a[5] - a[8] * m) * z + b[1] - b[2] * m;
        const float inverse = 1.0f / det;
        // The y numerator has its sign reversed, which turns the matrix's y down into y up. With
        // an identity matrix, no offset, n = 0.5, m = 0.25 and z = 2, det is 1, r1 is -1 and r2 is
        // -0.5, giving (1, -0.5, 2).
        pos3d[k] = {(r1 * e4 - r2 * e2) * inverse, (r1 * e3 - r2 * e1) * inverse, z};
    }
    return result;
}

kztStatus Projection::ProjectCameraToColor(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_ij) {
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints >= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(pos3d, "pos3d", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(pos_ij, "pos_ij", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    // Camera y up is depth-camera y down: the matrix's second column negated.
    float a[9];
    std::memcpy(a, m_ColorProjectionMatrix, sizeof a);
    a[1] = -a[1], a[4] = -a[4], a[7] = -a[7];
    static_cast<void>(zpkProjMapPoints(Floats(pos3d), Floats(pos_ij), npoints, nullptr, nullptr, a,
                                       m_ColorProjectionOffset, nullptr, &m_ColorPixelTransform));
    // Repeats the mapping without the pixel transform to get each point's z in the colour camera's
    // space. A point in front of the depth camera can still lie behind the colour camera. Both
    // mappings must use the same matrix `a`.
    MarkUnplaceableMoved(pos3d, pos_ij, npoints, [&](const KZTPoint3DF32* in, KZTPoint3DF32* out, int32_t n) {
        static_cast<void>(
            zpkProjMapPoints(Floats(in), Floats(out), n, nullptr, nullptr, a, m_ColorProjectionOffset, nullptr, nullptr));
    });
    const float w = float(m_ColorWidth), h = float(m_ColorHeight);
    for (int32_t i = 0; i < npoints; ++i)
        if (pos_ij[i].x < 0 || pos_ij[i].x >= w || pos_ij[i].y < 0 || pos_ij[i].y >= h) return kOutsideImage;
    return KZT_STATUS_NO_ERROR;
}

kztStatus Projection::MapDepthToColor(int32_t npoints, const KZTPoint3DF32* pos2d, KZTPointF32* posc) {
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints >= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(pos2d, "pos2d", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(posc, "posc", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    static_cast<void>(zpkProjMapPoints(Floats(pos2d), Floats(posc), npoints, &m_DepthIntrinsics, &m_DepthUndistortion,
                                       m_ColorProjectionMatrix, m_ColorProjectionOffset, nullptr,
                                       &m_ColorPixelTransform));
    MarkUnplaceable(pos2d, posc, npoints);
    // The last column and row are inside here.
    const float right = float(m_ColorWidth - 1), bottom = float(m_ColorHeight - 1);
    kztStatus result = KZT_STATUS_NO_ERROR;
    for (int32_t i = 0; i < npoints; ++i)
        if (posc[i].x < 0 || posc[i].x > right || posc[i].y < 0 || posc[i].y > bottom) {
            posc[i] = {-1.0f, -1.0f};
            result = kOutsideImage;
        }
    return result;
}

kztStatus Projection::QueryStreamProjectionParameters(StreamType type, StreamCalibration* calib,
                                                      StreamTransform* trans) {
    // Option 0 has no unrectified bit set, so this always passes the first check of the Ex form.
    return QueryStreamProjectionParametersEx(type, 0, calib, trans);
}

kztStatus Projection::QueryStreamProjectionParametersEx(StreamType type, StreamOption option,
                                                        StreamCalibration* calib, StreamTransform* trans) {
    if (option & STREAM_OPTION_UNRECTIFIED) {
        LogWideError("QueryStreamProjectionParametersEx: stream should return rectified calibration only, use "
                     "<STREAM_OPTION_ANY> flag instead",
                     kSourceZelta, __LINE__, __PRETTY_FUNCTION__);
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    ZELTA_CHECK_ARG(calib, "calibration", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(trans, "transformation", KZT_STATUS_HANDLE_INVALID);
    const bool colour = type == 1;
    // Type 1 is the colour stream; 2 and 4 share the depth camera's calibration.
    if (!colour && type != 2 && type != 4) return KZT_STATUS_PARAM_UNSUPPORTED;
    // The matrices are normalised to -1 to 1, so half the picture size converts them to pixels:
    // with W = 640, a K[0] of 1.5 gives a focal length of 480 and a K[2] of 0 gives a centre of
    // 320.
    const float W = float(colour ? m_ColorWidth : m_DepthWidth), H = float(colour ? m_ColorHeight : m_DepthHeight);
    const float* K = colour ? m_Calibration.colorMatrix : m_Calibration.depthMatrix;
    float d[5];  // k1, k2, p1, p2, k3
    // Both sources must begin with five floats in the order noted above. The result groups them
    // differently: k1, k2, k3 and then p1, p2.
    if (colour) std::memcpy(d, m_Calibration.colorDistortion, sizeof d);
    else std::memcpy(d, &m_Calibration.depthDistortion, sizeof d);
    *calib = {{W * K[0] * 0.5f, H * K[4] * 0.5f}, {(K[2] + 1) * W * 0.5f, (K[5] + 1) * H * 0.5f}, {d[0], d[1], d[4]},
              {d[2], d[3]}, m_DeviceModel};
    // The depth camera is the origin of the camera space, so its own transform is the identity
    // with no translation.
    if (colour) {
        std::memcpy(trans->translation, m_Calibration.translation, sizeof trans->translation);
        std::memcpy(trans->rotation, m_Calibration.rotation, sizeof trans->rotation);
    } else {
        *trans = {{0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    }
    return KZT_STATUS_NO_ERROR;
}

}  // namespace kzt::projection
