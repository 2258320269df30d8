// The front cameras' projection object: construction, its buffers, the parameter record with its
// header forms, and the forward depth distortion fit.
#include <cmath>
#include <cstring>
#include <utility>

#include "LeastSquares.h"
#include "Projection.h"
#include "ProjectionLog.h"

namespace kzt::projection {

namespace {

// All eight bytes take part in the comparison, the closing zero included, so a longer word that
// merely starts with these letters does not count as a tag.
constexpr char kTag[8] = {'V', 'e', 'R', 's', 'I', 'o', 'N', 0};
// Payload bytes without any header. Both end in the same 112 floats (448 bytes): 28 + 448 = 476
// and 20 + 448 = 468.
constexpr int32_t kM530Size = 476, kM540Size = 468;
// At this limit the mapping spec still has a 32-bit size: 64 + 8 x 8192 x 8192 = 536,870,976
// bytes.
constexpr int32_t kMaxSize = 8192;

// Copies instead of casting the pointer, because a field of the byte buffer need not be aligned
// for T. It checks no bounds: the caller must already know that offset + sizeof(T) lies within the
// record.
template <class T>
T At(const uint8_t* data, size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

// Applies the distortion model in place. Both results are computed from the old x and y before
// either is overwritten. With k1 = 0.1 and the rest 0, (1, 0) has r2 = 1 and rho = 1.1 and becomes
// (1.1, 0).
void Forward(double& x, double& y, const ZpkProjDistortion& c) {
    const double r2 = x * x + y * y;
    const double rho = 1 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2;
    const double xd = x * rho + 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
    const double yd = y * rho + c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
    x = xd, y = yd;
}

const char kSetProfile[] = "virtual kztStatus Projection::SetProfile(KZTSerializableService::ProfileInfo*, uint8_t*)";

}  // namespace

// A failed zpkInit is logged and construction goes on. ReleaseBuffers then sets the starting
// state, but it also frees m_Spec and m_Scratch, so both must already be null or own a block here.
Projection::Projection(KZTSession* session, KZTCapture::DeviceModel model) : m_Session(session), m_DeviceModel(model) {
    if (const ZpkResult status = zpkInit(); status != ZPK_OK)
        LogText(tqsdk::LOG_ERROR, kSourceZelta, 57, "Projection::Projection(KZTSession&, KZTCapture::DeviceModel)",
                "zpkInit failed: %d", static_cast<int>(status));
    ReleaseBuffers();
}

Projection::~Projection() {
    LogText(tqsdk::LOG_TRACE, kSourceZelta, __LINE__, "Projection::~Projection", "Projection::~Projection");
    ReleaseBuffers();
    LogText(tqsdk::LOG_TRACE, kSourceZelta, __LINE__, "Projection::~Projection", "Projection::~Projection - end");
}

// Takes m_Lock itself. Zeroing the capacities makes the next SetProfile allocate again. The two
// distortions are cleared together because they form a pair: zero undistortion has zero distortion
// as its inverse, so SetProfile may reuse them for an all-zero record.
void Projection::ReleaseBuffers() {
    std::lock_guard lock(m_Lock);
    zpkProjFree(m_Spec);
    m_Spec = nullptr;
    m_SpecCapacity = 0;
    zpkProjFree(m_Scratch);
    m_Scratch = nullptr;
    m_ScratchCapacity = 0;
    m_ColorWidth = 0;
    m_DepthDistortion = {};
    m_DepthUndistortion = {};
}

// Only the flag tells that the profile is gone: the depth size, intrinsics and matrices keep their
// old values until SetProfile overwrites them.
void Projection::ResetProfile() {
    ReleaseBuffers();
    m_ProfileReady = false;
}

kztStatus Projection::QueryProfile(KZTSerializableService::ProfileInfo*, uint8_t*) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

// Finds d so that Forward with d undoes Forward with u. Sample points p are distorted to q, and d
// is fitted to carry q back to p. The model is linear in its five coefficients, so one
// least-squares solve is enough. On failure d stays zero and the result is -1.
int32_t Projection::InvertDistortion(const ZpkProjIntrinsics& n, const ZpkProjDistortion& u, ZpkProjDistortion& d) {
    d = {};
    float grid[20];
    int count = 0;
    // Adding 0.1f repeatedly is inexact, so the count test, not the sum, guarantees that the array
    // is not overrun.
    for (float g = -1.0f; g < 1.0f && count < 20; g += 0.1f) grid[count++] = g;
    const float rfx = 1.0f / n.fx, rfy = 1.0f / n.fy;
    // Twenty by twenty points with two rows each give at most 800 rows, even before the centre is
    // skipped, so 1024 is enough.
    double a[1024 * 5], b[1024];
    int32_t rows = 0;
    for (int yi = 0; yi < count; ++yi)
        for (int xi = 0; xi < count; ++xi) {
            const float gx = grid[xi], gy = grid[yi];
            // Skips a point only when both coordinates are inside, which leaves a frame around the
            // border: (-1, 0) is used, (0, 0) is not. The high powers of the radius weigh most out
            // there.
            if (double(gx) > -0.6 && double(gx) < 0.6 && double(gy) > -0.6 && double(gy) < 0.6) continue;
            const double px = double(gx - n.cx) * double(rfx), py = double(gy - n.cy) * double(rfy);
            double qx = px, qy = py;
            Forward(qx, qy, u);
            const double s = qx * qx + qy * qy;
            // Each row holds the factors of k1, k2, p1, p2, k3 in Forward, in the field order of
            // ZpkProjDistortion, so the solution can be copied straight into d. For q = (1, 0) the
            // rows are {1, 1, 0, 3, 1} and {0, 0, 1, 0, 0}.
            const double row0[5] = {qx * s, qx * s * s, 2 * qx * qy, s + 2 * qx * qx, qx * s * s * s};
            const double row1[5] = {qy * s, qy * s * s, s + 2 * qy * qy, 2 * qx * qy, qy * s * s * s};
            std::memcpy(a + 5 * rows, row0, sizeof row0);
            // The right-hand side is the difference because Forward's leading 1 contributes q
            // itself without any coefficient.
            b[rows++] = px - qx;
            std::memcpy(a + 5 * rows, row1, sizeof row1);
            b[rows++] = py - qy;
        }
    double x[5];
    if (SolveLeastSquares(rows, 5, a, b, x) != 0) return -1;
    d = {float(x[0]), float(x[1]), float(x[2]), float(x[3]), float(x[4])};
    return 0;
}

// Works out the header length from tag, model and version, demands the exact total size, validates
// the values, runs the fit if needed and only then writes the profile members. A refusal therefore
// leaves the previous profile in place; only the fit counter may have moved.
kztStatus Projection::SetProfile(KZTSerializableService::ProfileInfo* pinfo, uint8_t* data) {
    if (!pinfo) return LogFailedOn("pinfo", kSourceZelta, __LINE__, kSetProfile), KZT_STATUS_HANDLE_INVALID;
    if (!data) return LogFailedOn("data", kSourceZelta, __LINE__, kSetProfile), KZT_STATUS_HANDLE_INVALID;
    const int32_t size = static_cast<int32_t>(pinfo->dataSize);
    // The size test must come first, or a record under 8 bytes would be read past its end.
    const bool tagged = size >= 8 && std::memcmp(data, kTag, 8) == 0;
    const bool m530 = m_DeviceModel == KZTCapture::DEVICE_MODEL_M530;
    const bool mx820 = m_DeviceModel == KZTCapture::DEVICE_MODEL_MX820;
    int32_t header = 0, mirrored = 0;
    if (!tagged) {
        if (!m530) {
            LogFailedOn("m_DeviceModel == KZTCapture::DEVICE_MODEL_M530", kSourceZelta, __LINE__, kSetProfile);
            return KZT_STATUS_INIT_FAILED;
        }
        if (size == kM530Size) {
            header = 0;
        } else if (size == kM530Size + 4) {
            // The leading word has the opposite sense to m_Mirrored: 0 means mirrored.
            header = 4;
            mirrored = At<int32_t>(data, 0) == 0 ? 1 : 0;
        } else {
            return KZT_STATUS_INIT_FAILED;
        }
    } else if (mx820) {
        header = 24;
    } else if (m530) {
        // A tagged record too short for its version word is refused before it is read.
        if (size < 12) {
            LogFailedOn("pinfo->dataSize >= 12", kSourceZelta, __LINE__, kSetProfile);
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        switch (At<int32_t>(data, 8)) {
            case 0: header = 0; break;
            case 1: header = 4; break;
            case 2: header = 16; break;
            case 3: header = 20; break;
            default: return KZT_STATUS_INIT_FAILED;
        }
    } else {
        return KZT_STATUS_INIT_FAILED;
    }
    const int32_t want = mx820 ? kM540Size : kM530Size;
    // This exact match protects every later read, including the mirror words below. A tagged MX820
    // record must have 24 + 468 = 492 bytes, a version 3 M530 record 20 + 476 = 496.
    if (int64_t(size) - header != want) {
        LogFailedOn(mx820 ? "pinfo->dataSize - headerSize == sizeof(ProjectionParamsM540)"
                          : "pinfo->dataSize - headerSize == sizeof(ProjectionParamsM530)",
                    kSourceZelta, __LINE__, kSetProfile);
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Two header forms store the mirror word as it is and the others invert it. Later code tests
    // for exactly 1, so a stored 2 acts as not mirrored.
    if (tagged && mx820) mirrored = At<int32_t>(data, 20);
    if (tagged && m530 && header == 4) mirrored = At<int32_t>(data, 0) == 0 ? 1 : 0;
    if (tagged && m530 && header == 16) mirrored = At<int32_t>(data, 12) == 0 ? 1 : 0;
    if (tagged && m530 && header == 20) mirrored = At<int32_t>(data, 16);

    const uint8_t* params = data + header;
    const size_t sizes = mx820 ? 4 : 0;
    const int32_t dw = At<int32_t>(params, sizes), dh = At<int32_t>(params, sizes + 4);
    const int32_t cw = At<int32_t>(params, sizes + 8), ch = At<int32_t>(params, sizes + 12);
    float c[112];
    std::memcpy(c, params + (mx820 ? 20 : 28), sizeof c);
    // Sizes feed the buffers and the coefficients every mapping: both are checked before use.
    for (const int32_t v : {dw, dh, cw, ch})
        if (v < 1 || v > kMaxSize) {
            LogFailedOn("sizes within 1 to 8192", kSourceZelta, __LINE__, kSetProfile);
            return KZT_STATUS_HANDLE_INVALID;
        }
    // These ranges cover the coefficients picked out by index below. Using another one, such as
    // c[20], needs its range added here first.
    for (const auto& [first, last] : {std::pair{1, 9}, std::pair{15, 19}, std::pair{63, 100}})
        for (int i = first; i <= last; ++i)
            if (!std::isfinite(c[i])) {
                LogFailedOn("finite coefficients", kSourceZelta, __LINE__, kSetProfile);
                return KZT_STATUS_HANDLE_INVALID;
            }

    const ZpkProjDistortion undistortion{c[15], c[16], c[17], c[18], c[19]};
    ZpkProjDistortion distortion = m_DepthDistortion;
    // Compares bit patterns, so -0.0 and 0.0 count as different. On a match the stored fit is
    // reused without a solve.
    if (std::memcmp(&undistortion, &m_DepthUndistortion, sizeof undistortion) != 0) {
        ++m_distortionFits;
        if (InvertDistortion({c[1], c[3], c[5], c[6]}, undistortion, distortion) != 0) {
            LogText(tqsdk::LOG_ERROR, kSourceZelta, __LINE__, kSetProfile,
                    "depth distortion fit failed: record refused");
            return KZT_STATUS_HANDLE_INVALID;
        }
    }

    // Accepted: everything below comes from this record.
    m_Mirrored = mirrored;
    m_DepthWidth = dw, m_DepthHeight = dh;
    const float flip[9] = {1, 0, 0, 0, -1, 0, 0, 0, 1};
    std::memcpy(m_FlipY, flip, sizeof flip);
    m_ColorWidth = cw, m_ColorHeight = ch;
    const float W = float(cw), H = float(ch);
    m_ColorPixelTransform = {W * 0.5f, W * 0.5f, H * 0.5f, H * 0.5f};
    m_UVTransform = {0.5f, 0.5f, 0.5f, 0.5f};
    // For 640 x 480, 1920 == 1920 holds: fx becomes about 426.67 and cx 426.67 - 106.67 = 320, so
    // the scale grows while the centre stays in the middle.
    if (3 * cw == 4 * ch) {
        // A 4:3 image is the horizontally centred crop of a frame 4W/3 wide.
        m_ColorPixelTransform.fx = W * 0.5f * 4 / 3;
        m_ColorPixelTransform.cx = m_ColorPixelTransform.fx - W / 6;
        m_UVTransform.fx = 2.0f / 3.0f;
        m_UVTransform.cx = 0.5f;
    }
    // Negating fx and taking W - cx turns each result u into W - u. In UV units that is 1 - u,
    // which leaves the centre at 0.5.
    if (m_Mirrored == 1) {
        m_ColorPixelTransform.fx = -m_ColorPixelTransform.fx;
        m_ColorPixelTransform.cx = W - m_ColorPixelTransform.cx;
        m_UVTransform.fx = -m_UVTransform.fx;
        m_UVTransform.cx = 0.5f;
    }
    m_DepthUndistortion = undistortion;
    m_DepthDistortion = distortion;
    const float Wd = float(dw), Hd = float(dh);
    // Converts from a -1 to 1 image range to pixels. With dw = 640, c[1] = 1.5 and c[3] = 0, fx is
    // 480 and cx is 320.
    m_DepthIntrinsics = {c[1] * 0.5f * Wd, (c[3] + 1) * 0.5f * Wd, c[5] * 0.5f * Hd, (c[6] + 1) * 0.5f * Hd};
    if (m_Mirrored == 1) {
        m_DepthIntrinsics.fx = -m_DepthIntrinsics.fx;
        // Mirrors pixel indices, so column 0 swaps with dw - 1: a centre of 320 in 640 columns
        // becomes 319. The colour transform above mirrors about the full width instead.
        m_DepthIntrinsics.cx = float(dw - 1) - m_DepthIntrinsics.cx;
    }
    // The twelve values are a 3 x 4 matrix by rows; every fourth one goes to the offset.
    const float matrix[9] = {c[63], c[64], c[65], c[67], c[68], c[69], c[71], c[72], c[73]};
    std::memcpy(m_ColorProjectionMatrix, matrix, sizeof matrix);
    m_ColorProjectionOffset[0] = c[66], m_ColorProjectionOffset[1] = c[70], m_ColorProjectionOffset[2] = c[74];
    std::memcpy(m_Calibration.rotation, c + 84, sizeof m_Calibration.rotation);
    std::memcpy(m_Calibration.translation, c + 93, sizeof m_Calibration.translation);
    // Keeps the record's own normalised matrix, without the pixel scaling and mirroring given to
    // m_DepthIntrinsics.
    std::memcpy(m_Calibration.depthMatrix, c + 1, sizeof m_Calibration.depthMatrix);
    std::memcpy(m_Calibration.colorMatrix, c + 75, sizeof m_Calibration.colorMatrix);
    m_Calibration.depthDistortion = m_DepthDistortion;
    std::memcpy(m_Calibration.colorDistortion, c + 96, sizeof m_Calibration.colorDistortion);

    const ZpkRoiSize depthSize{dw, dh};
    int32_t bytes = 0;
    static_cast<void>(zpkProjSpecSize(depthSize, &bytes));
    // The block only grows, so a smaller image reuses it. Capacity drops to 0 before the
    // allocation, so after a failure the next record tries again.
    if (m_SpecCapacity < bytes) {
        zpkProjFree(m_Spec);
        m_SpecCapacity = 0;
        m_Spec = static_cast<ZpkProjSpec*>(zpkProjAllocBytes(bytes));
        if (m_Spec) {
            std::memset(m_Spec, 0, sizeof(ZpkProjSpec));  // the spec's unchanged-inputs test reads it
            m_SpecCapacity = bytes;
        }
    }
    // Runs even when the block is reused, since the intrinsics may have changed. If the allocation
    // failed, m_Spec stays null and the record is still accepted.
    if (m_Spec) static_cast<void>(zpkProjSpecInit(depthSize, &m_DepthIntrinsics, &m_DepthUndistortion, m_Spec));
    m_ProfileReady = true;
    return KZT_STATUS_NO_ERROR;
}

}  // namespace kzt::projection
