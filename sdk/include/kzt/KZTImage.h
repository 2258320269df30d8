#pragma once
// The SDK image: one logical picture, read and written only between AcquireAccess and
// ReleaseAccess, held in one native buffer per pixel format; its records, pixel formats, service
// faces and the plane layout of each format.

#include <cstddef>
#include <cstdint>

#include "kzt/KZTDefs.h"

class KZTImage : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTImage;
    // The id the native buffers inside an image answer to as well.
    static constexpr uint32_t CUID_EX = 0xF341B2EC;

    // A format code; bits 21 to 29 may carry a rotation in degrees (code + angle * 2^21).
    using PixelFormat = uint32_t;
    static constexpr PixelFormat PIXEL_FORMAT_YUY2 = 0x00010000;
    static constexpr PixelFormat PIXEL_FORMAT_NV12 = 0x00010001;
    static constexpr PixelFormat PIXEL_FORMAT_RGB32 = 0x00010002;
    static constexpr PixelFormat PIXEL_FORMAT_RGB24 = 0x00010003;
    static constexpr PixelFormat PIXEL_FORMAT_Y8 = 0x00010004;
    static constexpr PixelFormat PIXEL_FORMAT_PLANAR420 = 0x00018000;
    static constexpr PixelFormat PIXEL_FORMAT_DEPTH = 0x00020000;
    static constexpr PixelFormat PIXEL_FORMAT_DEPTH_NATIVE = 0x00020001;
    static constexpr PixelFormat PIXEL_FORMAT_DEPTH_FLOAT = 0x00020002;
    static constexpr PixelFormat PIXEL_FORMAT_Y16 = 0x00040000;
    static constexpr PixelFormat PIXEL_FORMAT_Y8_IR_RELATIVE = 0x00080000;
    // Buffers attached to a picture rather than the picture itself.
    static constexpr PixelFormat KZT_COLOR_FORMAT_UVMAP = 0x40000002;
    static constexpr PixelFormat KZT_COLOR_FORMAT_CUSTOM16 = 0x40000003;
    static constexpr PixelFormat KZT_COLOR_FORMAT_CUSTOM8 = 0x40000004;
    static constexpr PixelFormat ROTATION_MASK = 0x1FF << 21;
    static constexpr int ROTATION_SHIFT = 21;

    enum Access : int32_t { ACCESS_READ = 1, ACCESS_WRITE = 2, ACCESS_READ_WRITE = 3 };
    // The capture stream bits: 1 colour, 2 depth, 4 infrared, 8 left, 16 right.
    using StreamType = int32_t;

    struct ImageInfo {
        int32_t width;
        int32_t height;
        PixelFormat format;
        uint32_t reserved;
    };
    // A native buffer's layout as a caller sees it; planes beyond the format's count are null.
    struct ImageData {
        PixelFormat format;
        uint32_t reserved[3];
        int32_t pitches[4];
        uint8_t* planes[4];
    };

    // Slots 2 to 13, in this order.
    virtual ImageInfo QueryInfo() = 0;
    virtual int64_t QueryTimeStamp() = 0;  // 100 ns units
    virtual StreamType QueryStreamType() = 0;
    virtual int32_t QueryOptions() = 0;
    virtual void SetTimeStamp(int64_t timeStamp) = 0;
    virtual void SetStreamType(StreamType type) = 0;
    virtual void SetOptions(int32_t options) = 0;
    virtual kztStatus CopyImage(KZTImage* source) = 0;
    virtual kztStatus ExportData(ImageData* data, int32_t options) = 0;
    virtual kztStatus ImportData(ImageData* data, int32_t options) = 0;
    // Fills `data` with a buffer in `format` (0: the image's own), converted when needed; options
    // bits 0 to 8 ask for a rotation. Each success is ended by one ReleaseAccess with the same record.
    virtual kztStatus AcquireAccess(Access access, PixelFormat format, int32_t options, ImageData* data) = 0;
    virtual kztStatus ReleaseAccess(ImageData* data) = 0;

protected:
    ~KZTImage() = default;
};

class KZTImageService : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x8472F0D3;

    struct PlaneInfo {
        int32_t width;  // pixels
        int32_t height;
        int32_t bytesPerPixel;
    };
    // One entry of the image capability records (metadata 0x61516733).
    struct ImageCap {
        int32_t key;
        float value;
    };
    static constexpr uint32_t kImageCapsId = 0x61516733;
    static constexpr int32_t kMirroredKey = 304;

    // Slots 2 to 7, in this order. `unused` is not read.
    virtual kztStatus ReInitImpl(void* unused, const KZTImage::ImageInfo* info, const KZTImage::ImageData* data,
                                 int32_t options) = 0;
    virtual kztStatus InvalidateData() = 0;
    virtual int32_t HoldsPlane(const void* address) = 0;
    virtual kztStatus DetachPlane(const void* address) = 0;
    // Fills up to four records (when given) and answers the plane count.
    virtual int32_t QueryPlaneInfo(PlaneInfo* planes) = 0;
    virtual int32_t QueryRefCount() = 0;

protected:
    ~KZTImageService() = default;
};

// An object an image's owner sets to lay out and convert formats the core does not know.
class KZTCustomImageFormat : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x03D8C582;

    virtual kztStatus QueryPlaneInfo(const KZTImage::ImageInfo* info, KZTImageService::PlaneInfo* planes,
                                     int32_t* count) = 0;
    virtual kztStatus CopySystemBuffer(const KZTImage::ImageInfo* sourceInfo, const KZTImage::ImageData* source,
                                       const KZTImage::ImageInfo* targetInfo, KZTImage::ImageData* target,
                                       KZTImage::PixelFormat* intermediate) = 0;

protected:
    ~KZTCustomImageFormat() = default;
};

class KZTImageServiceOld : public KZTBase {
public:
    static constexpr uint32_t CUID = KZTFourCC("IMGS");
    static constexpr uint32_t kDepthShiftId = 0x24740F77;
    static constexpr uint32_t kDepthScaleId = 0x24740F78;
    static constexpr uint32_t kSerializableId = 0x3546785A;

    // Slots 2 to 8, in this order.
    virtual kztStatus ReInitImpl(void* unused, const KZTImage::ImageInfo* info, const KZTImage::ImageData* data,
                                 int32_t options) = 0;
    virtual kztStatus SetDepthShift(int32_t shift, float scale) = 0;
    virtual kztStatus AttachObject(KZTBase* object) = 0;
    virtual kztStatus Reserved5() = 0;
    // The object stays the image's until its data is invalidated; no hold is taken.
    virtual kztStatus SetCustomImageFormat(KZTCustomImageFormat* format) = 0;
    virtual int32_t QueryPlaneInfo(KZTImageService::PlaneInfo* planes) = 0;
    virtual int32_t QueryRefCount() = 0;

protected:
    ~KZTImageServiceOld() = default;
};

// Images and audio buffers run a callback and release attached objects when they are invalidated
// or destroyed.
class KZTReleaseService : public KZTBase {
public:
    static constexpr uint32_t CUID = KZTFourCC("RELS");
    using ReleaseCallback = void (*)(uint64_t user);

    // Runs once, at the next InvalidateData or at destruction.
    virtual kztStatus SetReleaseCallback(ReleaseCallback callback, uint64_t user) = 0;
    // The caller's hold on `object` passes to the buffer.
    virtual kztStatus AddReleasable(KZTBase* object) = 0;

protected:
    ~KZTReleaseService() = default;
};

namespace kzt {
// The plane layout of a description (count, and up to four records when `planes` is given, all
// four zeroed first): 0 for an unknown format, a size of 0, negative or 32768 and more, or a plane
// whose 64-byte aligned rows would not fit a signed 32-bit size. `unused` is not read.
KZT_EXPORT int32_t QueryPlaneInfo(const KZTImage::ImageInfo* info, int32_t unused,
                                  KZTImageService::PlaneInfo* planes);
// The display text of a format code, u"Unknown" for codes outside the table and rotated codes.
KZT_EXPORT const char16_t* PixelFormatName(int32_t format);
// Bits 21 to 29 of a code.
constexpr int32_t RotationOf(KZTImage::PixelFormat format) { return static_cast<int32_t>((format >> 21) & 0x1FF); }
constexpr KZTImage::PixelFormat BaseFormatOf(KZTImage::PixelFormat format) { return format & 0xC01FFFFFu; }
constexpr bool IsAttachableFormat(KZTImage::PixelFormat format) {
    return format == KZTImage::KZT_COLOR_FORMAT_UVMAP || format == KZTImage::KZT_COLOR_FORMAT_CUSTOM16 ||
           format == KZTImage::KZT_COLOR_FORMAT_CUSTOM8;
}
}  // namespace kzt

static_assert(sizeof(KZTImage::ImageInfo) == 16);
static_assert(sizeof(KZTImage::ImageData) == 64);
static_assert(offsetof(KZTImage::ImageData, pitches) == 16);
static_assert(offsetof(KZTImage::ImageData, planes) == 32);
static_assert(sizeof(KZTImageService::ImageCap) == 8);
