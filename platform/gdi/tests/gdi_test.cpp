// The drawing objects' handles: made, selected, refused when stale or made up.

#include <gtest/gtest.h>

#include "platform/gdi.h"

TEST(GdiHandles, ContextsAndBitmapsAreCheckedAgainstTheTable) {
    const size_t before = platform::gdi::liveObjects();
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    // The address of a local variable is non-null but was never issued as a handle, so the calls
    // below have to look it up instead of only testing for null.
    int stray = 0;
    EXPECT_EQ(CreateCompatibleDC(reinterpret_cast<HDC>(&stray)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SelectObject(dc, &stray), nullptr);
    EXPECT_EQ(DeleteObject(&stray), FALSE);
    BITMAP record{};
    EXPECT_EQ(GetObjectW(&stray, sizeof record, &record), 0);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    EXPECT_EQ(GetDIBits(dc, reinterpret_cast<HBITMAP>(&stray), 0, 1, nullptr, &info, DIB_RGB_COLORS), 0);
    // Only the context is added to the count; none of the refused calls created or removed an
    // object.
    EXPECT_EQ(platform::gdi::liveObjects(), before + 1);
    EXPECT_EQ(DeleteDC(dc), TRUE);
    // The handle is now stale: a second delete must fail and leave the count alone.
    EXPECT_EQ(DeleteDC(dc), FALSE);
    EXPECT_EQ(platform::gdi::liveObjects(), before);
}

TEST(GdiHandles, AModuleWithoutTheBitmapLoadsNone) {
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(201)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // The same id gives a different error here, because the image type is refused as a parameter.
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(201), 1 /* an icon */, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
