// The stereo projection's whole-image operations: the UV map kept as a plane of the depth image,
// its inverse, the vertex map, colour points to depth pixels through the UV map, and the two
// mapped images.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ColorToDepthSearch.h"
#include "HX7Projection.h"
#include "ImageHelpers.h"
#include "ProjectionLog.h"
#include "zpk/fill.h"

namespace kzt::projection {

namespace {

// Positive, so a `status < 0` test does not take it for a failure. MapColorToDepth returns it
// after writing its whole output, when at least one point found no depth pixel.
constexpr kztStatus kOutsideImage = 105;
// The allocation call takes an int32_t size, so GrowWorkBuffer turns larger requests down before
// its cast could change the value.
constexpr int64_t kMaxBuffer = std::numeric_limits<int32_t>::max();

// The upper bounds are exclusive because u = 1 would address the column after the last one. The
// (-1, -1) entries of unmapped pixels and NaN both fail the test, so one check covers in-range and
// valid.
bool InUnitSquare(const KZTPointF32& p) { return p.x >= 0 && p.x < 1 && p.y >= 0 && p.y < 1; }

// Pitches count bytes, not points, so the offset is added before the cast; the 64-bit product
// keeps large images from overflowing int32_t.
const KZTPointF32* Row(const KZTImage::ImageData& data, int32_t row) {
    return reinterpret_cast<const KZTPointF32*>(data.planes[0] + int64_t(row) * data.pitches[0]);
}

// Logs the failed condition and returns from the calling method. The do/while (0) makes the
// expansion a single statement, so it can stand in an unbraced if.
#define HX7_CHECK_ARG(condition, text, line, status)                   \
    do {                                                               \
        if (!(condition)) {                                            \
            LogFailedOn(text, kSourceM710, line, __PRETTY_FUNCTION__); \
            return status;                                             \
        }                                                              \
    } while (0)

}  // namespace

// Ensures m_work holds at least `bytes`, rounded up to a multiple of 64 (100 becomes 128). The
// buffer never shrinks here and its contents are lost when it grows, so ask for the full size
// once, before storing anything. Callers hold m_lock, since growth replaces a pointer another call
// may be using.
bool HX7Projection::GrowWorkBuffer(int64_t bytes) {
    bytes = (bytes + 63) / 64 * 64;
    if (bytes <= m_workCapacity) return true;
    if (bytes > kMaxBuffer) return false;
    // The old block goes first, so both never exist at once. Clearing the capacity before
    // allocating means a failed allocation leaves a null buffer of size 0, and the next call tries
    // again.
    zpkProjFree(m_work);
    m_workCapacity = 0;
    m_work = static_cast<uint8_t*>(zpkProjAllocBytes(int32_t(bytes)));
    if (!m_work) return false;
    m_workCapacity = bytes;
    return true;
}

// Opens the image's UV plane for reading, computing it first when the image has none. The guard
// belongs to the caller, who keeps it alive while using the plane.
kztStatus HX7Projection::AcquireUVPlane(KZTImage* depth, AccessGuard& uv) {
    if (uv.Acquire(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP) >= 0) return KZT_STATUS_NO_ERROR;
    // With a null destination QueryUVMap fills the plane and then returns
    // KZT_STATUS_HANDLE_INVALID, so that status is no sign of failure here. Apart from the
    // unsupported case, the second Acquire decides whether there is a plane to read.
    if (QueryUVMap(depth, nullptr) == KZT_STATUS_FEATURE_UNSUPPORTED) return KZT_STATUS_FEATURE_UNSUPPORTED;
    const kztStatus status = uv.Acquire(KZTImage::ACCESS_READ, KZTImage::KZT_COLOR_FORMAT_UVMAP);
    return status < 0 ? status : KZT_STATUS_NO_ERROR;
}

// Maps each depth pixel to a colour position in fractions of the colour image, stores the result
// as a plane of the depth image and copies it to `uvmap`. It takes no lock, which lets
// MapColorToDepth reach it while holding m_lock.
kztStatus HX7Projection::QueryUVMap(KZTImage* depth, KZTPointF32* uvmap) {
    HX7_CHECK_ARG(depth, "depth", 640, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized() || !ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    const KZTImage::ImageInfo info = depth->QueryInfo();
    AccessGuard depthAccess(depth);
    if (const kztStatus status = depthAccess.Acquire(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH);
        status < 0)
        return status;
    AccessGuard uvAccess(depth);
    if (uvAccess.Acquire(KZTImage::ACCESS_WRITE, KZTImage::KZT_COLOR_FORMAT_UVMAP) < 0)
        return KZT_STATUS_FEATURE_UNSUPPORTED;

    const ZpkRoiSize size{info.width, info.height};
    const float width = float(m_params.colorWidth), height = float(m_params.colorHeight);
    // Dividing the intrinsics by the colour size makes the projection yield fractions instead of
    // pixels: column 320 of a 640 wide image comes out as u = 0.5.
    const ZpkProjIntrinsics uvIntrinsics{m_colorIntrinsics.fx / width, m_colorIntrinsics.cx / width,
                                         m_colorIntrinsics.fy / height, m_colorIntrinsics.cy / height};
    // A rectified colour image differs from the depth camera by a translation alone, so rotation
    // and distortion are passed as null. Initialize does not set m_mapRotation in that case
    // either.
    const bool rectified = m_params.colorRectified;
    float* plane = reinterpret_cast<float*>(uvAccess.Data().planes[0]);
    const int32_t pitch = uvAccess.Data().pitches[0];
    const ZpkResult mapped = zpkProjMapPlane(
        reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]), size, depthAccess.Data().pitches[0], plane,
        pitch, rectified ? nullptr : m_mapRotation, m_mapTranslation, rectified ? nullptr : &m_colorDistortion,
        &uvIntrinsics, m_spec);
    // The plane was opened for writing and may be read later through AcquireUVPlane. Filling it
    // with -1, two floats per pixel, makes InUnitSquare reject each entry instead of leaving stale
    // values to be used.
    if (mapped < 0) {
        // An image of another size (or a missing spec): the plane holds no mapping at all.
        for (int32_t row = 0; plane && row < size.height; ++row) {
            float* entry = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(plane) + int64_t(row) * pitch);
            std::fill(entry, entry + 2 * int64_t(size.width), -1.0f);
        }
        return mapped;
    }
    static_cast<void>(zpkProjFillMap(plane, pitch, size, nullptr, 0, 0));
    // This test comes after the plane is written, because AcquireUVPlane passes null just to have
    // the plane made.
    if (!uvmap) return KZT_STATUS_HANDLE_INVALID;
    // The destination is tightly packed at 8 bytes per point, so `uvmap` must have room for width
    // x height points of the depth image.
    static_cast<void>(zpkProjCopy32(plane, pitch, uvmap, 8 * size.width, {2 * size.width, size.height}));
    return KZT_STATUS_NO_ERROR;
}

// Inverts the UV plane into an entry for each colour pixel. `inv_uvmap` is tightly packed and must
// hold colorWidth x colorHeight points, the size in the parameters and not that of the depth
// image.
kztStatus HX7Projection::QueryInvUVMap(KZTImage* depth, KZTPointF32* inv_uvmap) {
    HX7_CHECK_ARG(inv_uvmap, "inv_uvmap", 711, KZT_STATUS_HANDLE_INVALID);
    if (!depth) return KZT_STATUS_HANDLE_INVALID;
    if (!DepthInitialized() || !ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    AccessGuard uvAccess(depth);
    if (const kztStatus status = AcquireUVPlane(depth, uvAccess); status != KZT_STATUS_NO_ERROR)
        return status;
    const KZTImage::ImageInfo info = depth->QueryInfo();
    const ZpkRect region{0, 0, info.width, info.height};
    const ZpkResult status = zpkProjInvUVMap(
        reinterpret_cast<const float*>(uvAccess.Data().planes[0]), uvAccess.Data().pitches[0],
        {info.width, info.height}, &region, reinterpret_cast<float*>(inv_uvmap), m_params.colorWidth * 8,
        {m_params.colorWidth, m_params.colorHeight}, 1);
    // Here a positive status counts as failure too, not just a negative one.
    return status != ZPK_OK ? KZT_STATUS_FEATURE_UNSUPPORTED : KZT_STATUS_NO_ERROR;
}

// Turns the depth image into 3D points, three packed floats per pixel. No rotation, translation or
// target intrinsics are passed, so the points stay in the depth camera's frame.
kztStatus HX7Projection::QueryVertices(KZTImage* depth, KZTPoint3DF32* vertices) {
    HX7_CHECK_ARG(depth, "depth", 740, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(vertices, "vertices", 741, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    const KZTImage::ImageInfo info = depth->QueryInfo();
    // Only an image of the parameters' size has rays in the spec.
    if (info.width != m_params.depthWidth || info.height != m_params.depthHeight) {
        LogFailedOn("depth image size == depth size", kSourceM710, 745, __PRETTY_FUNCTION__);
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    AccessGuard depthAccess(depth);
    if (const kztStatus status = depthAccess.Acquire(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH);
        status < 0)
        return status;
    static_cast<void>(zpkProjMapPlane(reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]),
                                      {info.width, info.height}, depthAccess.Data().pitches[0],
                                      reinterpret_cast<float*>(vertices), 12 * info.width, nullptr, nullptr, nullptr,
                                      nullptr, m_spec));
    return KZT_STATUS_NO_ERROR;
}

// Finds for each colour pixel position the depth pixel whose UV entry lies nearest. It collects
// the valid UV entries, builds a grid search over them and queries it once per point, so the setup
// cost is the same for one point as for thousands.
kztStatus HX7Projection::MapColorToDepth(KZTImage* depth, int32_t npoints, const KZTPointF32* pos_ij,
                                         KZTPointF32* pos_uv) {
    HX7_CHECK_ARG(depth, "depth", 798, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(npoints >= 0, "(npoints>= 0)", 799, KZT_STATUS_PARAM_UNSUPPORTED);
    HX7_CHECK_ARG(pos_ij, "pos_ij", 800, KZT_STATUS_HANDLE_INVALID);
    HX7_CHECK_ARG(pos_uv, "pos_uv", 801, KZT_STATUS_HANDLE_INVALID);
    if (!DepthInitialized() || !ColorInitialized()) return KZT_STATUS_DATA_UNAVAILABLE;
    const KZTImage::ImageInfo info = depth->QueryInfo();
    if (info.width <= 0 || info.height <= 0) return KZT_STATUS_PARAM_UNSUPPORTED;
    const int32_t width = m_params.colorWidth, height = m_params.colorHeight;
    // The squared search radius in UV units, twice the squared diagonal of one colour pixel. For
    // 640 x 480 it is about 1.356e-5: an entry two columns away (4 / 409600 = 9.8e-6) is found,
    // one three columns away (2.2e-5) is not.
    const double bound = 2.0 * (1.0 / (double(width) * width) + 1.0 / (double(height) * height));
    const int64_t pixels = int64_t(info.width) * info.height;

    // Held to the end, because both the candidates and the search's tables live in m_work until
    // the last query.
    std::lock_guard lock(m_lock);
    // The buffer holds the candidates at 12 bytes each, then the search's memory from the next
    // multiple of 64. Space is reserved for the case where each depth pixel is valid.
    const int64_t candidateBytes = (12 * pixels + 63) / 64 * 64;
    if (!GrowWorkBuffer(candidateBytes + ColorToDepthSearch::WorkBytes(pixels, bound)))
        return KZT_STATUS_FEATURE_UNSUPPORTED;
    AccessGuard uvAccess(depth);
    if (const kztStatus status = AcquireUVPlane(depth, uvAccess); status != KZT_STATUS_NO_ERROR)
        return status;

    auto* candidates = reinterpret_cast<UVCandidate*>(m_work);
    // Candidates are gathered row by row. The search takes the first of equal distances, so this
    // order makes a tie go to the lower row, then the lower column.
    int32_t count = 0;
    for (int32_t row = 0; row < info.height; ++row) {
        const KZTPointF32* entry = Row(uvAccess.Data(), row);
        for (int32_t column = 0; column < info.width; ++column)
            if (InUnitSquare(entry[column]))
                candidates[count++] = {entry[column].x, entry[column].y, int16_t(column), int16_t(row)};
    }
    const ColorToDepthSearch search(candidates, count, bound, m_work + candidateBytes);

    kztStatus result = KZT_STATUS_NO_ERROR;
    for (int32_t k = 0; k < npoints; ++k) {
        const float i = pos_ij[k].x, j = pos_ij[k].y;
        int32_t found = -1;
        // Written so that NaN fails as well. Such points skip the search and keep -1, the same
        // value the search gives when nothing is near enough.
        if (i >= 0 && i < float(width) && j >= 0 && j < float(height))
            found = search.Nearest(i / float(width), j / float(height));
        if (found < 0) {
            // A miss does not end the loop: the remaining points are still mapped, and the status
            // only records that there was a miss.
            pos_uv[k] = {-1.0f, -1.0f};
            result = kOutsideImage;
        } else {
            pos_uv[k] = {float(candidates[found].column), float(candidates[found].row)};
        }
    }
    return result;
}

// Builds an image of the depth image's size in which each pixel takes the colour its UV entry
// points at. Null is returned on failure; otherwise the caller owns the image.
KZTImage* HX7Projection::CreateColorImageMappedToDepth(KZTImage* depth, KZTImage* color) {
    if (!depth || !color || !m_session) return nullptr;
    const KZTImage::ImageInfo depthInfo = depth->QueryInfo(), colorInfo = color->QueryInfo();
    KZTImage::PixelFormat format = colorInfo.format;
    // Other colour formats are read as RGB24, and the new image gets that format too.
    if (format != KZTImage::PIXEL_FORMAT_RGB32 && format != KZTImage::PIXEL_FORMAT_RGB24 &&
        format != KZTImage::PIXEL_FORMAT_Y8)
        format = KZTImage::PIXEL_FORMAT_RGB24;
    const int32_t bytes = format == KZTImage::PIXEL_FORMAT_RGB32 ? 4 : format == KZTImage::PIXEL_FORMAT_RGB24 ? 3 : 1;

    AccessGuard colorAccess(color);
    if (colorAccess.Acquire(KZTImage::ACCESS_READ, format) < 0) return nullptr;
    KZTImage::ImageInfo info{depthInfo.width, depthInfo.height, format, 0};
    ImageHold created(m_session->CreateImage(&info, nullptr));
    if (!created) return nullptr;
    // Declared after `created`, so on an early return the access ends before the image is let go.
    AccessGuard outAccess(created.get());
    if (outAccess.Acquire(KZTImage::ACCESS_WRITE, format) < 0) return nullptr;
    AccessGuard uvAccess(depth);
    if (AcquireUVPlane(depth, uvAccess) != KZT_STATUS_NO_ERROR) return nullptr;

    uint8_t* out = outAccess.Data().planes[0];
    const int32_t outPitch = outAccess.Data().pitches[0];
    const ZpkRoiSize outSize{depthInfo.width, depthInfo.height};
    static constexpr uint8_t kBlack[4] = {0, 0, 0, 0};
    // The loop below skips depth pixels without a colour position, so the background has to be
    // cleared first.
    if (bytes == 3) static_cast<void>(zpkProjSetColor3(kBlack, out, outPitch, outSize));
    else if (bytes == 4) static_cast<void>(zpkProjSetColor4(kBlack, out, outPitch, outSize));
    else static_cast<void>(zpkiFill_8u_C1(0, out, outPitch, outSize));

    const uint8_t* in = colorAccess.Data().planes[0];
    const int32_t inPitch = colorAccess.Data().pitches[0];
    const float width = float(colorInfo.width), height = float(colorInfo.height);
    for (int32_t y = 0; y < depthInfo.height; ++y) {
        const KZTPointF32* entry = Row(uvAccess.Data(), y);
        uint8_t* target = out + int64_t(y) * outPitch;
        for (int32_t x = 0; x < depthInfo.width; ++x) {
            if (!InUnitSquare(entry[x])) continue;
            // W·u may round up to W for u just below 1.
            const int32_t column = std::min(int32_t(width * entry[x].x), colorInfo.width - 1);
            // The cast truncates, which picks the pixel containing the position without blending:
            // 480 x 0.5 gives row 240.
            const int32_t row = std::min(int32_t(height * entry[x].y), colorInfo.height - 1);
            std::memcpy(target + int64_t(x) * bytes, in + int64_t(row) * inPitch + int64_t(column) * bytes, bytes);
        }
    }
    // Ends the write access before the image passes to the caller; the guard would otherwise
    // outlive the hand-over.
    outAccess.Release();
    return created.release();
}

// The opposite direction: an image of the colour image's size holding depth values. It inverts the
// UV plane into m_work and remaps the depth through it.
KZTImage* HX7Projection::CreateDepthImageMappedToColor(KZTImage* depth, KZTImage* color) {
    if (!depth || !color || !m_session) return nullptr;
    const KZTImage::ImageInfo depthInfo = depth->QueryInfo(), colorInfo = color->QueryInfo();
    KZTImage::PixelFormat format = depthInfo.format;
    if (format == KZTImage::PIXEL_FORMAT_DEPTH_FLOAT) format = KZTImage::PIXEL_FORMAT_DEPTH_NATIVE;
    // The remap moves 16-bit depth values.
    if (format != KZTImage::PIXEL_FORMAT_DEPTH && format != KZTImage::PIXEL_FORMAT_DEPTH_NATIVE) return nullptr;

    KZTImage::ImageInfo info{colorInfo.width, colorInfo.height, format, 0};
    ImageHold created(m_session->CreateImage(&info, nullptr));
    if (!created) return nullptr;
    static_cast<void>(AttachDepthFractionBits(created.get()));
    static_cast<void>(AttachDepthUnit(created.get(), 0.03125f));

    AccessGuard depthAccess(depth);
    if (depthAccess.Acquire(KZTImage::ACCESS_READ, format) < 0) return nullptr;
    AccessGuard uvAccess(depth);
    if (AcquireUVPlane(depth, uvAccess) != KZT_STATUS_NO_ERROR) return nullptr;
    AccessGuard outAccess(created.get());
    if (outAccess.Acquire(KZTImage::ACCESS_WRITE, format) < 0) return nullptr;

    {
        // The inverse map lies in the shared work buffer, so the lock spans from sizing it until
        // the remap has read it.
        std::lock_guard lock(m_lock);
        // Two floats per colour pixel: 1920 x 1080 takes 16,588,800 bytes.
        if (!GrowWorkBuffer(8 * int64_t(colorInfo.width) * colorInfo.height)) return nullptr;
        const ZpkRect region{0, 0, depthInfo.width, depthInfo.height};
        float* map = reinterpret_cast<float*>(m_work);
        if (zpkProjInvUVMap(reinterpret_cast<const float*>(uvAccess.Data().planes[0]), uvAccess.Data().pitches[0],
                            {depthInfo.width, depthInfo.height}, &region, map, colorInfo.width * 8,
                            {colorInfo.width, colorInfo.height}, 0) < 0)
            return nullptr;
        if (zpkProjRemap(reinterpret_cast<const uint16_t*>(depthAccess.Data().planes[0]),
                         {depthInfo.width, depthInfo.height}, depthAccess.Data().pitches[0], map, colorInfo.width * 8,
                         reinterpret_cast<uint16_t*>(outAccess.Data().planes[0]), {colorInfo.width, colorInfo.height},
                         outAccess.Data().pitches[0], 1, 0) < 0)
            return nullptr;
    }
    outAccess.Release();
    return created.release();
}

}  // namespace kzt::projection
