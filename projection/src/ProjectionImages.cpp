// The front cameras' whole-image operations: the UV map kept with the depth image, its inverse,
// vertices, colour points to depth pixels through the UV map, and the two mapped images.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "ColorToDepthSearch.h"
#include "ImageHelpers.h"
#include "Projection.h"
#include "ProjectionLog.h"
#include "zpk/fill.h"

namespace kzt::projection {

namespace {

// Positive, so it passes the `< 0` failure tests used here: the results are written, but at least
// one point had no place in the picture.
constexpr kztStatus kOutsideImage = 105;

// Half-open on both axes, so a fraction of 1 is already outside. A NaN coordinate fails each
// comparison and counts as outside too, as does the marker (-1, -1).
bool InUnitSquare(const KZTPointF32& p) { return p.x >= 0 && p.x < 1 && p.y >= 0 && p.y < 1; }

// The pitch counts bytes, so the offset is applied to the byte pointer before the cast to points.
// The 64-bit product keeps a large row times pitch from overflowing.
const KZTPointF32* Row(const KZTImage::ImageData& data, int32_t row) {
    return reinterpret_cast<const KZTPointF32*>(data.planes[0] + int64_t(row) * data.pitches[0]);
}

// `line` and `function` come from the caller, so a failure met in a shared helper is logged
// against the public operation that asked for it.
void LogCall(kztStatus status, const char* suffix, int32_t line, const char* function) {
    LogWideError(std::string("Error ") + KZTStatusName(status) + suffix, kSourceZelta, line, function);
}

constexpr char kQueryCall[] = " calling QueryUVMap(depth, NULL)";
constexpr char kUVCall[] = " calling depth->AcquireAccess(KZTImage::ACCESS_READ, KZT_COLOR_FORMAT_UVMAP, &data_uvmap)";
constexpr char kQueryOn[] = " on QueryUVMap(depth, NULL)";
constexpr char kUVOn[] = " on depth->AcquireAccess(KZTImage::ACCESS_READ, KZT_COLOR_FORMAT_UVMAP, &uvmapDat)";

// A macro rather than a function, because `__LINE__` and `__PRETTY_FUNCTION__` must expand in the
// checking operation and the `return` must leave that operation. `text` is passed apart from
// `condition`, so the logged wording does not follow changes to the expression.
#define ZELTA_CHECK_ARG(condition, text, status)                            \
    do {                                                                    \
        if (!(condition)) {                                                 \
            LogFailedOn(text, kSourceZelta, __LINE__, __PRETTY_FUNCTION__); \
            return status;                                                  \
        }                                                                   \
    } while (0)

}  // namespace

// `depth` must not be null; the callers test that first. The plane operations are given the
// record's size rather than the image's, so an image of another size has to be refused before its
// planes are touched.
kztStatus Projection::CheckDepthImage(KZTImage* depth, int32_t line, const char* function) const {
    const KZTImage::ImageInfo info = depth->QueryInfo();
    if (info.width == m_DepthWidth && info.height == m_DepthHeight) return KZT_STATUS_NO_ERROR;
    LogFailedOn("(dInfo.width == m_DepthWidth && dInfo.height == m_DepthHeight)", kSourceZelta, line, function);
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

// The caller must hold m_Lock. Sizes are rounded up to whole blocks of 64 bytes, so a request for
// 100 takes 128. The buffer never shrinks here, and growing it frees the old block without
// copying: earlier contents and pointers into it are lost. A size beyond int32_t is refused with
// the present buffer left as it was, since the allocator takes an int32_t.
bool Projection::GrowScratch(int64_t bytes) {
    bytes = (bytes + 63) / 64 * 64;
    if (bytes <= m_ScratchCapacity) return true;
    if (bytes > std::numeric_limits<int32_t>::max()) return false;
    zpkProjFree(m_Scratch);
    // Cleared before the allocation, so that a failure leaves a null buffer with capacity 0 and
    // the next call tries again instead of trusting the old size.
    m_ScratchCapacity = 0;
    m_Scratch = static_cast<uint8_t*>(zpkProjAllocBytes(int32_t(bytes)));
    if (!m_Scratch) return false;
    m_ScratchCapacity = bytes;
    return true;
}

// Calls QueryUVMap without a target, which only makes sure that the image holds a map, then opens
// that map for reading through the caller's guard. It does not take m_Lock, so MapColorToDepth can
// call it while holding that lock.
kztStatus Projection::AcquireUVMap(KZTImage* depth, AccessGuard& uv, const char* suffixQuery,
                                   const char* suffixAccess, int32_t line, const char* function) {
    const kztStatus made = QueryUVMap(depth, nullptr);
    if (made < 0) return LogCall(made, suffixQuery, line, function), made;
    // This access is the real test that a map exists: QueryUVMap returns success for a null target
    // even when it could not build one.
    const kztStatus status = uv.Acquire(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP);
    if (status < 0) return LogCall(status, suffixAccess, line, function), status;
    return KZT_STATUS_NO_ERROR;
}

// The map is computed at most once per image as long as it stays readable there: a later call
// finds it by the first read access. `uvmap` may be null, when only the stored map is wanted;
// otherwise it needs room for depth width times height points.
kztStatus Projection::QueryUVMap(KZTImage* depth, KZTPointF32* uvmap) {
    ZELTA_CHECK_ARG(depth, "depth", KZT_STATUS_HANDLE_INVALID);
    // Without a record (or its spec) there is no map to store in the image.
    if (!m_ProfileReady || !m_Spec) return KZT_STATUS_DATA_UNAVAILABLE;
    if (const kztStatus size = CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__); size != 0) return size;
    AccessGuard uv(depth);
    // A failed read access is taken to mean that the image has no map yet, and the map is then
    // built from the depth plane.
    kztStatus s = uv.Acquire(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP);
    if (s < 0) {
        AccessGuard depthAccess(depth);
        const kztStatus read = depthAccess.Acquire(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH);
        // Write access is asked for only once the depth is readable, so no map plane is opened
        // that could not be filled.
        const kztStatus write = read < 0 ? read : uv.Acquire(KZTImage::ACCESS_WRITE, KZTImage::KZT_COLOR_FORMAT_UVMAP);
        if (read >= 0 && write >= 0) {
            static_cast<void>(zpkProjMapPlane(reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]),
                                              {m_DepthWidth, m_DepthHeight}, depthAccess.Data().pitches[0],
                                              reinterpret_cast<float*>(uv.Data().planes[0]), uv.Data().pitches[0],
                                              m_ColorProjectionMatrix, m_ColorProjectionOffset, nullptr,
                                              &m_UVTransform, m_Spec));
            // From here the guard holds either the old map for reading or the new one for writing,
            // and the copy below uses its data without needing to know which. If building failed,
            // `s` keeps the error of the first read and the copy is skipped.
            s = KZT_STATUS_NO_ERROR;
        } else {
            uv.Release();
        }
    }
    if (!uvmap) return KZT_STATUS_NO_ERROR;
    // The target has no padding between rows: an entry is two floats, so a width of 640 gives a
    // target pitch of 5120 bytes and 1280 values of 32 bits per row.
    if (s >= 0)
        static_cast<void>(zpkProjCopy32(uv.Data().planes[0], uv.Data().pitches[0], uvmap, m_DepthWidth * 8,
                                        {2 * m_DepthWidth, m_DepthHeight}));
    return s;
}

// Turns the map round: the result has one entry per colour pixel of the record's colour size, so
// `inv_uvmap` needs room for colour width times height points, in rows without padding.
kztStatus Projection::QueryInvUVMap(KZTImage* depth, KZTPointF32* inv_uvmap) {
    ZELTA_CHECK_ARG(depth, "depth", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(inv_uvmap, "inv_uvmap", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady || !m_Spec) return KZT_STATUS_DATA_UNAVAILABLE;
    if (const kztStatus size = CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__); size != 0) return size;
    AccessGuard uv(depth);
    if (const kztStatus s = AcquireUVMap(depth, uv, kQueryCall, kUVCall, __LINE__, __PRETTY_FUNCTION__); s != 0)
        return s;
    float* plane = reinterpret_cast<float*>(uv.Data().planes[0]);
    static_cast<void>(zpkProjFillMap(plane, uv.Data().pitches[0], {m_DepthWidth, m_DepthHeight}, nullptr, 0, 0));
    const ZpkRect region{0, 0, m_DepthWidth, m_DepthHeight};
    if (zpkProjInvUVMap(plane, uv.Data().pitches[0], {m_DepthWidth, m_DepthHeight}, &region,
                        reinterpret_cast<float*>(inv_uvmap), m_ColorWidth * 8, {m_ColorWidth, m_ColorHeight},
                        1) != 0) {
        LogFailedOn("ret == 0", kSourceZelta, __LINE__, __PRETTY_FUNCTION__);
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    return KZT_STATUS_NO_ERROR;
}

// Maps the whole depth plane with m_FlipY and neither offset nor image transform, so the points
// stay in the depth camera's space with y up. `vertices` receives 12 bytes per depth pixel, row
// after row without padding.
kztStatus Projection::QueryVertices(KZTImage* depth, KZTPoint3DF32* vertices) {
    ZELTA_CHECK_ARG(depth, "depth", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(vertices, "vertices", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady || !m_Spec) return KZT_STATUS_DATA_UNAVAILABLE;
    if (const kztStatus size = CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__); size != 0) return size;
    AccessGuard depthAccess(depth);
    if (const kztStatus s = depthAccess.Acquire(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH); s < 0) {
        LogCall(s, " calling depth->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH, &data_depth)",
                __LINE__, __PRETTY_FUNCTION__);
        return s;
    }
    static_cast<void>(zpkProjMapPlane(reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]),
                                      {m_DepthWidth, m_DepthHeight}, depthAccess.Data().pitches[0],
                                      reinterpret_cast<float*>(vertices), m_DepthWidth * 12, m_FlipY, nullptr,
                                      nullptr, nullptr, m_Spec));
    return KZT_STATUS_NO_ERROR;
}

// Inverts the UV map by search: depth pixels whose UV lies in the colour picture become
// candidates, and each colour point takes the depth pixel of the nearest one. A point without a
// match gets (-1, -1) and turns the result into kOutsideImage, while the others are still mapped.
// Without a record the call succeeds and leaves `posd` untouched.
kztStatus Projection::MapColorToDepth(KZTImage* depth, int32_t npoints, const KZTPointF32* posc, KZTPointF32* posd) {
    ZELTA_CHECK_ARG(depth, "depth", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(npoints >= 0, "(npoints>= 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    ZELTA_CHECK_ARG(posc, "posc", KZT_STATUS_HANDLE_INVALID);
    ZELTA_CHECK_ARG(posd, "posd", KZT_STATUS_HANDLE_INVALID);
    if (!m_ProfileReady) return KZT_STATUS_NO_ERROR;
    ZELTA_CHECK_ARG(m_ColorWidth > 0 && m_ColorHeight > 0, "(cwidth > 0 && cheight > 0)", KZT_STATUS_PARAM_UNSUPPORTED);
    if (const kztStatus size = CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__); size != 0) return size;
    const float rw = 1.0f / float(m_ColorWidth), rh = 1.0f / float(m_ColorHeight);
    // Twice the squared diagonal of one colour pixel, in UV units. For a picture of 100 by 100, rw
    // and rh are 0.01 and the bound is 2 * (0.0001 + 0.0001) = 0.0004.
    const double bound = 2.0 * (double(rw) * double(rw) + double(rh) * double(rh));
    const int64_t pixels = int64_t(m_DepthWidth) * m_DepthHeight;

    // Held until the return, because the candidates and the search's work area both lie in
    // m_Scratch, which another call could otherwise overwrite or free.
    std::lock_guard lock(m_Lock);
    // A candidate takes 12 bytes, two floats and two int16_t, and there is room for every depth
    // pixel, so the loop below cannot run past it. Rounding up puts the search's area at a
    // multiple of 64: 10 pixels need 120 bytes, and the area starts at 128.
    const int64_t candidateBytes = (12 * pixels + 63) / 64 * 64;
    if (!GrowScratch(candidateBytes + ColorToDepthSearch::WorkBytes(pixels, bound))) return KZT_STATUS_ALLOC_FAILED;
    AccessGuard uv(depth);
    if (const kztStatus s = AcquireUVMap(depth, uv, kQueryCall, kUVCall, __LINE__, __PRETTY_FUNCTION__); s != 0)
        return s;
    auto* candidates = reinterpret_cast<UVCandidate*>(m_Scratch);
    int32_t count = 0;
    // Column and row are stored as int16_t, so the depth picture must not exceed 32768 pixels on a
    // side.
    for (int32_t row = 0; row < m_DepthHeight; ++row) {
        const KZTPointF32* entry = Row(uv.Data(), row);
        for (int32_t column = 0; column < m_DepthWidth; ++column)
            if (InUnitSquare(entry[column]))
                candidates[count++] = {entry[column].x, entry[column].y, int16_t(column), int16_t(row)};
    }
    const ColorToDepthSearch search(candidates, count, bound, m_Scratch + candidateBytes, true);
    const float W = float(m_ColorWidth), H = float(m_ColorHeight);
    kztStatus result = KZT_STATUS_NO_ERROR;
    for (int32_t k = 0; k < npoints; ++k) {
        const float x = posc[k].x, y = posc[k].y;
        int32_t found = -1;
        // Points are in colour pixels and are scaled to UV only after the bounds test. NaN fails
        // the test and keeps `found` at -1.
        if (x >= 0 && x < W && y >= 0 && y < H) found = search.Nearest(x * rw, y * rh);
        if (found < 0) {
            posd[k] = {-1.0f, -1.0f};
            result = kOutsideImage;
        } else {
            posd[k] = {float(candidates[found].column), float(candidates[found].row)};
        }
    }
    return result;
}

// Walks the depth pixels and copies to each the colour pixel that its UV entry names, without
// blending. It needs no scratch memory and so takes no lock. The caller owns the returned image;
// each failure gives null.
KZTImage* Projection::CreateColorImageMappedToDepth(KZTImage* depth, KZTImage* color) {
    if (!depth || !color || !m_Session) return nullptr;
    if (!m_ProfileReady || !m_Spec || CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__) != 0) return nullptr;
    const KZTImage::ImageInfo colorInfo = color->QueryInfo();
    // These three formats are copied as they are; a colour image in another format is read as
    // RGB24, and the result is then RGB24 as well.
    const bool own = colorInfo.format == KZTImage::PIXEL_FORMAT_RGB32 ||
                     colorInfo.format == KZTImage::PIXEL_FORMAT_RGB24 || colorInfo.format == KZTImage::PIXEL_FORMAT_Y8;
    const KZTImage::PixelFormat format = own ? colorInfo.format : KZTImage::PIXEL_FORMAT_RGB24;
    const int32_t bytes = format == KZTImage::PIXEL_FORMAT_RGB32 ? 4 : format == KZTImage::PIXEL_FORMAT_RGB24 ? 3 : 1;

    AccessGuard colorAccess(color);
    if (const kztStatus s = colorAccess.Acquire(KZTImage::ACCESS_READ, format); s < 0) {
        LogCall(s,
                own ? " on color->AcquireAccess(KZTImage::ACCESS_READ, cInfo.format, &colorDat)"
                    : " on color->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_RGB24, &colorDat)",
                __LINE__, __PRETTY_FUNCTION__);
        return nullptr;
    }
    KZTImage::ImageInfo info{m_DepthWidth, m_DepthHeight, format, 0};
    // The hold keeps ownership until `release()`, so the early returns below do not leak the new
    // image. `out` is declared after it and is therefore destroyed first, while the image still
    // exists.
    ImageHold created(m_Session->CreateImage(&info, nullptr));
    if (!created) return nullptr;
    AccessGuard out(created.get());
    if (const kztStatus s = out.Acquire(KZTImage::ACCESS_WRITE, format); s < 0) {
        LogCall(s, " on c2d->AcquireAccess(KZTImage::ACCESS_WRITE, c2dInfo.format, &c2dDat)", __LINE__,
                __PRETTY_FUNCTION__);
        return nullptr;
    }
    AccessGuard uv(depth);
    if (AcquireUVMap(depth, uv, kQueryOn, kUVOn, __LINE__, __PRETTY_FUNCTION__) != 0) return nullptr;

    uint8_t* target = out.Data().planes[0];
    const int32_t pitch = out.Data().pitches[0];
    static constexpr uint8_t kBlack[4] = {0, 0, 0, 0};
    const ZpkRoiSize size{m_DepthWidth, m_DepthHeight};
    // The target is cleared first because the loop skips depth pixels without a place in the
    // colour picture, and those have to come out black.
    if (bytes == 3) static_cast<void>(zpkProjSetColor3(kBlack, target, pitch, size));
    else if (bytes == 4) static_cast<void>(zpkProjSetColor4(kBlack, target, pitch, size));
    else static_cast<void>(zpkiFill_8u_C1(0, target, pitch, size));
    const uint8_t* source = colorAccess.Data().planes[0];
    const int32_t sourcePitch = colorAccess.Data().pitches[0];
    // UV entries are fractions, so they are scaled by the size of the given colour image, which
    // need not equal the record's colour size.
    const float cw = float(colorInfo.width), ch = float(colorInfo.height);
    for (int32_t j = 0; j < m_DepthHeight; ++j) {
        const KZTPointF32* entry = Row(uv.Data(), j);
        for (int32_t i = 0; i < m_DepthWidth; ++i) {
            if (!InUnitSquare(entry[i])) continue;
            // Truncation picks the pixel that contains the point: with a width of 640, x = 0.999
            // gives 639.36 and so column 639. The minimum caps the index at the last column.
            const int32_t column = std::min(int32_t(cw * entry[i].x), colorInfo.width - 1);
            const int32_t row = std::min(int32_t(ch * entry[i].y), colorInfo.height - 1);
            std::memcpy(target + int64_t(j) * pitch + int64_t(i) * bytes,
                        source + int64_t(row) * sourcePitch + int64_t(column) * bytes, bytes);
        }
    }
    // Ends the write access before ownership passes on, so the caller gets an image with no access
    // of this call still open.
    out.Release();
    return created.release();
}

// The result has the colour image's size and takes its values from the depth image through an
// inverse UV map, built in the scratch buffer. Only the size of `color` is used, not its pixels.
KZTImage* Projection::CreateDepthImageMappedToColor(KZTImage* depth, KZTImage* color) {
    if (!depth || !color || !m_Session) return nullptr;
    if (!m_ProfileReady || !m_Spec || CheckDepthImage(depth, __LINE__, __PRETTY_FUNCTION__) != 0) return nullptr;
    const KZTImage::ImageInfo depthInfo = depth->QueryInfo(), colorInfo = color->QueryInfo();
    KZTImage::PixelFormat format = depthInfo.format;
    // The remap below works on 16-bit samples, so a float depth image is read and returned in the
    // native format. Formats other than the two 16-bit depth ones are refused.
    if (format == KZTImage::PIXEL_FORMAT_DEPTH_FLOAT) format = KZTImage::PIXEL_FORMAT_DEPTH_NATIVE;
    if (format != KZTImage::PIXEL_FORMAT_DEPTH && format != KZTImage::PIXEL_FORMAT_DEPTH_NATIVE) return nullptr;
    KZTImage::ImageInfo info{colorInfo.width, colorInfo.height, format, 0};
    ImageHold created(m_Session->CreateImage(&info, nullptr));
    if (!created) return nullptr;
    static_cast<void>(AttachDepthFractionBits(created.get()));
    static_cast<void>(AttachDepthUnit(created.get(), 0.03125f));
    AccessGuard uv(depth);
    if (AcquireUVMap(depth, uv, kQueryOn, kUVOn, __LINE__, __PRETTY_FUNCTION__) != 0) return nullptr;
    AccessGuard out(created.get());
    if (const kztStatus s = out.Acquire(KZTImage::ACCESS_WRITE, format); s < 0) {
        LogCall(s, " on d2c->AcquireAccess(KZTImage::ACCESS_WRITE, d2cInfo.format, &d2cDat)", __LINE__,
                __PRETTY_FUNCTION__);
        return nullptr;
    }
    {
        // The lock covers building the inverse map and reading it in the remap, since both use
        // m_Scratch.
        std::lock_guard lock(m_Lock);
        // Two floats per colour pixel: 640 by 480 needs 2457600 bytes.
        if (!GrowScratch(8 * int64_t(colorInfo.width) * colorInfo.height)) return nullptr;
        float* plane = reinterpret_cast<float*>(uv.Data().planes[0]);
        const ZpkRoiSize depthSize{m_DepthWidth, m_DepthHeight};
        static_cast<void>(zpkProjFillMap(plane, uv.Data().pitches[0], depthSize, nullptr, 0, 0));
        const ZpkRect region{0, 0, m_DepthWidth, m_DepthHeight};
        float* map = reinterpret_cast<float*>(m_Scratch);
        static_cast<void>(zpkProjInvUVMap(plane, uv.Data().pitches[0], depthSize, &region, map, colorInfo.width * 8,
                                          {colorInfo.width, colorInfo.height}, 0));
        AccessGuard depthAccess(depth);
        // Read in the same format as the target, so the remap can move samples without converting
        // their unit.
        if (const kztStatus s = depthAccess.Acquire(KZTImage::ACCESS_READ, format); s < 0) {
            LogCall(s, " on depth->AcquireAccess(KZTImage::ACCESS_READ, d2cInfo.format, &depthDat)", __LINE__,
                    __PRETTY_FUNCTION__);
            return nullptr;
        }
        static_cast<void>(zpkProjRemap(reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]), depthSize,
                                       depthAccess.Data().pitches[0], map, colorInfo.width * 8,
                                       reinterpret_cast<uint16_t*>(out.Data().planes[0]),
                                       {colorInfo.width, colorInfo.height}, out.Data().pitches[0], 1, 0));
    }
    out.Release();
    return created.release();
}

}  // namespace kzt::projection
