// Pixel formats: the plane table of each code, the rotation field and the display texts.
#include <climits>
#include <cstring>
#include <utility>

#include "Log.h"
#include "kzt/KZTImage.h"

namespace {

// Looks pixel format codes up in one constant table to work out plane sizes and display names. The
// plane query checks the picture size, takes the bytes per pixel from the table, shrinks the
// chroma planes, applies the rotation and checks each plane's allocation size before it hands
// anything out. It returns the number of planes, with 0 for any failure. No state is kept between
// calls.
constexpr char kLogSource[] = "_studio/core/core/src/image";

using Image = KZTImage;

// Entries of bytes beyond the plane count are zero. NV12 lists 1 byte for its second plane because
// that plane keeps the full width, with U and V bytes alternating.
struct Format {
    Image::PixelFormat code;
    const char16_t* name;  // null: "Unknown"
    int32_t planes;
    int32_t bytes[3];
};

constexpr Format kFormats[] = {
    {Image::PIXEL_FORMAT_YUY2, u"YUY2", 1, {2}},
    {Image::PIXEL_FORMAT_NV12, u"NV12", 2, {1, 1}},
    {Image::PIXEL_FORMAT_RGB32, u"RGB32", 1, {4}},
    {Image::PIXEL_FORMAT_RGB24, u"RGB24", 1, {3}},
    {Image::PIXEL_FORMAT_Y8, u"Y8", 1, {1}},
    {Image::PIXEL_FORMAT_PLANAR420, nullptr, 3, {1, 1, 1}},
    {Image::PIXEL_FORMAT_DEPTH, u"DEPTH", 1, {2}},
    {Image::PIXEL_FORMAT_DEPTH_NATIVE, u"DEPTH(NATIVE)", 1, {2}},
    {Image::PIXEL_FORMAT_DEPTH_FLOAT, u"DEPTH(FLOAT)", 1, {4}},
    {Image::PIXEL_FORMAT_Y16, u"Y16", 1, {2}},
    {Image::PIXEL_FORMAT_Y8_IR_RELATIVE, u"Y8_REL", 1, {1}},
    {Image::KZT_COLOR_FORMAT_UVMAP, nullptr, 1, {8}},
    {Image::KZT_COLOR_FORMAT_CUSTOM16, nullptr, 1, {2}},
    {Image::KZT_COLOR_FORMAT_CUSTOM8, nullptr, 1, {1}},
};

const Format* find(Image::PixelFormat code) {
    for (const Format& f : kFormats)
        if (f.code == code) return &f;
    return nullptr;
}

}  // namespace

namespace kzt {

// A non-null planes must have room for four entries, and null asks for the count alone. The array
// is cleared before the checks, so a failure leaves it zeroed.
int32_t QueryPlaneInfo(const KZTImage::ImageInfo* info, int32_t, KZTImageService::PlaneInfo* planes) {
    if (planes) std::memset(planes, 0, 4 * sizeof *planes);
    if (!info) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info");
        return 0;
    }
    if (!info->width || !info->height) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info->width && info->height");
        return 0;
    }
    if (info->width >= 32768 || info->height >= 32768) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info->width < 32768 && info->height < 32768");
        return 0;
    }
    // Negative sizes would pass both checks above and give planes of no size.
    if (info->width < 0 || info->height < 0) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info->width > 0 && info->height > 0");
        return 0;
    }
    const Format* format = find(BaseFormatOf(info->format));
    if (!format) return 0;
    // Built locally so that a later plane failing the size check leaves no partial result with the
    // caller.
    KZTImageService::PlaneInfo layout[3] = {};
    for (int32_t i = 0; i < format->planes; ++i) layout[i] = {info->width, info->height, format->bytes[i]};
    if (format->code == Image::PIXEL_FORMAT_NV12) layout[1].height = info->height / 2;
    // 640x480 gives a 640x480 plane and two of 320x240; odd sizes round down.
    if (format->code == Image::PIXEL_FORMAT_PLANAR420) {
        layout[1].width = layout[2].width = info->width / 2;
        layout[1].height = layout[2].height = info->height / 2;
    }
    const int32_t angle = RotationOf(info->format);
    for (int32_t i = 0; i < format->planes; ++i) {
        KZTImageService::PlaneInfo& plane = layout[i];
        // The swap comes after the halving, so each plane turns with its own size: PLANAR420 at
        // 640x480 and 90 degrees gives 480x640 and twice 240x320.
        if (angle == 90 || angle == 270) std::swap(plane.width, plane.height);
        // Allocated rows are padded to 64 bytes; the records carry 32-bit sizes.
        const int64_t pitch = (static_cast<int64_t>(plane.width) * plane.bytesPerPixel + 63) & ~int64_t{63};
        // Each plane is checked alone. A 16384x16384 plane of 8 bytes per pixel needs 2147483648
        // bytes, one more than INT32_MAX, and is refused.
        if (pitch * plane.height > INT32_MAX) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on pitch * height <= INT32_MAX");
            return 0;
        }
    }
    if (planes) std::memcpy(planes, layout, format->planes * sizeof *planes);
    return format->planes;
}

// The code must match a table entry exactly, as BaseFormatOf is not applied here. The result is
// never null.
const char16_t* PixelFormatName(int32_t code) {
    const Format* format = find(static_cast<Image::PixelFormat>(code));
    return format && format->name ? format->name : u"Unknown";
}

}  // namespace kzt
