// Software bitmaps, their buffer locks and video frames.

#include <cstring>
#include <memory>
#include <mutex>

#include "internal.h"
#include "platform/winrt_imaging.h"

namespace platform::winrt {

using namespace ABI::Windows::Graphics::Imaging;

namespace {

// Bytes per pixel of the first plane (NV12's second plane holds as many bytes a row); 0 for a
// format with no layout here.
INT32 BytesPerPixel(BitmapPixelFormat format) {
    // Also serves as the support test: LayoutPlanes refuses a format that gets 0 here, so a format
    // added here becomes one that bitmaps can have.
    switch (format) {
        case BitmapPixelFormat_Gray8:
        case BitmapPixelFormat_Nv12: return 1;
        case BitmapPixelFormat_Gray16:
        case BitmapPixelFormat_Yuy2: return 2;
        case BitmapPixelFormat_Bgra8: return 4;
        default: return 0;
    }
}

}  // namespace

bool LayoutPlanes(BitmapPixelFormat format, INT32 width, INT32 height, PlaneLayout* layout) {
    if (!layout || width < 1 || height < 1) return false;
    const INT32 bytesPerPixel = BytesPerPixel(format);
    if (bytesPerPixel == 0) return false;
    // NV12 stores one pair of colour samples for each 2 by 2 block, so an odd side would leave a
    // partial block. The OR has its low bit set when either side is odd, as in 640 | 481.
    if (format == BitmapPixelFormat_Nv12 && ((width | height) & 1)) return false;
    // YUY2 shares its colour samples between two neighbouring pixels, so a row needs whole pairs.
    if (format == BitmapPixelFormat_Yuy2 && (width & 1)) return false;
    constexpr int64_t kLimit = int64_t(1) << 30;  // a bitmap larger than this is refused, not wrapped
    // Rounds each row up to a multiple of 64 bytes. A 17 pixel Bgra8 row takes 68 bytes, and (68 +
    // 63) / 64 * 64 gives 128; a 640 pixel Gray8 row stays at 640.
    const int64_t stride = (int64_t(width) * bytesPerPixel + 63) / 64 * 64;
    const int64_t luma = stride * height;
    // The colour plane has half as many rows at the same stride. For 1920 by 1080 NV12, luma is
    // 1920 * 1080 = 2073600 and the total is 3110400.
    const int64_t total = format == BitmapPixelFormat_Nv12 ? luma + stride * (height / 2) : luma;
    if (total > kLimit) return false;
    *layout = PlaneLayout{};
    layout->planes[0] = {0, width, height, static_cast<INT32>(stride)};
    layout->planeCount = 1;
    if (format == BitmapPixelFormat_Nv12) {
        // Starts right after the last luma row, padding included. Its width counts two-byte pairs,
        // which is why half the width fills the same number of bytes a row.
        layout->planes[1] = {static_cast<INT32>(luma), width / 2, height / 2, static_cast<INT32>(stride)};
        layout->planeCount = 2;
    }
    layout->bytes = static_cast<UINT32>(total);
    return true;
}

namespace detail {

namespace {

using ABI::Windows::Foundation::IReference;
using ABI::Windows::Foundation::TimeSpan;
using ABI::Windows::Media::IVideoFrame;
using ABI::Windows::Media::IVideoFrameFactory;

// A bitmap's bytes, left unset until a lock first needs them: a frame made for a writer that sets
// every pixel (a provider filling each new frame) costs no clearing pass. The first lock for reading
// clears them all; a first lock for writing only clears what lies outside the pixels (row padding),
// which a copy of the whole buffer still reads.
class Pixels {
public:
    Pixels(BitmapPixelFormat format, const PlaneLayout& layout)
        : format_(format), layout_(layout), data_(std::make_unique_for_overwrite<BYTE[]>(layout.bytes)) {}
    BYTE* data() const { return data_.get(); }
    UINT32 size() const { return layout_.bytes; }
    void Define(BitmapBufferAccessMode mode) {
        // Runs once per bitmap: a later lock must not clear pixels already written, and a second
        // thread locking at the same moment waits until the clearing is done.
        std::call_once(defined_, [&] {
            if (mode != BitmapBufferAccessMode_Write) {
                std::memset(data_.get(), 0, layout_.bytes);
                return;
            }
            // Taken from the first plane but right for both: a 640 wide NV12 row has 640 luma
            // bytes, and 320 pairs of two bytes in the second plane.
            const INT32 rowBytes = layout_.planes[0].Width * BytesPerPixel(format_);
            for (INT32 p = 0; p < layout_.planeCount; ++p) {
                const BitmapPlaneDescription& plane = layout_.planes[p];
                // Clears the tail of each row, such as the 60 bytes after the first 68 in a stride
                // of 128. The length is 0 when the pixels fill the stride.
                for (INT32 row = 0; row < plane.Height; ++row)
                    std::memset(data_.get() + plane.StartIndex + INT64(row) * plane.Stride + rowBytes, 0,
                                size_t(plane.Stride - rowBytes));
            }
        });
    }

private:
    const BitmapPixelFormat format_;
    const PlaneLayout layout_;
    const std::unique_ptr<BYTE[]> data_;
    std::once_flag defined_;
};

// Shares ownership of the bytes, so a pointer from GetBuffer stays valid while this object lives,
// even when the bitmap is closed or released first. Closing makes later calls fail but frees no
// bytes.
class BitmapBuffer final : public RuntimeObject<IBitmapBuffer, IMemoryBufferByteAccess, IClosable> {
public:
    BitmapBuffer(std::shared_ptr<Pixels> bytes, const PlaneLayout& layout)
        : RuntimeObject(u"Windows.Graphics.Imaging.BitmapBuffer"), bytes_(std::move(bytes)), layout_(layout) {}
    HRESULT GetPlaneCount(INT32* count) override {
        if (!count) return E_POINTER;
        if (IsClosed()) return RO_E_CLOSED;
        *count = layout_.planeCount;
        return S_OK;
    }
    HRESULT GetPlaneDescription(INT32 index, BitmapPlaneDescription* description) override {
        if (!description) return E_POINTER;
        if (IsClosed()) return RO_E_CLOSED;
        if (index < 0 || index >= layout_.planeCount) return E_BOUNDS;
        *description = layout_.planes[index];
        return S_OK;
    }
    // Gives the whole allocation, with all planes and row padding; callers find a plane in it by
    // the StartIndex and Stride from GetPlaneDescription.
    HRESULT GetBuffer(BYTE** value, UINT32* capacity) override {
        if (!value || !capacity) return E_POINTER;
        if (IsClosed()) return RO_E_CLOSED;
        *value = bytes_->data();
        *capacity = bytes_->size();
        return S_OK;
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    std::shared_ptr<Pixels> bytes_;
    const PlaneLayout layout_;
};

class SoftwareBitmap final : public RuntimeObject<ISoftwareBitmap, IClosable> {
public:
    SoftwareBitmap(BitmapPixelFormat format, INT32 width, INT32 height, BitmapAlphaMode alpha, const PlaneLayout& layout)
        : RuntimeObject(u"Windows.Graphics.Imaging.SoftwareBitmap"),
          format_(format), width_(width), height_(height), alpha_(alpha), layout_(layout),
          bytes_(std::make_shared<Pixels>(format, layout)) {}
    HRESULT get_BitmapPixelFormat(BitmapPixelFormat* format) override { return Give(format_, format); }
    HRESULT get_BitmapAlphaMode(BitmapAlphaMode* mode) override { return Give(alpha_, mode); }
    HRESULT get_PixelWidth(INT32* width) override { return Give(width_, width); }
    HRESULT get_PixelHeight(INT32* height) override { return Give(height_, height); }
    HRESULT LockBuffer(BitmapBufferAccessMode mode, IBitmapBuffer** buffer) override {
        if (!buffer) return E_POINTER;
        *buffer = nullptr;
        if (IsClosed()) return RO_E_CLOSED;
        // Relies on the enumeration running from Read through ReadWrite to Write without gaps.
        if (mode < BitmapBufferAccessMode_Read || mode > BitmapBufferAccessMode_Write) return E_INVALIDARG;
        // Has to come before the buffer is made, since GetBuffer hands the bytes out without a
        // check that they were set.
        bytes_->Define(mode);
        return MakeAndQuery<BitmapBuffer>(buffer, bytes_, layout_);
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    // Shared by the four getters: a null pointer is reported before the closed state, and nothing
    // is written on either failure.
    template <class T>
    HRESULT Give(T value, T* out) {
        if (!out) return E_POINTER;
        if (IsClosed()) return RO_E_CLOSED;
        *out = value;
        return S_OK;
    }
    const BitmapPixelFormat format_;
    const INT32 width_, height_;
    const BitmapAlphaMode alpha_;
    const PlaneLayout layout_;
    const std::shared_ptr<Pixels> bytes_;
};

// Wraps one bitmap with optional times. A time that was not set, or was set to null, reads back as
// null.
class VideoFrame final : public RuntimeObject<IVideoFrame, IClosable> {
    using Time = IReference<TimeSpan>;

public:
    explicit VideoFrame(ATL::CComPtr<ISoftwareBitmap> bitmap)
        : RuntimeObject(u"Windows.Media.VideoFrame"), bitmap_(std::move(bitmap)) {}
    HRESULT get_SoftwareBitmap(ISoftwareBitmap** bitmap) override {
        if (!bitmap) return E_POINTER;
        *bitmap = nullptr;
        std::lock_guard lock(mutex_);
        // Tested under the mutex that Teardown takes, so bitmap_ cannot be released between this
        // check and the copy.
        if (IsClosed()) return RO_E_CLOSED;
        return bitmap_.CopyTo(bitmap);
    }
    HRESULT get_RelativeTime(Time** value) override { return Get(relative_, value); }
    HRESULT put_RelativeTime(Time* value) override { return Put(relative_, value); }
    HRESULT get_SystemRelativeTime(Time** value) override { return Get(system_, value); }
    HRESULT put_SystemRelativeTime(Time* value) override { return Put(system_, value); }
    HRESULT get_Duration(Time** value) override { return Get(duration_, value); }
    HRESULT put_Duration(Time* value) override { return Put(duration_, value); }
    HRESULT get_IsDiscontinuous(boolean* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (IsClosed()) return RO_E_CLOSED;
        *value = discontinuous_;
        return S_OK;
    }
    HRESULT put_IsDiscontinuous(boolean value) override {
        std::lock_guard lock(mutex_);
        if (IsClosed()) return RO_E_CLOSED;
        discontinuous_ = value;
        return S_OK;
    }
    HRESULT Close() override {
        CloseOnce();
        return S_OK;
    }

private:
    // Drops the frame's own reference only; a bitmap already given out stays alive with its
    // holder.
    void Teardown() noexcept override {
        std::lock_guard lock(mutex_);
        bitmap_.Release();
    }
    // The field is a reference to a member of this object, so it may be read only once the lock is
    // taken. The same holds in Put.
    HRESULT Get(const ATL::CComPtr<Time>& field, Time** value) {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (IsClosed()) return RO_E_CLOSED;
        return field.CopyTo(value);
    }
    HRESULT Put(ATL::CComPtr<Time>& field, Time* value) {
        std::lock_guard lock(mutex_);
        if (IsClosed()) return RO_E_CLOSED;
        field = value;
        return S_OK;
    }

    std::mutex mutex_;
    ATL::CComPtr<ISoftwareBitmap> bitmap_;     // guarded by mutex_
    ATL::CComPtr<Time> relative_, system_, duration_;  // guarded by mutex_
    boolean discontinuous_ = false;            // guarded by mutex_
};

class VideoFrameFactory final : public Statics<IVideoFrameFactory> {
public:
    VideoFrameFactory() : RuntimeObject(u"Windows.Media.VideoFrame") {}
    HRESULT CreateWithAlpha(BitmapPixelFormat format, INT32 width, INT32 height, BitmapAlphaMode alpha,
                            IVideoFrame** frame) override {
        if (!frame) return E_POINTER;
        *frame = nullptr;
        PlaneLayout layout;
        // Bad sizes and formats end here, before anything is allocated. The same layout then goes
        // to the bitmap and its bytes, so both agree on the sizes.
        if (!LayoutPlanes(format, width, height, &layout)) return E_INVALIDARG;
        if (alpha < BitmapAlphaMode_Premultiplied || alpha > BitmapAlphaMode_Ignore) return E_INVALIDARG;
        ATL::CComPtr<ISoftwareBitmap> bitmap;
        HRESULT hr = MakeAndQuery<SoftwareBitmap>(&bitmap, format, width, height, alpha, layout);
        if (FAILED(hr)) return hr;
        return MakeAndQuery<VideoFrame>(frame, bitmap);
    }
};

}  // namespace

// The class is in an unnamed namespace, so other units reach it only through this function.
HRESULT MakeVideoFrameFactory(IInspectable** factory) { return MakeInspectable<VideoFrameFactory>(factory); }

}  // namespace detail
}  // namespace platform::winrt
