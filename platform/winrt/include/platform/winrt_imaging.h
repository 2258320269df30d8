#pragma once
// Windows Runtime stand-in, Windows.Graphics.Imaging and Windows.Media: software bitmaps, their
// locked buffers with plane descriptions and native byte access, and video frames over a bitmap.
// Rows are padded to a multiple of 64 bytes, so code that ignores the stride shows it.

#include "platform/winrt_foundation.h"

namespace ABI::Windows::Graphics::Imaging {

enum BitmapPixelFormat : INT32 {
    BitmapPixelFormat_Unknown = 0,
    BitmapPixelFormat_Gray16 = 57,
    BitmapPixelFormat_Gray8 = 62,
    BitmapPixelFormat_Bgra8 = 87,
    BitmapPixelFormat_Nv12 = 103,
    BitmapPixelFormat_Yuy2 = 107,
};
enum BitmapAlphaMode : INT32 { BitmapAlphaMode_Premultiplied = 0, BitmapAlphaMode_Straight = 1, BitmapAlphaMode_Ignore = 2 };
enum BitmapBufferAccessMode : INT32 { BitmapBufferAccessMode_Read = 0, BitmapBufferAccessMode_ReadWrite = 1, BitmapBufferAccessMode_Write = 2 };

struct BitmapPlaneDescription {
    INT32 StartIndex;  // byte offset of the plane
    INT32 Width;
    INT32 Height;
    INT32 Stride;  // bytes per row
};

// A lock on a bitmap's pixels; answers IMemoryBufferByteAccess and IClosable. Close (or the last
// release) ends the lock.
struct IBitmapBuffer : IInspectable {
    virtual HRESULT GetPlaneCount(INT32* count) = 0;
    virtual HRESULT GetPlaneDescription(INT32 index, BitmapPlaneDescription* description) = 0;
};
}  // namespace ABI::Windows::Graphics::Imaging
HX_WINRT_IID(ABI::Windows::Graphics::Imaging::IBitmapBuffer, IBitmapBuffer, 0x27C4A5E1, 0x63D0, 0x4B8F, 0x95, 0x0A, 0x4E, 0x21, 0x7C, 0x38, 0xD6, 0x01);
namespace ABI::Windows::Graphics::Imaging {

struct ISoftwareBitmap : IInspectable {
    virtual HRESULT get_BitmapPixelFormat(BitmapPixelFormat* format) = 0;
    virtual HRESULT get_BitmapAlphaMode(BitmapAlphaMode* mode) = 0;
    virtual HRESULT get_PixelWidth(INT32* width) = 0;
    virtual HRESULT get_PixelHeight(INT32* height) = 0;
    virtual HRESULT LockBuffer(BitmapBufferAccessMode mode, IBitmapBuffer** buffer) = 0;
};
}  // namespace ABI::Windows::Graphics::Imaging
HX_WINRT_IID(ABI::Windows::Graphics::Imaging::ISoftwareBitmap, ISoftwareBitmap, 0x27C4A5E1, 0x63D0, 0x4B8F, 0x95, 0x0A, 0x4E, 0x21, 0x7C, 0x38, 0xD6, 0x02);
namespace ABI::Windows::Graphics::Imaging {

}  // namespace ABI::Windows::Graphics::Imaging

// The bytes behind a buffer, valid while the buffer is held and open.
struct IMemoryBufferByteAccess : IUnknown {
    virtual HRESULT GetBuffer(BYTE** value, UINT32* capacity) = 0;
};
HX_DEFINE_IID(IMemoryBufferByteAccess, 0x4ACCE8C4, 0x3A72, 0x4B17, 0x8C, 0xFB, 0x77, 0x1D, 0xA0, 0xD1, 0x2A, 0xFB);

namespace ABI::Windows::Media {

struct IVideoFrame : IInspectable {
    virtual HRESULT get_SoftwareBitmap(ABI::Windows::Graphics::Imaging::ISoftwareBitmap** bitmap) = 0;
    virtual HRESULT get_RelativeTime(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>** value) = 0;
    virtual HRESULT put_RelativeTime(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>* value) = 0;
    virtual HRESULT get_SystemRelativeTime(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>** value) = 0;
    virtual HRESULT put_SystemRelativeTime(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>* value) = 0;
    virtual HRESULT get_Duration(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>** value) = 0;
    virtual HRESULT put_Duration(ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>* value) = 0;
    virtual HRESULT get_IsDiscontinuous(boolean* value) = 0;
    virtual HRESULT put_IsDiscontinuous(boolean value) = 0;
};
}  // namespace ABI::Windows::Media
HX_WINRT_IID(ABI::Windows::Media::IVideoFrame, IVideoFrame, 0x27C4A5E1, 0x63D0, 0x4B8F, 0x95, 0x0A, 0x4E, 0x21, 0x7C, 0x38, 0xD6, 0x03);
namespace ABI::Windows::Media {

// "Windows.Media.VideoFrame": a frame over a new zeroed bitmap. E_INVALIDARG for a format it
// cannot lay out or a size below 1 (Nv12 needs even sizes).
struct IVideoFrameFactory : IInspectable {
    virtual HRESULT CreateWithAlpha(ABI::Windows::Graphics::Imaging::BitmapPixelFormat format, INT32 width, INT32 height,
                                    ABI::Windows::Graphics::Imaging::BitmapAlphaMode alpha, IVideoFrame** frame) = 0;
};
}  // namespace ABI::Windows::Media
HX_WINRT_IID(ABI::Windows::Media::IVideoFrameFactory, IVideoFrameFactory, 0x27C4A5E1, 0x63D0, 0x4B8F, 0x95, 0x0A, 0x4E, 0x21, 0x7C, 0x38, 0xD6, 0x04);
namespace ABI::Windows::Media {

}  // namespace ABI::Windows::Media

namespace platform::winrt {

// The plane layout of a bitmap: one plane for Gray8, Gray16, Bgra8 and Yuy2, two for Nv12 (luma,
// then interleaved chroma at half height); rows padded to 64 bytes. False for another format, a
// size below 1 or odd Nv12 sizes.
struct PlaneLayout {
    INT32 planeCount = 0;
    ABI::Windows::Graphics::Imaging::BitmapPlaneDescription planes[2] = {};
    UINT32 bytes = 0;
};
bool LayoutPlanes(ABI::Windows::Graphics::Imaging::BitmapPixelFormat format, INT32 width, INT32 height,
                  PlaneLayout* layout);

}  // namespace platform::winrt
