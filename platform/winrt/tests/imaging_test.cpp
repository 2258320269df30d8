// Plane layouts, video frames and their buffer locks.

#include <algorithm>

#include "platform/winrt_imaging.h"
#include "support.h"

using namespace platform::winrt;
using namespace ABI::Windows::Graphics::Imaging;
using ABI::Windows::Media::IVideoFrame;
using ABI::Windows::Media::IVideoFrameFactory;

namespace {

// Stride is the row's pixel bytes rounded up to a multiple of 64: Gray16 at 628 wide needs 1256
// bytes and gets 1280, Bgra8 at 17 wide needs 68 and gets 128. The byte total is stride times
// rows, summed over the planes.
TEST(WinrtPlaneLayouts, PadRowsTo64BytesAndSplitNv12) {
    struct Row {
        BitmapPixelFormat format;
        INT32 width, height;
        bool ok;
        INT32 planes, stride;
        UINT32 bytes;
    } rows[] = {
        {BitmapPixelFormat_Gray8, 640, 480, true, 1, 640, 640 * 480},
        {BitmapPixelFormat_Gray8, 10, 2, true, 1, 64, 128},
        {BitmapPixelFormat_Gray16, 628, 468, true, 1, 1280, 1280 * 468},
        {BitmapPixelFormat_Bgra8, 17, 1, true, 1, 128, 128},
        {BitmapPixelFormat_Yuy2, 640, 480, true, 1, 1280, 1280 * 480},
        {BitmapPixelFormat_Nv12, 4, 4, true, 2, 64, 64 * 4 + 64 * 2},
        {BitmapPixelFormat_Yuy2, 3, 2, false, 0, 0, 0},
        {BitmapPixelFormat_Nv12, 4, 3, false, 0, 0, 0},
        {BitmapPixelFormat_Unknown, 4, 4, false, 0, 0, 0},
        {BitmapPixelFormat_Gray8, 0, 4, false, 0, 0, 0},
        {BitmapPixelFormat_Gray8, -4, 4, false, 0, 0, 0},
        {BitmapPixelFormat_Bgra8, 65536, 65536, false, 0, 0, 0},
    };
    // The refused rows are an odd width for Yuy2 and an odd height for Nv12, whose neighbouring
    // pixels share colour samples, an unknown format, a zero and a negative size, and 65536 by
    // 65536 at 4 bytes a pixel, which is 2^34 bytes and does not fit a UINT32.
    for (const Row& row : rows) {
        PlaneLayout layout;
        ASSERT_EQ(LayoutPlanes(row.format, row.width, row.height, &layout), row.ok) << row.format << " " << row.width;
        // A refused layout has nothing to compare; the zeros in those rows are only fillers.
        if (!row.ok) continue;
        EXPECT_EQ(layout.planeCount, row.planes);
        EXPECT_EQ(layout.planes[0].Stride, row.stride);
        // Width stays in pixels and is not padded: 10 for the Gray8 row whose stride is 64.
        EXPECT_EQ(layout.planes[0].Width, row.width);
        EXPECT_EQ(layout.bytes, row.bytes);
    }
    // The second plane follows the first directly: four luma rows of 64 bytes put it at 256. It
    // has half the rows, 2, so the whole buffer takes 256 + 128 = 384 bytes.
    PlaneLayout nv12;
    ASSERT_TRUE(LayoutPlanes(BitmapPixelFormat_Nv12, 4, 4, &nv12));
    EXPECT_EQ(nv12.planes[1].StartIndex, 64 * 4);
    EXPECT_EQ(nv12.planes[1].Height, 2);
}

// Uses EXPECT because the ASSERT macros work only in functions that return void. A failed creation
// is therefore recorded, but the caller still gets the pointer and goes on.
ATL::CComPtr<IVideoFrame> NewFrame(BitmapPixelFormat format, INT32 width, INT32 height) {
    ATL::CComPtr<IVideoFrame> frame;
    EXPECT_EQ(winrt_test::Factory<IVideoFrameFactory>(u"Windows.Media.VideoFrame")
                  ->CreateWithAlpha(format, width, height, BitmapAlphaMode_Ignore, &frame),
              S_OK);
    return frame;
}

TEST(WinrtVideoFrames, LockedBufferDescribesItsPlanesAndGivesItsBytes) {
    // Ten Bgra8 pixels take 40 bytes, padded to a stride of 64, so three rows make the 192 bytes
    // expected below.
    auto frame = NewFrame(BitmapPixelFormat_Bgra8, 10, 3);
    ATL::CComPtr<ISoftwareBitmap> bitmap;
    ASSERT_EQ(frame->get_SoftwareBitmap(&bitmap), S_OK);
    BitmapPixelFormat format;
    INT32 width = 0;
    EXPECT_EQ(bitmap->get_BitmapPixelFormat(&format), S_OK);
    EXPECT_EQ(bitmap->get_PixelWidth(&width), S_OK);
    EXPECT_EQ(format, BitmapPixelFormat_Bgra8);
    EXPECT_EQ(width, 10);
    ATL::CComPtr<IBitmapBuffer> buffer;
    ASSERT_EQ(bitmap->LockBuffer(BitmapBufferAccessMode_Write, &buffer), S_OK);
    INT32 planes = 0;
    EXPECT_EQ(buffer->GetPlaneCount(&planes), S_OK);
    EXPECT_EQ(planes, 1);
    BitmapPlaneDescription plane{};
    ASSERT_EQ(buffer->GetPlaneDescription(0, &plane), S_OK);
    EXPECT_EQ(plane.StartIndex, 0);
    EXPECT_EQ(plane.Width, 10);
    EXPECT_EQ(plane.Height, 3);
    EXPECT_EQ(plane.Stride, 64);
    // Plane indexes start at 0, so with one plane 1 is already out of bounds.
    EXPECT_EQ(buffer->GetPlaneDescription(1, &plane), E_BOUNDS);
    // The bytes are reached through a separate interface of the same buffer object, which gives a
    // raw pointer into the frame's memory rather than a copy.
    ATL::CComQIPtr<IMemoryBufferByteAccess> access(buffer.p);
    ASSERT_TRUE(access);
    BYTE* bytes = nullptr;
    UINT32 capacity = 0;
    ASSERT_EQ(access->GetBuffer(&bytes, &capacity), S_OK);
    // The capacity counts the padding of each row, the last one included.
    EXPECT_EQ(capacity, 64u * 3);
    // First byte of the third row, at offset 128. Stepping by the stride and not by the 40 pixel
    // bytes is what lands on a row start.
    bytes[64 * 2] = 0xAB;

    // What one lock wrote, the next lock sees.
    ATL::CComQIPtr<IClosable>(buffer.p)->Close();
    // Close ends the access even though this pointer still holds a reference to the buffer. The
    // address obtained earlier must not be used from here on; a new lock has to supply another.
    EXPECT_EQ(access->GetBuffer(&bytes, &capacity), RO_E_CLOSED);
    ATL::CComPtr<IBitmapBuffer> again;
    ASSERT_EQ(bitmap->LockBuffer(BitmapBufferAccessMode_Read, &again), S_OK);
    ATL::CComQIPtr<IMemoryBufferByteAccess> reread(again.p);
    ASSERT_EQ(reread->GetBuffer(&bytes, &capacity), S_OK);
    EXPECT_EQ(bytes[64 * 2], 0xAB);
}

// A new frame reads as zeros, and a frame first locked for writing has zeros outside its pixels
// (the row padding), which a copy of its whole buffer reads, whatever the writer sets.
TEST(WinrtVideoFrames, NewFramesReadAsZerosOutsideWhatAWriterSets) {
    // rowBytes is the part of a row that holds pixels; the rest up to the stride is padding. Yuy2
    // at 6 wide uses 12 of 64 bytes. Nv12 at 8 wide uses 8 in both planes, since the second holds
    // 4 pairs of 2 bytes.
    const struct {
        BitmapPixelFormat format;
        INT32 width, height, rowBytes;
        BitmapBufferAccessMode first;
    } cases[] = {
        {BitmapPixelFormat_Bgra8, 10, 3, 40, BitmapBufferAccessMode_Read},
        {BitmapPixelFormat_Bgra8, 10, 3, 40, BitmapBufferAccessMode_ReadWrite},
        {BitmapPixelFormat_Bgra8, 10, 3, 40, BitmapBufferAccessMode_Write},
        {BitmapPixelFormat_Yuy2, 6, 2, 12, BitmapBufferAccessMode_Write},
        {BitmapPixelFormat_Nv12, 8, 4, 8, BitmapBufferAccessMode_Write},
    };
    for (const auto& c : cases) {
        // Adds the format and lock mode to each failure message, as the cases share the same
        // assertions.
        SCOPED_TRACE(testing::Message() << c.format << " first locked " << c.first);
        auto frame = NewFrame(c.format, c.width, c.height);
        ATL::CComPtr<ISoftwareBitmap> bitmap;
        ASSERT_EQ(frame->get_SoftwareBitmap(&bitmap), S_OK);
        ATL::CComPtr<IBitmapBuffer> buffer;
        // The mode of this first lock is what the cases vary; it decides below whether the pixel
        // bytes are checked or filled.
        ASSERT_EQ(bitmap->LockBuffer(c.first, &buffer), S_OK);
        ATL::CComQIPtr<IMemoryBufferByteAccess> access(buffer.p);
        BYTE* bytes = nullptr;
        UINT32 capacity = 0;
        ASSERT_EQ(access->GetBuffer(&bytes, &capacity), S_OK);
        INT32 planes = 0;
        ASSERT_EQ(buffer->GetPlaneCount(&planes), S_OK);
        for (INT32 p = 0; p < planes; ++p) {
            BitmapPlaneDescription plane{};
            ASSERT_EQ(buffer->GetPlaneDescription(p, &plane), S_OK);
            // The height is taken from the plane and not from the frame: for Nv12 at 8 by 4 it is
            // 4 rows, then 2.
            for (INT32 row = 0; row < plane.Height; ++row) {
                // Rows are a stride apart, counted from the plane's own start: in the Nv12 case
                // the second plane starts at 256 and its row 1 at 320.
                const BYTE* line = bytes + plane.StartIndex + row * plane.Stride;
                // A frame first locked for writing promises zeros only outside its pixels, so the
                // pixel bytes are not read here, just filled with a value that is not zero. The
                // cast is allowed because the memory behind line is not const.
                if (c.first == BitmapBufferAccessMode_Write) {
                    std::fill(const_cast<BYTE*>(line), const_cast<BYTE*>(line) + c.rowBytes, BYTE{0xEE});
                } else {
                    for (INT32 i = 0; i < c.rowBytes; ++i) ASSERT_EQ(line[i], 0) << "plane " << p << " row " << row;
                }
                // Runs for each mode, from the end of the pixels to the end of the stride: bytes
                // 40 to 63 for Bgra8 at 10 wide. It comes after the fill, so a fill that ran over
                // would show too.
                for (INT32 i = c.rowBytes; i < plane.Stride; ++i)
                    ASSERT_EQ(line[i], 0) << "plane " << p << " row " << row << " byte " << i;
            }
        }
        // A later lock keeps what the first one set.
        ATL::CComQIPtr<IClosable>(buffer.p)->Close();
        ATL::CComPtr<IBitmapBuffer> again;
        ASSERT_EQ(bitmap->LockBuffer(BitmapBufferAccessMode_Read, &again), S_OK);
        ATL::CComQIPtr<IMemoryBufferByteAccess> reread(again.p);
        ASSERT_EQ(reread->GetBuffer(&bytes, &capacity), S_OK);
        // Only the write case changed the first pixel byte; the other modes must still find the
        // zero.
        EXPECT_EQ(bytes[0], c.first == BitmapBufferAccessMode_Write ? 0xEE : 0);
        // First padding byte of the first row, which must still be zero under the second lock.
        EXPECT_EQ(bytes[c.rowBytes], 0);
    }
}

TEST(WinrtVideoFrames, Nv12HasTwoPlanes) {
    auto frame = NewFrame(BitmapPixelFormat_Nv12, 8, 4);
    ATL::CComPtr<ISoftwareBitmap> bitmap;
    ASSERT_EQ(frame->get_SoftwareBitmap(&bitmap), S_OK);
    ATL::CComPtr<IBitmapBuffer> buffer;
    ASSERT_EQ(bitmap->LockBuffer(BitmapBufferAccessMode_Write, &buffer), S_OK);
    INT32 planes = 0;
    EXPECT_EQ(buffer->GetPlaneCount(&planes), S_OK);
    EXPECT_EQ(planes, 2);
}

// Each call has one thing wrong: a negative width, an unknown format, and an alpha mode of 7,
// which names no value of the enum. The last uses a size and format that are fine in themselves,
// so the refusal is due to the alpha mode alone.
TEST(WinrtVideoFrames, RefuseSizesAndFormatsTheyCannotLayOut) {
    auto factory = winrt_test::Factory<IVideoFrameFactory>(u"Windows.Media.VideoFrame");
    ATL::CComPtr<IVideoFrame> frame;
    EXPECT_EQ(factory->CreateWithAlpha(BitmapPixelFormat_Gray8, -1, 4, BitmapAlphaMode_Ignore, &frame), E_INVALIDARG);
    EXPECT_EQ(factory->CreateWithAlpha(BitmapPixelFormat_Unknown, 4, 4, BitmapAlphaMode_Ignore, &frame), E_INVALIDARG);
    EXPECT_EQ(factory->CreateWithAlpha(BitmapPixelFormat_Gray8, 4, 4, BitmapAlphaMode(7), &frame), E_INVALIDARG);
    // The one pointer served all three calls, so none of the failures may have left a frame in it.
    EXPECT_FALSE(frame);
}

TEST(WinrtVideoFrames, KeepTheirTimes) {
    auto frame = NewFrame(BitmapPixelFormat_Gray16, 4, 4);
    ATL::CComPtr<IInspectable> boxed;
    // Frame times travel as boxed TimeSpans, which lets a null pointer stand for a time that is
    // not set.
    ASSERT_EQ(winrt_test::Values()->CreateTimeSpan({1234}, &boxed), S_OK);
    ATL::CComQIPtr<ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>> time(boxed.p);
    ASSERT_EQ(frame->put_SystemRelativeTime(time), S_OK);
    ATL::CComPtr<ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>> back;
    ASSERT_EQ(frame->get_SystemRelativeTime(&back), S_OK);
    ABI::Windows::Foundation::TimeSpan value{0};
    ASSERT_EQ(back->get_Value(&value), S_OK);
    EXPECT_EQ(value.Duration, 1234);
    ATL::CComPtr<ABI::Windows::Foundation::IReference<ABI::Windows::Foundation::TimeSpan>> unset;
    // The relative time is kept apart from the system relative time set above. Reading it unset
    // succeeds with null and is not an error.
    EXPECT_EQ(frame->get_RelativeTime(&unset), S_OK);
    EXPECT_FALSE(unset);
    // The closed state belongs to the frame and not to this temporary pointer, so the call through
    // frame below fails although its reference is still held.
    ATL::CComQIPtr<IClosable>(frame.p)->Close();
    ATL::CComPtr<ISoftwareBitmap> bitmap;
    EXPECT_EQ(frame->get_SoftwareBitmap(&bitmap), RO_E_CLOSED);
}

}  // namespace
