// The stereo camera's projection object: construction and reset, the derivation of the mapping
// parameters with their two fits, the point operations and the calibration queries.
#include "HX7Projection.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "LeastSquares.h"
#include "PointChecks.h"
#include "ProjectionLog.h"

namespace kzt::projection {

namespace {

// Reported when a projected point falls off the target image. The output is still written, and
// being positive the value is distinct from the negative failure codes.
constexpr kztStatus kOutsideImage = 105;

// Applies radial and tangential distortion in place to a point on the plane z = 1. Both results
// are computed before either input is overwritten, since each needs the original x and y. With k1
// = 0.1 and the rest zero, (1, 0) becomes (1.1, 0).
void Distort(double& x, double& y, const ZpkProjDistortion& d) {
    const double r2 = x * x + y * y;
    const double radial = 1 + d.k1 * r2 + d.k2 * r2 * r2 + d.k3 * r2 * r2 * r2;
    const double xd = radial * x + 2 * d.p1 * x * y + d.p2 * (r2 + 2 * x * x);
    const double yd = radial * y + 2 * d.p2 * x * y + d.p1 * (r2 + 2 * y * y);
    x = xd;
    y = yd;
}

// The third radial coefficient goes last, after the tangential pair. The columns and the solution
// in FitInverseDistortion follow this same order k1, k2, p1, p2, k3.
ZpkProjDistortion DistortionOf(const KZTCalibration::StreamCalibration& c) {
    return {c.radialDistortion[0], c.radialDistortion[1], c.tangentialDistortion[0], c.tangentialDistortion[1],
            c.radialDistortion[2]};
}

const char kInitialize[] = "kztStatus HX7Projection::Initialize(bool)";

}  // namespace

// Finds coefficients that, put through the same distortion formula, take distorted points back to
// undistorted ones. Sample points are distorted with `d`, and the formula is linear in its
// coefficients, so one least-squares solve gives them. `normalised` is fx, cx, fy, cy for image
// coordinates running from -1 to 1. Returns -1 with `inverse` zeroed when the solve fails.
int32_t FitInverseDistortion(const ZpkProjDistortion& d, const float normalised[4], ZpkProjDistortion& inverse) {
    inverse = {};
    // The border ring of the normalised image: s and t from -1 by the float step 0.1 (in double),
    // the pairs with s or t outside (-0.7, 0.7).
    double samples[20];
    int count = 0;
    // The float 0.1 is slightly above 0.1, so the twentieth sample is about 0.90000003 and the
    // next would pass 1. That gives 20 samples, which the count test also enforces as the array's
    // limit.
    for (double s = -1.0; s < 1.0 && count < 20; s += double(0.1f)) samples[count++] = s;
    const double inner = double(0.7f);
    // Sized for two rows from each of the 400 pairs. Skipping the 13 x 13 inner pairs leaves 231
    // pairs, hence 462 rows.
    double a[2 * 400 * 5], b[2 * 400];
    int32_t rows = 0;
    for (int ti = 0; ti < count; ++ti)
        for (int si = 0; si < count; ++si) {
            const double s = samples[si], t = samples[ti];
            if (s > -inner && s < inner && t > -inner && t < inner) continue;
            // Undoes the normalised intrinsics to get a point on the plane z = 1: with focal
            // length 2 and centre 0, s = -1 gives x = -0.5.
            const double x = (s - normalised[1]) / normalised[0], y = (t - normalised[3]) / normalised[2];
            double xd = x, yd = y;
            // Works on copies, because the undistorted x and y are the targets of the fit.
            Distort(xd, yd, d);
            const double rd2 = xd * xd + yd * yd;
            // Each entry is what multiplies one coefficient in the distortion formula, evaluated
            // at the distorted point. Row 0 is the x equation, row 1 the y equation.
            const double row0[5] = {xd * rd2, xd * rd2 * rd2, 2 * xd * yd, rd2 + 2 * xd * xd, xd * rd2 * rd2 * rd2};
            const double row1[5] = {yd * rd2, yd * rd2 * rd2, rd2 + 2 * yd * yd, 2 * xd * yd, yd * rd2 * rd2 * rd2};
            std::memcpy(a + 5 * rows, row0, sizeof row0);
            // The formula's leading 1 contributes xd itself, which has no unknown, so it moves to
            // the right-hand side and leaves the correction x - xd.
            b[rows++] = x - xd;
            std::memcpy(a + 5 * rows, row1, sizeof row1);
            b[rows++] = y - yd;
        }
    double x[5];
    if (SolveLeastSquares(rows, 5, a, b, x) != 0) return -1;
    inverse = {float(x[0]), float(x[1]), float(x[2]), float(x[3]), float(x[4])};
    return 0;
}

// Fits the transform that undoes P -> R P + t, from points pushed through it. R = identity with t
// = (25, 0, 0) gives identity and (-25, 0, 0), up to rounding. Returns -1 with both outputs zeroed
// if one of the axes cannot be solved.
int32_t FitInverseTransform(const float r[9], const float t[3], float inverseRotation[9], float inverseTranslation[3]) {
    std::memset(inverseRotation, 0, 9 * sizeof(float));
    std::memset(inverseTranslation, 0, 3 * sizeof(float));
    // Q = R P + t over a grid; each axis i weighted by Q_i: Q_i (a_i . Q + s_i) = Q_i P_i. The
    // 300 x 12 system has no row that couples two axes, so it is three 100 x 4 solves.
    double p[100][3], q[100][3];
    int n = 0;
    // Four depths by five heights by five widths make the 100 points that the arrays are sized
    // for.
    for (double z : {500.0, 1000.0, 1500.0, 2000.0})
        for (double y : {-1000.0, -500.0, 0.0, 500.0, 1000.0})
            for (double xv : {-1000.0, -500.0, 0.0, 500.0, 1000.0}) {
                p[n][0] = xv, p[n][1] = y, p[n][2] = z;
                for (int i = 0; i < 3; ++i)
                    q[n][i] = double(r[3 * i]) * xv + double(r[3 * i + 1]) * y + double(r[3 * i + 2]) * z + t[i];
                ++n;
            }
    // Results collect here and are copied out after the third axis, so a failure midway cannot
    // leave a half-written transform.
    float rotation[9], translation[3];
    for (int axis = 0; axis < 3; ++axis) {
        double a[100 * 4], b[100], x[4];
        for (int k = 0; k < n; ++k) {
            // A point whose coordinate on this axis is 0 yields a row of zeros and has no
            // influence. With an identity transform that is 20 of the 100 points for x.
            const double w = q[k][axis];
            a[4 * k] = w * q[k][0], a[4 * k + 1] = w * q[k][1], a[4 * k + 2] = w * q[k][2], a[4 * k + 3] = w;
            b[k] = w * p[k][axis];
        }
        if (SolveLeastSquares(n, 4, a, b, x) != 0) return -1;
        // The first three unknowns are one row of the inverse rotation, the fourth is that axis's
        // translation.
        for (int c = 0; c < 3; ++c) rotation[3 * axis + c] = float(x[c]);
        translation[axis] = float(x[3]);
    }
    std::memcpy(inverseRotation, rotation, sizeof rotation);
    std::memcpy(inverseTranslation, translation, sizeof translation);
    return 0;
}

// A failed zpkInit is logged but does not stop construction. The projections stay unavailable
// until Initialize has run on filled-in parameters.
HX7Projection::HX7Projection(KZTSession* session, bool enhanced) : m_session(session), m_enhanced(enhanced) {
    if (const ZpkResult status = zpkInit(); status != ZPK_OK)
        LogText(tqsdk::LOG_WARN, kSourceM710, 66, "HX7Projection::HX7Projection(KZTSession*, bool)",
                "zpkInit failed: %d", static_cast<int>(status));
    ResetProfile();
}

HX7Projection::~HX7Projection() { ResetProfile(); }

// Drops the derived state and frees both buffers, returning to the uninitialised state; the
// destructor uses it too. The lock makes it wait for a call still working in m_work. Clearing each
// capacity along with its pointer makes the next user allocate afresh.
void HX7Projection::ResetProfile() {
    std::lock_guard lock(m_lock);
    m_initializeStatus = 0;
    m_colorDistortion = {};
    m_inverseDistortion = {};
    m_distortionFitted = true;  // zero coefficients are the fit of zero distortion
    zpkProjFree(m_spec);
    m_spec = nullptr;
    m_specCapacity = 0;
    zpkProjFree(m_work);
    m_work = nullptr;
    m_workCapacity = 0;
}

// Derives intrinsics, transforms, the depth spec and the inverse fits from m_params, which must be
// filled in first. Depth and colour are handled separately, and the call succeeds if at least one
// is usable, so callers learn from the status bits which one is.
kztStatus HX7Projection::Initialize(bool mirrored) {
    const HX7ProjectionParameters& p = m_params;
    // Cleared first and set again at the very end, so a return in between leaves the object
    // uninitialised rather than half updated.
    m_initializeStatus = 0;
    int32_t status = 0;
    if (p.depthWidth != 0 && p.depthHeight != 0) status |= DEPTH_INITIALIZED;
    // Colour needs its image size and also the size belonging to the calibration in use, rectified
    // or not, since mirroring and normalising work with that size.
    if (p.colorWidth != 0 && p.colorHeight != 0 &&
        (p.colorRectified ? p.rectColorWidth != 0 && p.rectColorHeight != 0
                          : p.nonRectColorWidth != 0 && p.nonRectColorHeight != 0))
        status |= COLOR_INITIALIZED;
    if (status == 0) return KZT_STATUS_HANDLE_INVALID;

    // Without a session both defaults are combined, which includes the rear bit, so `flipped` is
    // then true.
    const KZTSession::CoordinateSystem system =
        m_session ? m_session->QueryCoordinateSystem() : KZTSession::COORDINATE_SYSTEM_FRONT_DEFAULT |
                                                             KZTSession::COORDINATE_SYSTEM_REAR_DEFAULT;
    const bool flipped = (system & KZTSession::COORDINATE_SYSTEM_REAR_DEFAULT) != 0;

    const KZTCalibration::StreamCalibration& depth = p.depthCalibration;
    m_depthIntrinsics = {depth.focalLength[0], depth.principalPoint[0], depth.focalLength[1], depth.principalPoint[1]};
    std::memcpy(m_mapTranslation, p.depthToColorTranslation, sizeof m_mapTranslation);
    if (flipped) m_depthIntrinsics.fy = -m_depthIntrinsics.fy;
    if (mirrored) {
        // Mirroring turns column u into width - 1 - u. Negating fx and reflecting cx the same way
        // keeps each point's x unchanged: for width 640, cx = 320 becomes 319.
        m_depthIntrinsics.fx = -m_depthIntrinsics.fx;
        m_depthIntrinsics.cx = float(p.depthWidth - 1) - m_depthIntrinsics.cx;
    }

    if (status & DEPTH_INITIALIZED) {
        const ZpkRoiSize size{p.depthWidth, p.depthHeight};
        int32_t bytes = 0;
        static_cast<void>(zpkProjSpecSize(size, &bytes));
        // The spec buffer is reused when large enough. Capacity is zeroed before the allocation so
        // that a failure is not mistaken for a usable buffer next time.
        if (m_specCapacity < bytes) {
            zpkProjFree(m_spec);
            m_specCapacity = 0;
            m_spec = static_cast<ZpkProjSpec*>(zpkProjAllocBytes(bytes));
            if (!m_spec) {
                LogText(tqsdk::LOG_ERROR, kSourceM710, 420, kInitialize, "mapping spec of %d bytes not allocated",
                        bytes);
                return KZT_STATUS_ALLOC_FAILED;
            }
            // The spec's own unchanged-inputs test reads its header.
            std::memset(m_spec, 0, sizeof(ZpkProjSpec));
            m_specCapacity = bytes;
        }
        // Must follow the sign changes above, since the spec is built from the flipped and
        // mirrored depth intrinsics.
        static_cast<void>(zpkProjSpecInit(size, &m_depthIntrinsics, nullptr, m_spec));
    }

    if (status & COLOR_INITIALIZED) {
        const KZTCalibration::StreamCalibration& colour = p.colorCalibration;
        m_colorIntrinsics = {colour.focalLength[0], colour.principalPoint[0], colour.focalLength[1],
                             colour.principalPoint[1]};
        if (p.colorRectified) {
            if (mirrored) {
                m_colorIntrinsics.fx = -m_colorIntrinsics.fx;
                m_colorIntrinsics.cx = float(p.rectColorWidth - 1) - m_colorIntrinsics.cx;
            }
            if (flipped) {
                m_colorIntrinsics.fy = -m_colorIntrinsics.fy;
                // With no rotation to absorb the flip, fy and the y translation change sign
                // together: -fy (-y - t) equals fy (y + t), so the pixel stays the same.
                m_mapTranslation[1] = -m_mapTranslation[1];
            }
        } else {
            if (mirrored) {
                m_colorIntrinsics.fx = -m_colorIntrinsics.fx;
                m_colorIntrinsics.cx = float(p.nonRectColorWidth - 1) - m_colorIntrinsics.cx;
            }
            // Flipped depth points P' = diag(1, -1, 1) P reach the unflipped colour frame through
            // R diag(1, -1, 1) and the same t; the inverse fit then undoes exactly that.
            std::memcpy(m_mapRotation, p.depthToColorRotation, sizeof m_mapRotation);
            // Negates the middle column, elements 1, 4 and 7, which multiplies R by diag(1, -1, 1)
            // from the right.
            if (flipped)
                for (int row = 0; row < 3; ++row) m_mapRotation[3 * row + 1] = -m_mapRotation[3 * row + 1];
            // Has to come after the flip so that the inverse belongs to the rotation really used.
            // ProjectColorToCamera relies on this pair.
            bool fitted =
                FitInverseTransform(m_mapRotation, m_mapTranslation, m_inverseRotation, m_inverseTranslation) == 0;
            if (!fitted)
                LogText(tqsdk::LOG_ERROR, kSourceM710, 452, kInitialize,
                        "inverse transform fit failed: colour parameters incomplete");

            const ZpkProjDistortion distortion = DistortionOf(colour);
            // This fit is skipped when the coefficients match the stored ones bit for bit and the
            // last fit succeeded.
            if (!m_distortionFitted || std::memcmp(&distortion, &m_colorDistortion, sizeof distortion) != 0) {
                m_colorDistortion = distortion;
                const float width = float(p.nonRectColorWidth), height = float(p.nonRectColorHeight);
                // Rescales pixel intrinsics so the image spans -1 to 1: width 640, focal length
                // 600 and centre 320 give 1.875 and 0. They come from the calibration, not from
                // m_colorIntrinsics, whose fx mirroring may have negated.
                const float normalised[4] = {2 * colour.focalLength[0] / width,
                                             2 * colour.principalPoint[0] / width - 1,
                                             2 * colour.focalLength[1] / height,
                                             2 * colour.principalPoint[1] / height - 1};
                ++m_inverseDistortionFits;
                m_distortionFitted = true;
                if (FitInverseDistortion(distortion, normalised, m_inverseDistortion) != 0) {
                    m_distortionFitted = false;  // the next profile fits again, whatever its distortion
                    fitted = false;
                    LogText(tqsdk::LOG_ERROR, kSourceM710, 470, kInitialize,
                            "inverse distortion fit failed: colour parameters incomplete");
                }
            }
            // One failed fit withdraws colour as a whole, as its projections need both inverses or
            // neither. Depth keeps its bit, and the call can still succeed.
            if (!fitted) status &= ~COLOR_INITIALIZED;
        }
    }
    m_initializeStatus = status;
    return status == 0 ? KZT_STATUS_HANDLE_INVALID : KZT_STATUS_NO_ERROR;
}

// Checks without altering the points. The upper bounds are exclusive: for width 640, x = 639.9 is
// inside and 640 is outside.
kztStatus HX7Projection::OutsideStatus(const KZTPointF32* points, int32_t count, int32_t width, int32_t height) {
    for (int32_t i = 0; i < count; ++i)
        if (points[i].x < 0 || points[i].x >= float(width) || points[i].y < 0 || points[i].y >= float(height))
            return kOutsideImage;
    return KZT_STATUS_NO_ERROR;
}

namespace {
// The mapping calls take flat float arrays, so a point array is viewed as its consecutive
// coordinates; the overloads keep const inputs const.
const float* Floats(const void* points) { return static_cast<const float*>(points); }
float* Floats(void* points) { return static_cast<float*>(points); }
}  // namespace

// Checks an argument before any output is written; on failure it logs the condition and leaves the
// calling method with `status`.
#define HX7_CHECK_ARG(condition, text, line, status)                           \
    do {                                                                       \
        if (!(condition)) {                                                    \
            LogFailedOn(text, kSourceM710, line, __PRETTY_FUNCTION__);         \
            return status;                                                     \
        }                                                                      \
    } while (0)

// Turns depth pixels with their depth values into 3D points. Pixels are not range-checked, so
// there is no outside status.
kztStatus HX7Projection::ProjectDepthToCamera(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPoint3DF32* pos3d) {
    HX7_CHECK_ARG(npoints >= 0, "(npoints >= 0)", 550, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos_uvz, "pos_uvz", 551, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos3d, "pos3d", 552, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    // The optional arguments run in the order of the work: source intrinsics, source distortion,
    // rotation, translation, target distortion, target intrinsics. A null skips that step; here
    // just the source intrinsics are given, so the result stays 3D.
    static_cast<void>(zpkProjMapPoints(Floats(pos_uvz), Floats(pos3d), npoints, &m_depthIntrinsics, nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
    return KZT_STATUS_NO_ERROR;
}

// Projects 3D points to depth pixels. Points off the image keep their computed coordinates and
// only change the returned status.
kztStatus HX7Projection::ProjectCameraToDepth(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_uv) {
    HX7_CHECK_ARG(npoints >= 0, "(npoints >= 0)", 562, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos3d, "pos3d", 563, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos_uv, "pos_uv", 564, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    static_cast<void>(zpkProjMapPoints(Floats(pos3d), Floats(pos_uv), npoints, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &m_depthIntrinsics));
    // Runs before OutsideStatus, so the status is judged on the coordinates the caller receives.
    MarkUnplaceable(pos3d, pos_uv, npoints);
    return OutsideStatus(pos_uv, npoints, m_params.depthWidth, m_params.depthHeight);
}

// Takes colour pixels with depth back to the depth camera's 3D frame, reversing
// ProjectCameraToColor.
kztStatus HX7Projection::ProjectColorToCamera(int32_t npoints, const KZTPoint3DF32* pos_ijz, KZTPoint3DF32* pos3d) {
    HX7_CHECK_ARG(npoints >= 0, "(npoints >= 0)", 585, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos_ijz, "pos_ijz", 586, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos3d, "pos3d", 587, KZT_STATUS_HANDLE_INVALID);
    if (!ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    if (m_params.colorRectified) {
        // Rectified colour is a pure shift, so negating the translation is its exact inverse and
        // no fit is needed. m_mapTranslation already carries a flip of y.
        const float back[3] = {-m_mapTranslation[0], -m_mapTranslation[1], -m_mapTranslation[2]};
        static_cast<void>(zpkProjMapPoints(Floats(pos_ijz), Floats(pos3d), npoints, &m_colorIntrinsics, nullptr,
                                           nullptr, back, nullptr, nullptr));
    } else {
        // Unrectified colour uses the two fitted inverses in turn: first the distortion is
        // removed, then the point is rotated and moved back.
        static_cast<void>(zpkProjMapPoints(Floats(pos_ijz), Floats(pos3d), npoints, &m_colorIntrinsics,
                                           &m_inverseDistortion, m_inverseRotation, m_inverseTranslation, nullptr,
                                           nullptr));
    }
    return KZT_STATUS_NO_ERROR;
}

kztStatus HX7Projection::ProjectCameraToColor(int32_t npoints, const KZTPoint3DF32* pos3d, KZTPointF32* pos_ij) {
    HX7_CHECK_ARG(npoints >= 0, "(npoints >= 0)", 606, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos3d, "pos3d", 607, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos_ij, "pos_ij", 608, KZT_STATUS_HANDLE_INVALID);
    if (!ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    const bool rectified = m_params.colorRectified;
    static_cast<void>(zpkProjMapPoints(Floats(pos3d), Floats(pos_ij), npoints, nullptr, nullptr,
                                       rectified ? nullptr : m_mapRotation, m_mapTranslation,
                                       rectified ? nullptr : &m_colorDistortion, &m_colorIntrinsics));
    // The input is in the depth camera's frame, but whether a point can be placed depends on the
    // colour camera's. The callback applies the same rotation and translation without distortion
    // or intrinsics, giving the points in that frame.
    MarkUnplaceableMoved(pos3d, pos_ij, npoints, [&](const KZTPoint3DF32* in, KZTPoint3DF32* out, int32_t n) {
        static_cast<void>(zpkProjMapPoints(Floats(in), Floats(out), n, nullptr, nullptr,
                                           rectified ? nullptr : m_mapRotation, m_mapTranslation, nullptr, nullptr));
    });
    return OutsideStatus(pos_ij, npoints, m_params.colorWidth, m_params.colorHeight);
}

// Goes from depth pixels to colour pixels in a single mapping call, passing both cameras'
// intrinsics. Unlike ProjectCameraToColor it replaces outside positions by (-1, -1).
kztStatus HX7Projection::MapDepthToColor(int32_t npoints, const KZTPoint3DF32* pos_uvz, KZTPointF32* pos_ij) {
    HX7_CHECK_ARG(npoints >= 0, "(npoints >= 0)", 765, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos_uvz, "pos_uvz", 766, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos_ij, "pos_ij", 767, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized() || !ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    const bool rectified = m_params.colorRectified;
    static_cast<void>(zpkProjMapPoints(Floats(pos_uvz), Floats(pos_ij), npoints, &m_depthIntrinsics, nullptr,
                                       rectified ? nullptr : m_mapRotation, m_mapTranslation,
                                       rectified ? nullptr : &m_colorDistortion, &m_colorIntrinsics));
    MarkUnplaceable(pos_uvz, pos_ij, npoints);
    kztStatus result = KZT_STATUS_NO_ERROR;
    const float width = float(m_params.colorWidth), height = float(m_params.colorHeight);
    // OutsideStatus would stop at the first outside point; this loop visits each one because it
    // also overwrites it. For width 1920, x = 1920 becomes (-1, -1) and the result is 105.
    for (int32_t i = 0; i < npoints; ++i) {
        KZTPointF32& p = pos_ij[i];
        if (p.x < 0 || p.x >= width || p.y < 0 || p.y >= height) {
            p = {-1.0f, -1.0f};
            result = kOutsideImage;
        }
    }
    return result;
}

// Refuses whenever the current colour is unrectified, even if depth is asked for. Option 0 leaves
// the unrectified bit clear, so the extended query returns the rectified set.
kztStatus HX7Projection::QueryStreamProjectionParameters(StreamType type, StreamCalibration* calib,
                                                         StreamTransform* trans) {
    if (!m_params.colorRectified) {
        LogText(tqsdk::LOG_ERROR, kSourceM710, 1114, __PRETTY_FUNCTION__,
                "QueryStreamProjectionParameters: should return rectified stream calibration only");
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    return QueryStreamProjectionParametersEx(type, 0, calib, trans);
}

// Copies calibration and transform straight from the parameters, without the mirroring and
// flipping that Initialize applies to its own intrinsics. Type 1 is colour and type 2 is depth.
kztStatus HX7Projection::QueryStreamProjectionParametersEx(StreamType type, StreamOption option,
                                                           StreamCalibration* calib, StreamTransform* trans) {
    HX7_CHECK_ARG(calib, "calib", 1120, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(trans, "trans", 1121, KZT_STATUS_HANDLE_INVALID);
    if (type == 1) {
        HX7_CHECK_ARG(ColorInitialized(), "m_initializeStatus & COLOR_INITIALIZED", 1126, KZT_STATUS_DATA_UNAVAILABLE);
        // The option alone chooses the set, whatever kind of colour the projection currently works
        // with.
        const bool unrectified = (option & STREAM_OPTION_UNRECTIFIED) != 0;
        *calib = unrectified ? m_params.nonRectColorCalibration : m_params.rectColorCalibration;
        *trans = unrectified ? m_params.nonRectColorTransform : m_params.rectColorTransform;
    } else if (type == 2) {
        // Depth is the reference frame of the transforms, so its own is the identity rotation with
        // zero translation.
        HX7_CHECK_ARG(DepthInitialized(), "m_initializeStatus & DEPTH_INITIALIZED", 1138, KZT_STATUS_DATA_UNAVAILABLE);
        *calib = m_params.depthCalibration;
        *trans = {{0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    } else {
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    // Overwrites the copied model for both stream types, on the caller's copy and not in m_params.
    calib->model = 0x20000F;
    // Zero in all four values marks a calibration that was not filled in. Both outputs have been
    // written by then, so callers must go by the status.
    if (calib->focalLength[0] == 0 && calib->focalLength[1] == 0 && calib->principalPoint[0] == 0 &&
        calib->principalPoint[1] == 0) {
        LogText(tqsdk::LOG_ERROR, kSourceM710, 1161, __PRETTY_FUNCTION__,
                "QueryStreamProjectionParametersEx: requested calibration data is not valid");
        return KZT_STATUS_DATA_UNAVAILABLE;
    }
    return KZT_STATUS_NO_ERROR;
}

}  // namespace kzt::projection
