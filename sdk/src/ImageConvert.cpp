// Conversions between the native buffers of an image: the format table, plane copies with their
// options, turns between rotation angles and the depth shift and scale of the image's metadata.
// Every per-pixel step is a kit primitive except the three loops of this file.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "BaseImage.h"
#include "Log.h"
#include "TraceScope.h"
#include "kzt/KZTMetadata.h"
#include "platform/strings.h"
#include "zpk/zpk.h"

namespace {

// Checks, routes and carries out copies between two image buffers of equal width and height.
// CopySystemBuffer is the entry: it offers the job to m_customFormat if there is one, then picks
// RotateImage when one side is turned, CopyPlanes when the formats match and ConvertFormats
// otherwise. ConvertFormats is a table of source and target pairs that also depends on
// m_streamType and, for depth, on the shift and scale kept in the image's metadata. A pair the
// table lacks is refused, and `intermediate` may then name a format to go through, so that a
// caller can convert in steps.
constexpr char kLogSource[] = "_studio/core/core/src/image";

using Image = KZTImage;
using Format = KZTImage::PixelFormat;
using PlaneInfo = KZTImageService::PlaneInfo;

// Values compared with m_streamType: they decide how many bits a Y16 pixel loses on its way to a
// byte, and infrared also how many a byte gains on its way to Y16.
constexpr int32_t kInfrared = 4;
constexpr int32_t kLeft = 8;
constexpr int32_t kRight = 16;

// Null when the object offers no metadata, so callers test the result before they use it.
KZTMetadata* metadataOf(KZTBase* object) { return static_cast<KZTMetadata*>(object->QueryInstance(KZTMetadata::CUID)); }

template <class T>
T* at(uint8_t* plane) {
    return reinterpret_cast<T*>(plane);
}
template <class T>
const T* at(const uint8_t* plane) {
    return reinterpret_cast<const T*>(plane);
}

// Every plane the layout names is present and its rows hold the plane's width.
bool planesCover(const Image::ImageInfo& info, const Image::ImageData& data) {
    // A negative pitch is accepted, since only its size is compared with the row. The product is
    // taken in 64 bits so that a large width cannot overflow and pass as a short row.
    PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&info, 0, planes);
    for (int32_t i = 0; i < count; ++i) {
        // A plane without rows needs no memory: the chroma plane of a one-row NV12 image may be
        // null.
        if (planes[i].height == 0) continue;
        const int64_t row = static_cast<int64_t>(planes[i].width) * planes[i].bytesPerPixel;
        if (!data.planes[i] || std::llabs(static_cast<int64_t>(data.pitches[i])) < row) return false;
    }
    // A format without a known layout counts as not covered.
    return count > 0;
}

// A mirror along a dimension of one pixel leaves it as it is, and the kit refuses such planes:
// narrow the axis to the dimensions that can move. -1: nothing moves.
int32_t narrowAxis(ZpkFlipAxis axis, ZpkRoiSize roi) {
    // ZpkFlipBoth on a 5 x 1 plane leaves `rows` false and `columns` true, so it becomes
    // ZpkFlipColumnOrder; on a 1 x 1 plane it becomes -1.
    const bool rows = (axis == ZpkFlipRowOrder || axis == ZpkFlipBoth) && roi.height >= 2;
    const bool columns = (axis == ZpkFlipColumnOrder || axis == ZpkFlipBoth) && roi.width >= 2;
    if (rows && columns) return ZpkFlipBoth;
    if (rows) return ZpkFlipRowOrder;
    if (columns) return ZpkFlipColumnOrder;
    return -1;
}

// The mirror of a plane of `bytes` per pixel into a second plane; `wordsAsPixels` takes 4-byte
// pixels as four channels rather than one 32-bit value (the same bytes either way). 1: no such
// pixel size.
ZpkResult flipPlane(int32_t bytes, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                    ZpkFlipAxis wanted, bool wordsAsPixels) {
    // The callers make sure of the pixel size beforehand, because they take only results below
    // ZPK_OK as failures and would not notice the 1 returned here.
    const int32_t axis = narrowAxis(wanted, roi);
    if (axis < 0) {
        // The sizes are those of the switch below, so a size that cannot be mirrored is refused
        // even when nothing would move.
        if (bytes != 1 && bytes != 2 && bytes != 3 && bytes != 4 && bytes != 8) return 1;
        // The target is a separate plane, so it still needs the pixels when no axis can move. The
        // copy works on bytes, hence the width times the pixel size.
        return zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, {roi.width * bytes, roi.height});
    }
    const auto a = static_cast<ZpkFlipAxis>(axis);
    switch (bytes) {
        case 1: return zpkiFlip_8u_C1(src, srcStep, dst, dstStep, roi, a);
        case 2: return zpkiFlip_16u_C1(at<uint16_t>(src), srcStep, at<uint16_t>(dst), dstStep, roi, a);
        case 3: return zpkiFlip_8u_C3(src, srcStep, dst, dstStep, roi, a);
        case 4:
            return wordsAsPixels ? zpkiFlip_8u_C4(src, srcStep, dst, dstStep, roi, a)
                                 : zpkiFlip_32s_C1(at<int32_t>(src), srcStep, at<int32_t>(dst), dstStep, roi, a);
        case 8: return zpkiFlip_16u_C4(at<uint16_t>(src), srcStep, at<uint16_t>(dst), dstStep, roi, a);
        default: return 1;
    }
}

ZpkResult flipPlaneInPlace(int32_t bytes, uint8_t* plane, int32_t step, ZpkRoiSize roi, ZpkFlipAxis wanted) {
    const int32_t axis = narrowAxis(wanted, roi);
    // Source and target are the same memory, so with nothing to move the plane is already right
    // and, unlike in flipPlane, no copy is needed.
    if (axis < 0) return ZPK_OK;
    const auto a = static_cast<ZpkFlipAxis>(axis);
    switch (bytes) {
        case 1: return zpkiFlipInPlace_8u_C1(plane, step, roi, a);
        case 2: return zpkiFlipInPlace_16u_C1(at<uint16_t>(plane), step, roi, a);
        case 3: return zpkiFlipInPlace_8u_C3(plane, step, roi, a);
        case 4: return zpkiFlipInPlace_8u_C4(plane, step, roi, a);
        case 8: return zpkiFlipInPlace_16u_C4(at<uint16_t>(plane), step, roi, a);
        default: return 1;
    }
}

// `roi` is the size of the source. The result is roi.height pixels wide and roi.width rows high,
// and the target must have room for that shape.
ZpkResult transposePlane(int32_t bytes, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                         ZpkRoiSize roi) {
    switch (bytes) {
        case 1: return zpkiTransposeImage_8u_C1(src, srcStep, dst, dstStep, roi);
        case 2: return zpkiTransposeImage_16u_C1(at<uint16_t>(src), srcStep, at<uint16_t>(dst), dstStep, roi);
        case 3: return zpkiTransposeImage_8u_C3(src, srcStep, dst, dstStep, roi);
        case 4: return zpkiTransposeImage_8u_C4(src, srcStep, dst, dstStep, roi);
        case 8: return zpkiTransposeImage_16u_C4(at<uint16_t>(src), srcStep, at<uint16_t>(dst), dstStep, roi);
        default: return 1;
    }
}

// NV12 to YUY2: one chroma row serves two luma rows. Callers pass even sizes only.
void CopyNV12ToYUY2(const uint8_t* luma, int32_t lumaPitch, const uint8_t* chroma, int32_t chromaPitch, uint8_t* dst,
                    int32_t dstPitch, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* y = luma + static_cast<int64_t>(r) * lumaPitch;
        // Rows 0 and 1 read chroma row 0, rows 2 and 3 read chroma row 1. The row offsets are
        // formed in 64 bits so that a tall image with a long pitch does not overflow.
        const uint8_t* uv = chroma + static_cast<int64_t>(r / 2) * chromaPitch;
        uint8_t* out = dst + static_cast<int64_t>(r) * dstPitch;
        // Each turn writes two pixels as four bytes: first luma, U, second luma, V. With an odd
        // width the last pixel would never be reached, which is why chromaWhole comes before the
        // call.
        for (int32_t j = 0; j < width / 2; ++j) {
            out[4 * j] = y[2 * j];
            out[4 * j + 1] = uv[2 * j];
            out[4 * j + 2] = y[2 * j + 1];
            out[4 * j + 3] = uv[2 * j + 1];
        }
    }
}

// Y16 to bytes: shifted right, then the low 8 bits kept (infrared) or held to 255 (`saturate`).
void CopyY16ToY8Shifted(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
                        int32_t height, int32_t shift, bool saturate) {
    for (int32_t r = 0; r < height; ++r) {
        const uint16_t* in = at<uint16_t>(src + static_cast<int64_t>(r) * srcPitch);
        uint8_t* out = dst + static_cast<int64_t>(r) * dstPitch;
        for (int32_t x = 0; x < width; ++x) {
            // With a shift of 2, 1023 gives 255 and 1024 gives 256, whose low byte is 0 when
            // `saturate` is off. With a shift of 4 and `saturate` on, 4095 gives 255 and 5000
            // gives 312, held to 255.
            const uint32_t v = in[x] >> shift;
            out[x] = static_cast<uint8_t>(saturate && v > 255 ? 255 : v);
        }
    }
}

// Float depth to native units: truncated toward zero and held to 0..65535 (NaN as 0), so that a
// depth beyond the native range reads as its end instead of wrapping to a near one.
uint16_t nativeOf(float v) {
    // Written as a negated comparison because NaN fails every comparison: it lands here together
    // with zero and the negative values.
    if (!(v > 0.0f)) return 0;
    // The limit comes before the cast, since converting a float outside the range of the integer
    // type is undefined in C++.
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

// Eight values a step with the baseline instruction set. The limits are applied in floats (the
// maximum answers its second operand for NaN, so NaN becomes 0); the values are moved down by
// 32768 so that the signed saturating pack keeps them, and moved back in 16 bits.
void CopyFloatToNative(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t width,
                       int32_t height, float scale) {
    // `scale` must not be zero; ConvertFormats checks that before the call. Depth is native times
    // scale, so this direction divides: at a scale of 0.125 a depth of 1000 becomes 8000.
    const float inverse = 1.0f / scale;
    const __m128 factor = _mm_set1_ps(inverse);
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(65535.0f);
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    auto whole = [&](const float* in) {
        // The product has to be the first operand of the maximum and zero the second. Swapped, a
        // NaN would pass through and the conversion to integers would turn it into an unrelated
        // value.
        const __m128 held = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in), factor), zero), top);
        // After the limits the integers lie in 0..65535, so taking off 32768 brings them into
        // -32768..32767, where the signed pack changes nothing.
        return _mm_sub_epi32(_mm_cvttps_epi32(held), bias);
    };
    for (int32_t r = 0; r < height; ++r) {
        const float* in = at<float>(src + static_cast<int64_t>(r) * srcPitch);
        uint16_t* out = at<uint16_t>(dst + static_cast<int64_t>(r) * dstPitch);
        int32_t x = 0;
        // Eight pixels are taken while eight remain, so a width of 20 runs two steps and leaves
        // four pixels to the loop below. Loads and stores are the unaligned kind, as nothing ties
        // the row starts to 16 bytes.
        for (; x + 8 <= width; x += 8) {
            const __m128i packed = _mm_packs_epi32(whole(in + x), whole(in + x + 4));
            // Flipping the top bit adds the 32768 back: 40000 was packed as 7232 (0x1C40) and
            // becomes 0x9C40, which is 40000 again.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_xor_si128(packed, flip));
        }
        // The remaining pixels use the same factor, limits and truncation as the steps of eight,
        // so the last columns follow the same rule as the others.
        for (; x < width; ++x) out[x] = nativeOf(in[x] * inverse);
    }
}

// The format through which a pair outside the table can be reached; 0 for none.
Format intermediateOf(Format source) {
    // Only the source is looked at, so one detour may not be enough: for a Y16 source and RGB24 as
    // target the answer is Y8, and Y8 to RGB24 is in the table; for Y8 to RGB32 the answer is
    // RGB24, from which RGB32 is in the table.
    switch (source) {
        case Image::PIXEL_FORMAT_YUY2: return Image::PIXEL_FORMAT_NV12;
        case Image::PIXEL_FORMAT_NV12:
        case Image::PIXEL_FORMAT_RGB32:
        case Image::PIXEL_FORMAT_RGB24: return Image::PIXEL_FORMAT_YUY2;
        case Image::PIXEL_FORMAT_Y8:
        case Image::PIXEL_FORMAT_Y8_IR_RELATIVE: return Image::PIXEL_FORMAT_RGB24;
        case Image::PIXEL_FORMAT_Y16: return Image::PIXEL_FORMAT_Y8;
        case Image::PIXEL_FORMAT_DEPTH_NATIVE:
        case Image::PIXEL_FORMAT_DEPTH_FLOAT: return Image::PIXEL_FORMAT_DEPTH;
        default: return 0;
    }
}

bool isGrey(Format format) { return format == Image::PIXEL_FORMAT_Y8 || format == Image::PIXEL_FORMAT_Y8_IR_RELATIVE; }

// The weights add up to 1, so a grey pixel keeps its level: B, G and R of 200 give 200. Their
// order has to follow the order of the channels in memory.
constexpr float kGreyWeights[3] = {0.114f, 0.587f, 0.299f};  // B, G, R

// NV12 holds one chroma pair per 2 x 2 pixels and YUY2 one per pixel pair: at an odd width or
// height the last column or row has no chroma of its own, and a conversion between the two would
// leave part of its result unwritten.
bool chromaWhole(int32_t width, int32_t height) {
    // 640 x 480 passes, while 640 x 481 and 641 x 480 are refused and logged.
    if (width % 2 == 0 && height % 2 == 0) return true;
    KZT_LOG(tqsdk::LOG_ERROR, "failed on an even width and height for NV12 and YUY2 (%dx%d)", width, height);
    return false;
}

// A primitive's status as the table reports it.
kztStatus tableStatus(ZpkResult result) { return result == ZPK_OK ? KZT_STATUS_NO_ERROR : KZT_STATUS_PARAM_UNSUPPORTED; }

}  // namespace

kztStatus BaseImage::GetDepthScale(float* scale) {
    KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this));
    if (!metadata) return KZT_STATUS_FEATURE_UNSUPPORTED;
    // The value is read into a local first, so *scale changes only on success and a caller's
    // starting value survives a failure. Statuses below KZT_STATUS_NO_ERROR are failures; those
    // above it are passed on with the value.
    float value = 0.0f;
    const kztStatus status = metadata->QueryBuffer(kDepthScaleId, reinterpret_cast<uint8_t*>(&value), sizeof value);
    if (status >= KZT_STATUS_NO_ERROR) *scale = value;
    return status;
}

// The shift is the number of bits native depth is moved up against depth, so that scale is 2 to
// the power of -shift. A shift stored in the metadata wins; otherwise it is derived from the
// scale, which must be close to a power of two. *shift is written only on success.
kztStatus BaseImage::GetDepthShift(int32_t* shift) {
    if (KZTMetadata* metadata = metadataOf(static_cast<KZTImage*>(this))) {
        int32_t value = 0;
        if (metadata->QueryBuffer(kDepthShiftId, reinterpret_cast<uint8_t*>(&value), sizeof value) >=
            KZT_STATUS_NO_ERROR) {
            *shift = value;
            return KZT_STATUS_NO_ERROR;
        }
    }
    float scale = 0.0f;
    const kztStatus status = GetDepthScale(&scale);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling GetDepthScale(&scale)", KZTStatusName(status));
        return status;
    }
    if (scale == 1.0f) {
        *shift = 0;
        return KZT_STATUS_NO_ERROR;
    }
    // frexp gives a mantissa in 0.5 to 1, and the step below moves values under 0.75 up to around
    // 1. A scale of 0.125 comes as 0.5 times 2 to the -2, becomes 1.0 times 2 to the -3 and yields
    // a shift of 3. A scale of 0.99 stays as it is with exponent 0 and yields 0.
    int exponent = 0;
    float mantissa = std::frexp(scale, &exponent);
    if (mantissa < 0.75f) {
        mantissa *= 2.0f;
        exponent -= 1;
    }
    // The scale may miss a power of two by about two percent. 0.001 is 0.512 times 2 to the -9,
    // becomes 1.024 and is refused. Zero and negative scales fail here as well, and the negated
    // form also catches NaN.
    if (!(mantissa > 0.98f && mantissa <= 1.02f)) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on mant > 0.98 && mant <= 1.02");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    *shift = -exponent;
    return KZT_STATUS_NO_ERROR;
}

// Checks run from cheap to specific, and the order matters: the custom format comes before the
// rotation rules, and the plane check comes before anything here touches pixels. `intermediate`
// may be null and is written only along with a refusal, unless the custom format writes it.
kztStatus BaseImage::CopySystemBuffer(const ImageInfo* sourceInfo, const ImageData* source, const ImageInfo* targetInfo,
                                      ImageData* target, PixelFormat* intermediate) {
    if (!sourceInfo || !source || !targetInfo || !target) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info && src && dst_info && dst");
        return KZT_STATUS_HANDLE_INVALID;
    }
    char trace[261] = "";
    // The format names are looked up and converted only when verbose logging is on; otherwise the
    // scope below gets an empty text.
    const bool traced = ::tqsdk::ModuleLogger()->IsLevelEnabled(tqsdk::LOG_VERBOSE);
    if (traced) {
        std::snprintf(trace, sizeof trace, "ImageConvert %s->%s",
                      platform::toUtf8(kzt::PixelFormatName(static_cast<int32_t>(sourceInfo->format))).c_str(),
                      platform::toUtf8(kzt::PixelFormatName(static_cast<int32_t>(targetInfo->format))).c_str());
        KZT_LOG(tqsdk::LOG_VERBOSE, "%s", trace);
    }
    TraceScope<kLogSource> scope(tqsdk::LOG_VERBOSE, trace);
    // Both descriptions must give the same size even for a quarter turn. A 640 x 480 image turned
    // by 90 degrees is still described as 640 x 480, and RotateImage swaps the sides of the planes
    // itself.
    if (sourceInfo->width != targetInfo->width) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info->width == dst_info->width");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if (sourceInfo->height != targetInfo->height) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on src_info->height == dst_info->height");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // The custom format goes first, so it can replace a built-in conversion. Its success is final;
    // its failure is dropped and the built-in routes are tried.
    if (m_customFormat) {
        const kztStatus status = m_customFormat->CopySystemBuffer(sourceInfo, source, targetInfo, target, intermediate);
        if (status >= KZT_STATUS_NO_ERROR) return status;
    }
    const PixelFormat from = sourceInfo->format;
    const PixelFormat to = targetInfo->format;
    const bool rotated = kzt::RotationOf(from) || kzt::RotationOf(to);
    // RotateImage changes the angle and nothing else, so exactly one side may be turned and the
    // base formats must agree. From 90 to 180 degrees of one format, the plain format is named as
    // the step between: each half then has a single turned side.
    if (rotated && ((kzt::RotationOf(from) && kzt::RotationOf(to)) || kzt::BaseFormatOf(from) != kzt::BaseFormatOf(to))) {
        if (intermediate) *intermediate = kzt::BaseFormatOf(to);
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // Same format and same buffer: the pixels are already in place, and a copy onto itself is
    // avoided.
    if (!rotated && from == to && source == target) return KZT_STATUS_NO_ERROR;
    // Planes smaller than the description would be read or written past their end.
    if (kzt::QueryPlaneInfo(sourceInfo, 0, nullptr) && kzt::QueryPlaneInfo(targetInfo, 0, nullptr) &&
        (!planesCover(*sourceInfo, *source) || !planesCover(*targetInfo, *target))) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on the planes holding the description");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // This comes before the comparison of formats, as a turned format and its plain one have
    // different values and would otherwise end up in the conversion table.
    if (rotated) return RotateImage(*sourceInfo, *source, *targetInfo, *target);
    if (from == to) {
        // Option 0 is a plain copy. Failures of CopyPlanes are reported under one status, the one
        // the other routes use for a pair they cannot serve.
        return CopyPlanes(from, sourceInfo->width, sourceInfo->height, *target, *source, 0) < KZT_STATUS_NO_ERROR
                   ? KZT_STATUS_PARAM_UNSUPPORTED
                   : KZT_STATUS_NO_ERROR;
    }
    return ConvertFormats(*sourceInfo, *source, *targetInfo, *target, intermediate);
}

// A supported pair returns from inside its case. A `break` therefore means that the pair is not in
// the table, and control reaches the end, where the way round is named and the call refused. A new
// pair has to return its own status, or it would be reported as unsupported after its pixels were
// written.
kztStatus BaseImage::ConvertFormats(const ImageInfo& sourceInfo, const ImageData& source, const ImageInfo& targetInfo,
                                    ImageData& target, PixelFormat* intermediate) {
    const PixelFormat from = sourceInfo.format;
    const PixelFormat to = targetInfo.format;
    const int32_t w = sourceInfo.width;
    const int32_t h = sourceInfo.height;
    const ZpkRoiSize roi{w, h};
    const uint8_t* src = source.planes[0];
    const int32_t srcStep = source.pitches[0];
    uint8_t* dst = target.planes[0];
    const int32_t dstStep = target.pitches[0];
    const StreamType stream = m_streamType;

    // Shared by both directions between depth and native depth, so that they accept the same
    // shifts and report a failure in the same way.
    auto depthShift = [this](int32_t* shift) {
        const kztStatus status = GetDepthShift(shift);
        if (status < KZT_STATUS_NO_ERROR) {
            KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling GetDepthShift(&shift)", KZTStatusName(status));
            return status;
        }
        // Metadata is the image owner's: a shift beyond 16 bits has no 16-bit meaning.
        if (*shift > 16 || *shift < -16) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on a depth shift within 16 bits (%d)", *shift);
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        return status;
    };

    switch (from) {
        case Image::PIXEL_FORMAT_YUY2:
            switch (to) {
                case Image::PIXEL_FORMAT_NV12:
                    if (!chromaWhole(w, h)) return KZT_STATUS_PARAM_UNSUPPORTED;
                    return tableStatus(zpkiYUY2ToNV12_8u_C2P2(src, srcStep, dst, dstStep, target.planes[1],
                                                              target.pitches[1], roi));
                case Image::PIXEL_FORMAT_RGB32:
                    return tableStatus(zpkiYUY2ToBGRA_8u_C2C4(src, srcStep, dst, dstStep, roi, 255));
                case Image::PIXEL_FORMAT_RGB24: return tableStatus(zpkiYUY2ToBGR_8u_C2C3(src, srcStep, dst, dstStep, roi));
                case Image::PIXEL_FORMAT_Y8: return tableStatus(zpkiYUY2ToGray_8u_C2C1(src, srcStep, dst, dstStep, roi));
                default: break;
            }
            break;
        case Image::PIXEL_FORMAT_NV12:
            if (to == Image::PIXEL_FORMAT_YUY2) {
                if (!chromaWhole(w, h)) return KZT_STATUS_PARAM_UNSUPPORTED;
                CopyNV12ToYUY2(src, srcStep, source.planes[1], source.pitches[1], dst, dstStep, w, h);
                return KZT_STATUS_NO_ERROR;
            }
            // The first plane of NV12 is the luma at one byte per pixel, which already is the grey
            // picture; the chroma is left out.
            if (to == Image::PIXEL_FORMAT_Y8) return tableStatus(zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, roi));
            break;
        case Image::PIXEL_FORMAT_RGB32: {
            static constexpr int32_t kOrder[3] = {0, 1, 2};
            switch (to) {
                case Image::PIXEL_FORMAT_YUY2: return tableStatus(zpkiBGRAToYUY2_8u_C4C2(src, srcStep, dst, dstStep, roi));
                case Image::PIXEL_FORMAT_RGB24:
                    return tableStatus(zpkiReorderChannels_8u_C4C3(src, srcStep, dst, dstStep, roi, kOrder));
                case Image::PIXEL_FORMAT_Y8:
                    return tableStatus(zpkiWeightedGray_8u_C4C1(src, srcStep, dst, dstStep, roi, kGreyWeights));
                default: break;
            }
            break;
        }
        case Image::PIXEL_FORMAT_RGB24: {
            static constexpr int32_t kOrder[4] = {0, 1, 2, 3};
            switch (to) {
                case Image::PIXEL_FORMAT_YUY2: return tableStatus(zpkiBGRToYUY2_8u_C3C2(src, srcStep, dst, dstStep, roi));
                case Image::PIXEL_FORMAT_RGB32:
                    return tableStatus(zpkiReorderChannels_8u_C3C4(src, srcStep, dst, dstStep, roi, kOrder, 255));
                case Image::PIXEL_FORMAT_Y8:
                    return tableStatus(zpkiWeightedGray_8u_C3C1(src, srcStep, dst, dstStep, roi, kGreyWeights));
                default: break;
            }
            break;
        }
        case Image::PIXEL_FORMAT_Y8:
        case Image::PIXEL_FORMAT_Y8_IR_RELATIVE:
            switch (to) {
                case Image::PIXEL_FORMAT_NV12: {
                    if (zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, roi) != ZPK_OK) return KZT_STATUS_PARAM_UNSUPPORTED;
                    // An image of one row has an empty chroma plane.
                    if (h / 2 == 0) return KZT_STATUS_NO_ERROR;
                    // 0x80 is the neutral value of both U and V, so the picture stays grey; zeros
                    // would tint it green. A chroma row takes w bytes, and there is one for two
                    // rows of luma.
                    return tableStatus(zpkiFill_8u_C1(0x80, target.planes[1], target.pitches[1], {w, h / 2}));
                }
                case Image::PIXEL_FORMAT_RGB24: return tableStatus(zpkiGrayToBGR_8u_C1C3(src, srcStep, dst, dstStep, roi));
                case Image::PIXEL_FORMAT_Y16: {
                    if (zpkiByteToUShort_8u16u_C1(src, srcStep, at<uint16_t>(dst), dstStep, roi) != ZPK_OK)
                        return KZT_STATUS_PARAM_UNSUPPORTED;
                    // Infrared bytes go up by two bits, the counterpart of the shift down by 2 in
                    // the Y16 case below: 200 becomes 800 here and 200 again on the way back.
                    if (stream != kInfrared) return KZT_STATUS_NO_ERROR;
                    return tableStatus(
                        zpkiShiftLeft_16u_C1(at<uint16_t>(dst), dstStep, 2, at<uint16_t>(dst), dstStep, roi));
                }
                default: break;
            }
            break;
        case Image::PIXEL_FORMAT_DEPTH:
        case Image::PIXEL_FORMAT_DEPTH_NATIVE:
            if (to == Image::PIXEL_FORMAT_RGB32)
                return tableStatus(zpkiStretchToGray_16u8u_C1C4(at<uint16_t>(src), srcStep, dst, dstStep, roi, 0, 255));
            if (from == Image::PIXEL_FORMAT_DEPTH && to == Image::PIXEL_FORMAT_DEPTH_NATIVE) {
                // At a shift of 3 a depth of 1000 becomes 8000, while 10000 would be 80000 and is
                // held to 65535. The primitive divides by 2 to its last argument, so the shift is
                // negated to multiply.
                int32_t shift = 0;
                if (const kztStatus status = depthShift(&shift); status < KZT_STATUS_NO_ERROR) return status;
                // Times 2 to the shift, held to 65535 (a plain shift would wrap and keep only the low
                // bits); a negative shift divides, rounded half to even.
                return tableStatus(zpkiAddConstScaled_16u_C1(at<uint16_t>(src), srcStep, 0, at<uint16_t>(dst), dstStep,
                                                             roi, -shift));
            }
            if (from == Image::PIXEL_FORMAT_DEPTH && to == Image::PIXEL_FORMAT_DEPTH_FLOAT)
                // Float depth is in the unit of depth whatever the scale: straight from the values,
                // never through native units, which cannot hold every depth.
                return tableStatus(zpkiUShortToFloat_16u32f_C1(at<uint16_t>(src), srcStep, at<float>(dst), dstStep, roi));
            if (from == Image::PIXEL_FORMAT_DEPTH_NATIVE && to == Image::PIXEL_FORMAT_DEPTH) {
                // The way back passes the shift unnegated and so divides: at a shift of 3, 8000
                // becomes 1000, and 8012, which is 1001.5, rounds to 1002.
                int32_t shift = 0;
                if (const kztStatus status = depthShift(&shift); status < KZT_STATUS_NO_ERROR) return status;
                return tableStatus(
                    zpkiAddConstScaled_16u_C1(at<uint16_t>(src), srcStep, 0, at<uint16_t>(dst), dstStep, roi, shift));
            }
            if (from == Image::PIXEL_FORMAT_DEPTH_NATIVE && to == Image::PIXEL_FORMAT_DEPTH_FLOAT) {
                float scale = 1.0f;
                if (const kztStatus status = GetDepthScale(&scale); status < KZT_STATUS_NO_ERROR) {
                    KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling GetDepthScale(&scale)", KZTStatusName(status));
                    return status;
                }
                // The integers are widened into the target first and then scaled there in place:
                // 8000 at a scale of 0.125 ends as 1000.0. The second pass is left out for a scale
                // of 1, which would change nothing.
                if (zpkiUShortToFloat_16u32f_C1(at<uint16_t>(src), srcStep, at<float>(dst), dstStep, roi) != ZPK_OK)
                    return KZT_STATUS_PARAM_UNSUPPORTED;
                if (scale == 1.0f) return KZT_STATUS_NO_ERROR;
                return tableStatus(zpkiScaleByConst_32f_C1(at<float>(dst), dstStep, scale, at<float>(dst), dstStep, roi));
            }
            break;
        case Image::PIXEL_FORMAT_DEPTH_FLOAT:
            if (to == Image::PIXEL_FORMAT_DEPTH_NATIVE) {
                float scale = 0.0f;
                // A scale that is missing, zero or 1 skips this branch, and the values go through
                // the conversion below as they stand. The test for zero also protects the division
                // in CopyFloatToNative.
                if (GetDepthScale(&scale) >= KZT_STATUS_NO_ERROR && scale != 0.0f && scale != 1.0f) {
                    CopyFloatToNative(src, srcStep, dst, dstStep, w, h, scale);
                    return KZT_STATUS_NO_ERROR;
                }
            }
            if (to == Image::PIXEL_FORMAT_DEPTH || to == Image::PIXEL_FORMAT_DEPTH_NATIVE)
                return tableStatus(
                    zpkiRoundToUShort_32f16u_C1(at<float>(src), srcStep, at<uint16_t>(dst), dstStep, roi, 0));
            break;
        case Image::PIXEL_FORMAT_Y16:
            if (to == Image::PIXEL_FORMAT_RGB32) {
                if (stream == 2 || stream == 8 || stream == 16)
                    return tableStatus(
                        zpkiStretchToGray_16u8u_C1C4(at<uint16_t>(src), srcStep, dst, dstStep, roi, 0, 255));
                if (intermediate) *intermediate = Image::PIXEL_FORMAT_Y8;
                return KZT_STATUS_PARAM_UNSUPPORTED;
            }
            if (isGrey(to)) {
                // The stream decides which bits of a 16-bit pixel make the byte. Infrared drops
                // the lowest two, left and right drop four, and other streams keep the value and
                // hold it to 255.
                if (stream == kInfrared) {
                    CopyY16ToY8Shifted(src, srcStep, dst, dstStep, w, h, 2, false);
                    return KZT_STATUS_NO_ERROR;
                }
                // Left and right carry the imagers' 12-bit values: their top 8 bits, as the
                // camera's own 8-bit mode gives them, rather than a picture of 255 only.
                if (stream == kLeft || stream == kRight) {
                    CopyY16ToY8Shifted(src, srcStep, dst, dstStep, w, h, 4, true);
                    return KZT_STATUS_NO_ERROR;
                }
                return tableStatus(zpkiSaturateToByte_16u8u_C1(at<uint16_t>(src), srcStep, dst, dstStep, roi));
            }
            break;
        default: break;
    }
    if (intermediate) {
        // A source without a way round, such as PIXEL_FORMAT_DEPTH, leaves the caller's value
        // untouched, so it should be set to a known value before the call.
        if (const PixelFormat via = intermediateOf(from)) *intermediate = via;
    }
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

// Bit 2 of `options` turns the rows upside down and combines with any one mode: 0 copies, 1
// mirrors each row, 4 swaps the first and third channel and 16 copies with a store mode. Planes
// are handled one by one, so a failure can leave earlier planes already written.
kztStatus BaseImage::CopyPlanes(PixelFormat format, int32_t width, int32_t height, ImageData& target,
                                const ImageData& source, int32_t options) {
    const ImageInfo info{width, height, format, 0};
    PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&info, 0, planes);
    // With bit 2 masked out, the rest must be exactly one mode: 3 is a mirror with rows upside
    // down, whereas 5 asks for two modes at once and is refused.
    const int32_t mode = options & ~2;
    if (mode != 0 && mode != 1 && mode != 4 && mode != 16) return KZT_STATUS_FEATURE_UNSUPPORTED;
    for (int32_t i = 0; i < count; ++i) {
        const PlaneInfo& plane = planes[i];
        // A plane that is absent on either side is passed over rather than reported.
        if (!source.planes[i] || !target.planes[i] || plane.height == 0) continue;
        const uint8_t* src = source.planes[i];
        int32_t srcStep = source.pitches[i];
        if (options & 2) {
            // Reading starts at the last row and walks back with a negative step. With 480 rows
            // and a pitch of 640 the start moves by 306560 bytes, and the modes below need no
            // knowledge of it.
            src += static_cast<int64_t>(plane.height - 1) * srcStep;
            srcStep = -srcStep;
        }
        uint8_t* dst = target.planes[i];
        const int32_t dstStep = target.pitches[i];
        const ZpkRoiSize roi{plane.width, plane.height};
        // Plain copies count bytes, mirrors and channel swaps count pixels, so both sizes are
        // kept.
        const ZpkRoiSize bytes{plane.width * plane.bytesPerPixel, plane.height};
        ZpkResult result = ZPK_OK;
        switch (mode) {
            case 0: result = zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, bytes); break;
            case 1:
                // Two neighbouring YUY2 pixels share one U and one V, so moving whole 2-byte
                // pixels would put chroma in the wrong place; the format has its own primitive. A
                // single column has nothing to mirror and is copied.
                if (format == Image::PIXEL_FORMAT_YUY2) {
                    result = plane.width < 2 ? zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, bytes)
                                             : zpkiFlipYUY2_8u_C2(src, srcStep, dst, dstStep, roi, ZpkFlipColumnOrder, 1);
                } else if (format == Image::KZT_COLOR_FORMAT_UVMAP) {
                    result = zpkiFlipUVMap_32f_C2(at<float>(src), srcStep, at<float>(dst), dstStep, roi,
                                                  ZpkFlipColumnOrder, 1);
                } else if (format == Image::PIXEL_FORMAT_NV12 && i == 1 && plane.width % 2 == 0) {
                    // The chroma plane holds U, V pairs: mirror the pairs, not their bytes.
                    result = flipPlane(2, src, srcStep, dst, dstStep, {plane.width / 2, plane.height},
                                       ZpkFlipColumnOrder, false);
                } else {
                    // Narrower than flipPlane itself, which would also take eight bytes per pixel.
                    if (plane.bytesPerPixel < 1 || plane.bytesPerPixel > 4) return KZT_STATUS_FEATURE_UNSUPPORTED;
                    result = flipPlane(plane.bytesPerPixel, src, srcStep, dst, dstStep, roi, ZpkFlipColumnOrder, false);
                }
                break;
            case 4: {
                // Channels 0 and 2 change places and 1 stays; the fourth channel of RGB32 is kept
                // as it is.
                static constexpr int32_t kSwap[3] = {2, 1, 0};
                if (format == Image::PIXEL_FORMAT_RGB24)
                    result = zpkiReorderChannels_8u_C3(src, srcStep, dst, dstStep, roi, kSwap);
                else if (format == Image::PIXEL_FORMAT_RGB32)
                    result = zpkiReorderChannelsKeepAlpha_8u_C4(src, srcStep, dst, dstStep, roi, kSwap);
                else
                    return KZT_STATUS_FEATURE_UNSUPPORTED;
                break;
            }
            // Only mode 16 gets here, because the test before the loop let no other value through.
            default: result = zpkiCopyPlaneStoreMode_8u_C1(src, srcStep, dst, dstStep, bytes, 2); break;
        }
        // A plane the kit refused holds nothing of the source.
        if (result < ZPK_OK) return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    return KZT_STATUS_NO_ERROR;
}

// A half turn is a mirror along both axes; a quarter turn is a transpose into the target followed
// by a mirror in place, so no scratch buffer is needed. Source and target must be separate memory,
// since the transpose reads one while it writes the other.
kztStatus BaseImage::RotateImage(const ImageInfo& sourceInfo, const ImageData& source, const ImageInfo& targetInfo,
                                 ImageData& target) {
    PlaneInfo planes[4];
    const int32_t count = kzt::QueryPlaneInfo(&sourceInfo, 0, planes);
    // The angle is the turn still to be made. From a picture at 90 degrees back to the plain
    // format it is -90, which becomes 270.
    int32_t angle = kzt::RotationOf(targetInfo.format) - kzt::RotationOf(sourceInfo.format);
    if (angle < 0) angle += 360;
    // The plane layout turns only by quarter turns: any other angle would be written past the planes.
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) return KZT_STATUS_PARAM_UNSUPPORTED;
    for (int32_t i = 0; i < count; ++i) {
        const PlaneInfo& plane = planes[i];
        if (!source.planes[i] || !target.planes[i] || plane.height == 0) continue;
        const int32_t bpp = plane.bytesPerPixel;
        // Checked before the helpers are called, as their answer of 1 for an unknown size would
        // get past the test for failures below.
        if (bpp != 1 && bpp != 2 && bpp != 3 && bpp != 4 && bpp != 8) return KZT_STATUS_PARAM_UNSUPPORTED;
        const uint8_t* src = source.planes[i];
        uint8_t* dst = target.planes[i];
        const int32_t srcStep = source.pitches[i];
        const int32_t dstStep = target.pitches[i];
        const int32_t w = plane.width;
        const int32_t h = plane.height;
        int32_t outWidth = w;
        int32_t outHeight = h;
        ZpkResult result = ZPK_OK;
        if (angle == 180) {
            result = flipPlane(bpp, src, srcStep, dst, dstStep, {w, h}, ZpkFlipBoth, true);
        } else if (angle == 0) {
            // A whole turn: the plane as it is.
            result = zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, {w * bpp, h});
        } else {
            outWidth = h;
            outHeight = w;
            result = transposePlane(bpp, src, srcStep, dst, dstStep, {w, h});
            // Take the rows a b and c d. The transpose gives a c and b d; mirroring the columns
            // then gives c a and d b, a clockwise quarter turn, and mirroring the rows instead
            // gives b d and a c, the turn by 270. A failed transpose skips the mirror.
            if (result >= ZPK_OK)
                result = flipPlaneInPlace(bpp, dst, dstStep, {outWidth, outHeight},
                                          angle == 90 ? ZpkFlipColumnOrder : ZpkFlipRowOrder);
        }
        if (result < ZPK_OK) return KZT_STATUS_PARAM_UNSUPPORTED;
        // Planes of eight bytes per pixel hold pairs of floats whose values are positions in a
        // picture, so moving the pairs is only half the work. At angle 0 the positions still hold.
        if (bpp != 8 || angle == 0) continue;
        // UV maps: the coordinates turn with the picture; negative pairs stay invalid.
        for (int32_t y = 0; y < outHeight; ++y) {
            float* row = at<float>(dst + static_cast<int64_t>(y) * dstStep);
            for (int32_t x = 0; x < outWidth; ++x) {
                // Both values are read before either is written, because a quarter turn exchanges
                // them. At 90 degrees (0.2, 0.1) becomes (0.9, 0.2), at 270 degrees (0.1, 0.8).
                const float u = row[2 * x];
                const float v = row[2 * x + 1];
                std::pair<float, float> turned;
                // One negative value marks the whole pair. Without this branch, -1 would turn into
                // 1 - (-1) = 2 and no longer read as invalid.
                if (u < 0.0f || v < 0.0f)
                    turned = {-1.0f, -1.0f};
                else if (angle == 180)
                    turned = {1.0f - u, 1.0f - v};
                else if (angle == 90)
                    turned = {1.0f - v, u};
                else
                    turned = {v, 1.0f - u};
                row[2 * x] = turned.first;
                row[2 * x + 1] = turned.second;
            }
        }
    }
    return KZT_STATUS_NO_ERROR;
}
