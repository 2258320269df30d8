#pragma once
// The drawing calls a module needs to turn one of its bitmap resources into device-independent
// rows: loading the bitmap, a memory device context, and the conversion. Only 24-bit uncompressed
// bitmaps exist here; there is no screen to draw on.
//
// Handles are entries of one table per process: a handle that was deleted or never made is refused
// (FALSE or 0 with ERROR_INVALID_HANDLE). Every function is thread-safe.

#include "platform/process.h"
#include "platform/types.h"

struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

#pragma pack(push, 2)
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // positive: bottom row first
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
struct RGBQUAD {
    BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;
constexpr UINT LR_LOADFROMFILE = 0x0010;

// The module's bitmap resource `lpszName` (a number), IMAGE_BITMAP only, at its own size (cx and cy
// 0). Failure: null, last error ERROR_RESOURCE_NAME_NOT_FOUND (no such bitmap), ERROR_INVALID_DATA
// (not a 24-bit uncompressed bitmap) or ERROR_INVALID_PARAMETER (other types, sizes or flags).
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR lpszName, UINT type, int cx, int cy, UINT fuLoad);
HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);

// A memory context; hdc must be null (the screen) or a context.
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// Selects a bitmap into a context; returns the previously selected object (a context starts with a
// 1 x 1 stock bitmap), null for a bad handle.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// A bitmap's BITMAP record (bmBits null); returns the bytes written, 0 on failure.
int GetObjectW(HGDIOBJ h, int c, LPVOID pv);
// Rows start..start+cLines-1 counted from the bottom, converted to the described layout: 24 bits,
// BI_RGB, rows padded to 4 bytes, bottom row first (positive biHeight) or top row first. With lpvBits
// null only the header is completed (biSizeImage). Returns the rows copied, 0 on failure.
int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, BITMAPINFO* lpbmi, UINT usage);
// Deletes a bitmap (not while it is selected into a context: FALSE).
BOOL DeleteObject(HGDIOBJ ho);

// For tests: the number of live drawing objects (contexts and bitmaps) of the process.
namespace platform::gdi {
size_t liveObjects();
}
