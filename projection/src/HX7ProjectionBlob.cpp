// The projection parameter blob of the stereo camera in its three forms: the version-2 record the
// camera service writes (2424 bytes), the older version-1 record (2035 bytes, converted to
// version 2 first) and the platform form of ready-made stream calibrations (208 bytes).
#include <cmath>
#include <cstring>

#include "HX7Projection.h"
#include "ProjectionLog.h"

namespace kzt::projection {

namespace {

// The layout closes on this size: the colour camera blocks are 280 bytes apart, so 1864 + 280 =
// 2144 and 2144 + 280 = 2424.
constexpr int32_t kVersion2Size = 2424;
constexpr int32_t kVersion1Size = 2035;
constexpr int32_t kPlatformSize = 208;
// In little-endian order its first byte is 0x00, so a platform blob cannot pass for a record whose
// first byte is 1 or 2.
constexpr uint32_t kPlatformMarker = 0x4640E400;  // the float 12345.0
constexpr int32_t kMaxSize = 8192;
constexpr int32_t kModelM710 = 0x20000F;
constexpr int32_t kModelM710Enhanced = 0x20001F;

// Version-2 offsets; those inside the calibration block are the camera's packed record's plus 8.
constexpr size_t kCalibrationVersion = 8;
constexpr size_t kRthird = 1424, kRplatform = 1496, kT = 1576, kTplatform = 1600;
constexpr size_t kDepthIntrinsics = 1672;
constexpr size_t kDepthWidth = 1852, kDepthHeight = 1856, kMirrored = 1861;
constexpr size_t kPlatformBlock = 1864, kThirdBlock = 2144;
// Within a colour camera block.
constexpr size_t kRectified = 0, kNonRectified = 24, kRectTranslation = 72, kNonRectTranslation = 96,
                 kNonRectRotation = 120, kIsRectified = 264, kBlockWidth = 268, kBlockHeight = 272;

// Copies the bytes out, so `offset` needs no alignment. Nothing is bounds-checked here: the caller
// must have compared the blob's size first.
template <class T>
T At(const uint8_t* data, size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

bool Finite(const float* values, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// A double of the blob as a float: false when it is not finite or beyond the float range.
bool ToFloat(double value, float& out) {
    // The range is tested before the cast because converting a double beyond the float range is
    // undefined behaviour. The limit is the largest finite float.
    if (!std::isfinite(value) || std::fabs(value) > 3.4028234663852886e38) return false;
    out = static_cast<float>(value);
    return true;
}

// A size read unsigned: false above the bound (0 stays: the part is absent).
bool ToSize(uint32_t value, int32_t& out) {
    // A negative size fails the same test: -1 reads as 0xFFFFFFFF, far above 8192.
    if (value > uint32_t(kMaxSize)) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// A float of the platform form truncated toward zero: false for NaN, infinities and values whose
// integer part lies outside [0, 8192] (sizes) or [-2^31, 2^31) (flags).
bool TruncatedSize(float value, int32_t& out) {
    // The negated form makes NaN fail, since both comparisons are then false. Truncation widens
    // the accepted range by a fraction at each end: -0.5 gives 0 and 8192.5 gives 8192, while 8193
    // is refused.
    if (!(value > -1.0f && value < float(kMaxSize + 1))) return false;
    out = static_cast<int32_t>(value);
    return true;
}
bool TruncatedFlag(float value, bool& out) {
    // The flag is decided after truncation, so 0.5 reads as false and -1.0 as true. The bounds
    // keep the cast to int32_t defined.
    if (!(value > -2147483648.0f && value < 2147483648.0f)) return false;
    out = static_cast<int32_t>(value) != 0;
    return true;
}

bool FiniteCalibration(const KZTCalibration::StreamCalibration& c) {
    return Finite(c.focalLength, 2) && Finite(c.principalPoint, 2) && Finite(c.radialDistortion, 3) &&
           Finite(c.tangentialDistortion, 2);
}
bool FiniteTransform(const KZTCalibration::StreamTransform& t) {
    return Finite(t.translation, 3) && Finite(t.rotation, 9);
}
bool ZeroFocal(const KZTCalibration::StreamCalibration& c) {
    return c.focalLength[0] == 0.0f || c.focalLength[1] == 0.0f;
}

// Version 1 moved into the version-2 layout (the tables of the two forms).
void ConvertVersion1(const uint8_t* v1, uint8_t* v2) {
    // Bytes without a version-1 source must be zero. The platform camera's block at 1864 is one
    // such range, so an enhanced object reading a version-1 record gets colour sizes of 0, which
    // means no colour part.
    std::memset(v2, 0, kVersion2Size);
    // The calibration version at offset 8 moves along unchanged, so the caller's check of it works
    // on both record forms.
    std::memcpy(v2, v1, 1720);  // version words, calibration block, rectified depth and left/right
    std::memcpy(v2 + kThirdBlock + kRectified, v1 + 1720, 24);
    std::memcpy(v2 + 1720, v1 + 1744, 132);
    // 44 bytes are nine floats followed by the width and height, which is why ReadVersion2 finds
    // those sizes at +36 and +40.
    std::memcpy(v2 + kThirdBlock + kNonRectified, v1 + 1876, 44);
    std::memcpy(v2 + kThirdBlock + kRectTranslation, v1 + 1920, 24);
    // Version 1 holds a single colour translation, three doubles at 1920, and it serves both the
    // rectified and the non-rectified set.
    std::memcpy(v2 + kThirdBlock + kNonRectTranslation, v1 + 1920, 24);
    std::memcpy(v2 + kThirdBlock + kNonRectRotation, v1 + 1944, 72);
    std::memcpy(v2 + kThirdBlock + kBlockWidth, v1 + 2016, 4);
    std::memcpy(v2 + kThirdBlock + kBlockHeight, v1 + 2020, 4);
    std::memcpy(v2 + kDepthWidth, v1 + 2024, 4);
    std::memcpy(v2 + kDepthHeight, v1 + 2028, 4);
    v2[1860] = v1[2032];
    v2[kThirdBlock + kIsRectified] = v1[2033];
    // Offset 2034 is the last byte of the 2035-byte record.
    v2[kMirrored] = v1[2034];
}

// Whether the parameters describe a depth part and a colour part (Initialize's rule).
bool DepthPresent(const HX7ProjectionParameters& p) { return p.depthWidth != 0 && p.depthHeight != 0; }
// Both the colour size and the size of the active set must be non-zero; the inactive set's size
// has no say.
bool ColorPresent(const HX7ProjectionParameters& p) {
    if (p.colorWidth == 0 || p.colorHeight == 0) return false;
    return p.colorRectified ? p.rectColorWidth != 0 && p.rectColorHeight != 0
                            : p.nonRectColorWidth != 0 && p.nonRectColorHeight != 0;
}

const char kSetProfile[] =
    "virtual kztStatus HX7Projection::SetProfile(KZTSerializableService::ProfileInfo*, uint8_t*)";

// Logs the failed condition and gives the status shared by the blob checks. `line` is a fixed
// number for the log entry, not a position in this source, so it has to be passed by hand.
kztStatus Refuse(const char* condition, int32_t line) {
    LogFailedOn(condition, kSourceM710, line, kSetProfile);
    return KZT_STATUS_HANDLE_INVALID;
}

// Fills `p` field by field and may stop halfway, so the caller must discard `p` on failure. The
// record's size must already be checked, because the reads here go up to its last block.
kztStatus ReadVersion2(const uint8_t* blob, bool enhanced, HX7ProjectionParameters& p, bool& mirrored) {
    const int32_t model = enhanced ? kModelM710Enhanced : kModelM710;
    const uint8_t* block = blob + (enhanced ? kPlatformBlock : kThirdBlock);
    // Sizes are vetted before anything else is read. In the rectified set they follow four floats
    // (+16, +20), in the non-rectified set nine floats (+36, +40).
    if (!ToSize(At<uint32_t>(blob, kDepthWidth), p.depthWidth) ||
        !ToSize(At<uint32_t>(blob, kDepthHeight), p.depthHeight) ||
        !ToSize(At<uint32_t>(block, kBlockWidth), p.colorWidth) ||
        !ToSize(At<uint32_t>(block, kBlockHeight), p.colorHeight) ||
        !ToSize(At<uint32_t>(block, kRectified + 16), p.rectColorWidth) ||
        !ToSize(At<uint32_t>(block, kRectified + 20), p.rectColorHeight) ||
        !ToSize(At<uint32_t>(block, kNonRectified + 36), p.nonRectColorWidth) ||
        !ToSize(At<uint32_t>(block, kNonRectified + 40), p.nonRectColorHeight))
        return Refuse("sizes within 0 to 8192", 320);
    p.colorRectified = block[kIsRectified] != 0;

    float rect[4], nonRect[9], rotation[9], translation[3];
    // Four floats: two focal lengths, then the principal point. The depth calibration carries no
    // distortion, so those terms are set to zero.
    std::memcpy(rect, blob + kDepthIntrinsics, sizeof rect);
    p.depthCalibration = {{rect[0], rect[1]}, {rect[2], rect[3]}, {0, 0, 0}, {0, 0}, model};
    std::memcpy(translation, blob + (enhanced ? kTplatform : kT), sizeof translation);
    std::memcpy(rotation, blob + (enhanced ? kRplatform : kRthird), sizeof rotation);
    std::memcpy(p.depthToColorTranslation, translation, sizeof translation);
    std::memcpy(p.depthToColorRotation, rotation, sizeof rotation);

    // `rect` is reused here: the rectified colour set has the same four-float order as the depth
    // intrinsics.
    std::memcpy(rect, block + kRectified, sizeof rect);
    p.rectColorCalibration = {{rect[0], rect[1]}, {rect[2], rect[3]}, {0, 0, 0}, {0, 0}, model};
    p.rectColorTransform = {};
    // The colour transforms are stored as doubles, 8 bytes apart, and are narrowed one by one so
    // that an overflow is refused instead of becoming infinity.
    for (int i = 0; i < 3; ++i)
        if (!ToFloat(At<double>(block, kRectTranslation + 8 * i), p.rectColorTransform.translation[i]))
            return Refuse("finite parameters", 321);
    // Indices 0, 4 and 8 are the diagonal, so this is the identity: the record has no rotation for
    // the rectified set.
    for (int i = 0; i < 9; ++i) p.rectColorTransform.rotation[i] = i % 4 == 0 ? 1.0f : 0.0f;

    std::memcpy(nonRect, block + kNonRectified, sizeof nonRect);
    // Stored k1, k2, p1, p2, k3; handed out as radial (k1, k2, k3) and tangential (p1, p2).
    p.nonRectColorCalibration = {
        {nonRect[0], nonRect[1]}, {nonRect[2], nonRect[3]}, {nonRect[4], nonRect[5], nonRect[8]},
        {nonRect[6], nonRect[7]}, model};
    for (int i = 0; i < 3; ++i)
        if (!ToFloat(At<double>(block, kNonRectTranslation + 8 * i), p.nonRectColorTransform.translation[i]))
            return Refuse("finite parameters", 321);
    for (int i = 0; i < 9; ++i)
        if (!ToFloat(At<double>(block, kNonRectRotation + 8 * i), p.nonRectColorTransform.rotation[i]))
            return Refuse("finite parameters", 321);

    // The active set is a copy, made last because it needs both sets complete.
    p.colorCalibration = p.colorRectified ? p.rectColorCalibration : p.nonRectColorCalibration;
    p.colorTransform = p.colorRectified ? p.rectColorTransform : p.nonRectColorTransform;
    mirrored = blob[kMirrored] != 0;
    return KZT_STATUS_NO_ERROR;
}

kztStatus ReadPlatform(const uint8_t* blob, bool enhanced, HX7ProjectionParameters& p, bool& mirrored) {
    const int32_t model = enhanced ? kModelM710Enhanced : kModelM710;
    // This form stores sizes and flags as floats, hence the truncating readers. A bad flag is
    // reported under the same size message.
    if (!TruncatedSize(At<float>(blob, 4), p.colorWidth) || !TruncatedSize(At<float>(blob, 8), p.colorHeight) ||
        !TruncatedSize(At<float>(blob, 12), p.depthWidth) || !TruncatedSize(At<float>(blob, 16), p.depthHeight) ||
        !TruncatedFlag(At<float>(blob, 20), p.colorRectified) || !TruncatedFlag(At<float>(blob, 24), mirrored))
        return Refuse("sizes within 0 to 8192", 322);
    // The structs are copied whole, so their layout must match the record: 32 + 40 = 72, 72 + 40 =
    // 112, 112 + 48 = 160, 160 + 12 = 172 and 172 + 36 = 208, the full size.
    std::memcpy(&p.colorCalibration, blob + 32, sizeof p.colorCalibration);
    std::memcpy(&p.depthCalibration, blob + 72, sizeof p.depthCalibration);
    std::memcpy(&p.colorTransform, blob + 112, sizeof p.colorTransform);
    std::memcpy(p.depthToColorTranslation, blob + 160, sizeof p.depthToColorTranslation);
    std::memcpy(p.depthToColorRotation, blob + 172, sizeof p.depthToColorRotation);
    // Replaces the model words just copied from the blob, so the reported model follows the kind
    // of object and not the data.
    p.depthCalibration.model = model;
    p.colorCalibration.model = model;
    // There is one colour set in this form. Filling both variants with it makes queries for either
    // agree, and ColorPresent gives the same answer whatever the rectified flag says.
    p.rectColorWidth = p.nonRectColorWidth = p.colorWidth;
    p.rectColorHeight = p.nonRectColorHeight = p.colorHeight;
    p.rectColorCalibration = p.nonRectColorCalibration = p.colorCalibration;
    p.rectColorTransform = p.nonRectColorTransform = p.colorTransform;
    return KZT_STATUS_NO_ERROR;
}

}  // namespace

kztStatus ReadHX7Blob(const uint8_t* data, int32_t size, bool enhanced, HX7ProjectionParameters& params,
                      bool& mirrored) {
    // Parsing goes into a local, and `params` is assigned after the last check, so a refused blob
    // leaves the earlier parameters as they were. `mirrored` has no such protection and may
    // already have changed.
    HX7ProjectionParameters p;
    kztStatus status = KZT_STATUS_NO_ERROR;
    // Reads four bytes before any form's size is known, so the caller must guarantee `size` >= 4,
    // as SetProfile does.
    if (At<uint32_t>(data, 0) == kPlatformMarker) {
        if (size < kPlatformSize) return Refuse("pinfo->dataSize >= sizeof(HX7PlatformCameraProjectionRecord)", 310);
        status = ReadPlatform(data, enhanced, p, mirrored);
    } else {
        // Must outlive the ReadVersion2 call, since `blob` may point into it; ReadVersion2 copies
        // values out and keeps no pointer.
        uint8_t converted[kVersion2Size];
        const uint8_t* blob = data;
        if (data[0] == 1) {
            if (size < kVersion1Size) return Refuse("pinfo->dataSize >= sizeof(HX7CalibrationRecordV1)", 328);
            ConvertVersion1(data, converted);
            blob = converted;
        } else if (data[0] == 2) {
            if (size < kVersion2Size) return Refuse("pinfo->dataSize >= sizeof(hx7::ProjectionData)", 330);
        } else {
            return Refuse("projection", 332);
        }
        // Read after the size checks above. A different version is refused here without a log
        // entry.
        const uint32_t version = At<uint32_t>(blob, kCalibrationVersion);
        if (version != 1 && version != 2) return KZT_STATUS_HANDLE_INVALID;
        status = ReadVersion2(blob, enhanced, p, mirrored);
    }
    if (status != KZT_STATUS_NO_ERROR) return status;

    // Every value the mappings use must be a number; a present part needs its focal lengths.
    if (!FiniteCalibration(p.depthCalibration) || !FiniteCalibration(p.colorCalibration) ||
        !FiniteCalibration(p.rectColorCalibration) || !FiniteCalibration(p.nonRectColorCalibration) ||
        !FiniteTransform(p.colorTransform) || !FiniteTransform(p.rectColorTransform) ||
        !FiniteTransform(p.nonRectColorTransform) || !Finite(p.depthToColorTranslation, 3) ||
        !Finite(p.depthToColorRotation, 9))
        return Refuse("finite parameters", 340);
    // An absent part may have zero focal lengths, so a depth-only blob passes. For colour, the
    // active set alone is tested.
    if ((DepthPresent(p) && ZeroFocal(p.depthCalibration)) || (ColorPresent(p) && ZeroFocal(p.colorCalibration)))
        return Refuse("non-zero focal lengths", 341);
    params = p;
    return KZT_STATUS_NO_ERROR;
}

kztStatus HX7Projection::QueryProfile(KZTSerializableService::ProfileInfo*, uint8_t*) {
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

kztStatus HX7Projection::SetProfile(KZTSerializableService::ProfileInfo* pinfo, uint8_t* data) {
    if (!pinfo) return Refuse("pinfo", 305);
    const int32_t size = static_cast<int32_t>(pinfo->dataSize);
    // Four bytes are the least ReadHX7Blob needs to tell the forms apart. A size that is negative
    // after the cast also ends here, with a status of its own.
    if (size < 4) {
        LogFailedOn("pinfo->dataSize >= sizeof(int)", kSourceM710, 306, kSetProfile);
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (!data) return Refuse("data", 307);
    bool mirrored = false;
    const kztStatus status = ReadHX7Blob(data, size, m_enhanced, m_params, mirrored);
    if (status != KZT_STATUS_NO_ERROR) return status;
    // Runs once m_params holds the new values, from which the mapping parameters are derived.
    return Initialize(mirrored);
}

}  // namespace kzt::projection
