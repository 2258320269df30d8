// Bitmaps and memory device contexts over a per-process handle table.

#include "platform/gdi.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Pixels are kept in one layout whatever the resource used, so readers of `rows` need no case for
// row direction or padding.
struct Bitmap {
    LONG width = 0, height = 0;
    std::vector<BYTE> rows;  // 24-bit, top row first, no padding
    // SelectObject and DeleteDC keep this in step with the contexts; DeleteObject refuses while it
    // is above 0.
    int selections = 0;      // contexts it is selected into
};

struct Context {
    void* selected = nullptr;  // a bitmap handle, or null for the stock bitmap
};

// Held for the whole of each table lookup and the use of what it found, so no other thread can
// delete an object in between.
std::mutex gMutex;
// Guarded by gMutex.
std::unordered_map<void*, std::unique_ptr<Bitmap>> gBitmaps;
// In both tables the key is the address of the object itself, and that address is the handle given
// out. Unknown handles are only looked up, not dereferenced.
std::unordered_map<void*, std::unique_ptr<Context>> gContexts;
// The stock 1 x 1 bitmap every context starts with; never deleted.
BYTE gStockBitmap;

// Sets the last error and passes the value through, so a failing check fits in one return
// statement.
template <class T>
T failWith(DWORD error, T value) {
    SetLastError(error);
    return value;
}


}  // namespace

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
    if (type != IMAGE_BITMAP || cx != 0 || cy != 0 || (fuLoad & ~(LR_DEFAULTCOLOR | LR_CREATEDIBSECTION)))
        return failWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    HRSRC found = FindResourceExW(hInst, RT_BITMAP, name, 0);
    if (!found) return failWith<HANDLE>(ERROR_RESOURCE_NAME_NOT_FOUND, nullptr);
    const auto* dib = static_cast<const BYTE*>(LockResource(LoadResource(hInst, found)));
    const DWORD size = SizeofResource(hInst, found);
    // The size is checked before the header is copied, so a shorter resource is not read past its
    // end.
    if (!dib || size < sizeof(BITMAPINFOHEADER)) return failWith<HANDLE>(ERROR_INVALID_DATA, nullptr);
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof header);
    // The bounds on biHeight also keep its negation below from overflowing, and biSize is held
    // within the resource so the later subtraction cannot wrap.
    if (header.biSize < sizeof header || header.biSize > size || header.biBitCount != 24 || header.biCompression != BI_RGB ||
        header.biWidth <= 0 || header.biHeight == 0 || header.biWidth > 1 << 15 || header.biHeight > 1 << 15 ||
        header.biHeight < -(1 << 15))
        return failWith<HANDLE>(ERROR_INVALID_DATA, nullptr);
    const LONG width = header.biWidth, height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    // Source rows are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes and a stride of
    // 16, a width of 4 takes exactly 12.
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    if (size - header.biSize < stride * size_t(height)) return failWith<HANDLE>(ERROR_INVALID_DATA, nullptr);
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->rows.resize(size_t(width) * 3 * size_t(height));
    const BYTE* pixels = dib + header.biSize;
    for (LONG y = 0; y < height; ++y) {
        // A positive height means the bottom row comes first, so rows are flipped: with height 3,
        // row 0 is read from source row 2. A negative height is already top first.
        const LONG sourceRow = header.biHeight > 0 ? height - 1 - y : y;
        std::memcpy(bitmap->rows.data() + size_t(y) * width * 3, pixels + size_t(sourceRow) * stride, size_t(width) * 3);
    }
    std::lock_guard lock(gMutex);
    // The address is taken before the move, which leaves `bitmap` null.
    void* handle = bitmap.get();
    gBitmaps.emplace(handle, std::move(bitmap));
    return handle;
}

HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(hInstance, name, IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

HDC CreateCompatibleDC(HDC hdc) {
    std::lock_guard lock(gMutex);
    if (hdc && !gContexts.count(hdc)) return failWith<HDC>(ERROR_INVALID_HANDLE, nullptr);
    auto context = std::make_unique<Context>();
    void* handle = context.get();
    gContexts.emplace(handle, std::move(context));
    return static_cast<HDC>(handle);
}

BOOL DeleteDC(HDC hdc) {
    std::lock_guard lock(gMutex);
    auto it = gContexts.find(hdc);
    if (it == gContexts.end()) return failWith<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    // For the stock bitmap `selected` is null, which no table entry has as its key, so nothing is
    // counted down.
    if (auto b = gBitmaps.find(it->second->selected); b != gBitmaps.end()) --b->second->selections;
    gContexts.erase(it);
    return TRUE;
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    std::lock_guard lock(gMutex);
    auto it = gContexts.find(hdc);
    auto b = gBitmaps.find(h);
    // Both handles are checked before anything changes, so a refused call leaves the selection and
    // counts as they were.
    if (it == gContexts.end() || (b == gBitmaps.end() && h != &gStockBitmap))
        return failWith<HGDIOBJ>(ERROR_INVALID_HANDLE, nullptr);
    void* previous = it->second->selected;
    // The old bitmap is counted down before the new one is counted up, so selecting the same
    // bitmap again takes its count from 1 to 0 and back to 1.
    if (auto old = gBitmaps.find(previous); old != gBitmaps.end()) --old->second->selections;
    it->second->selected = h == &gStockBitmap ? nullptr : h;
    if (b != gBitmaps.end()) ++b->second->selections;
    // The stock bitmap goes out as its address, not as null, so a caller can tell it from failure
    // and select it back later.
    return previous ? previous : &gStockBitmap;
}

int GetObjectW(HGDIOBJ h, int c, LPVOID pv) {
    std::lock_guard lock(gMutex);
    auto b = gBitmaps.find(h);
    if (b == gBitmaps.end()) return failWith(ERROR_INVALID_HANDLE, 0);
    // A null buffer asks only for the size needed, though the handle must still be a bitmap.
    if (!pv) return int(sizeof(BITMAP));
    if (c < int(sizeof(BITMAP))) return failWith(ERROR_INVALID_PARAMETER, 0);
    BITMAP record{0, b->second->width, b->second->height, LONG((b->second->width * 3 + 3) & ~3), 1, 24, nullptr};
    std::memcpy(pv, &record, sizeof record);
    return int(sizeof record);
}

int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info, UINT usage) {
    if (!info || usage != DIB_RGB_COLORS) return failWith(ERROR_INVALID_PARAMETER, 0);
    std::lock_guard lock(gMutex);
    if (!gContexts.count(hdc)) return failWith(ERROR_INVALID_HANDLE, 0);
    auto b = gBitmaps.find(hbm);
    if (b == gBitmaps.end()) return failWith(ERROR_INVALID_HANDLE, 0);
    const Bitmap& bitmap = *b->second;
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER)) return failWith(ERROR_INVALID_PARAMETER, 0);
    if (!bits) {
        h.biWidth = bitmap.width;
        h.biHeight = bitmap.height;
        h.biPlanes = 1;
        h.biBitCount = 24;
        h.biCompression = BI_RGB;
        h.biSizeImage = DWORD(((bitmap.width * 3 + 3) & ~3) * bitmap.height);
        return bitmap.height;
    }
    if (h.biBitCount != 24 || h.biCompression != BI_RGB || h.biWidth != bitmap.width || h.biHeight == 0 ||
        (h.biHeight < 0 ? -h.biHeight : h.biHeight) != bitmap.height)
        return failWith(ERROR_INVALID_PARAMETER, 0);
    // A start beyond the top row copies nothing and sets no last error. The check also keeps the
    // subtraction below from wrapping.
    if (start >= UINT(bitmap.height)) return 0;
    // With height 10 and start 8, a request for 5 rows is cut to 2.
    if (lines > UINT(bitmap.height) - start) lines = UINT(bitmap.height) - start;
    const size_t row = size_t(bitmap.width) * 3, stride = (row + 3) & ~size_t(3);
    auto* out = static_cast<BYTE*>(bits);
    for (UINT i = 0; i < lines; ++i) {
        const UINT fromBottom = start + i;  // scan line number, 0 the bottom row
        const size_t sourceRow = size_t(bitmap.height) - 1 - fromBottom;
        // Bottom-up output holds scan line `fromBottom` at position i; top-down holds them in reverse.
        const size_t target = h.biHeight > 0 ? i : lines - 1 - i;
        BYTE* dest = out + target * stride;
        std::memcpy(dest, bitmap.rows.data() + sourceRow * row, row);
        // Clears the padding, so the caller's buffer keeps no old bytes between rows.
        std::memset(dest + row, 0, stride - row);
    }
    return int(lines);
}

BOOL DeleteObject(HGDIOBJ ho) {
    std::lock_guard lock(gMutex);
    auto b = gBitmaps.find(ho);
    if (b == gBitmaps.end()) return failWith<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    // The caller has to select another object or delete the context first; this refusal leaves the
    // last error untouched.
    if (b->second->selections > 0) return FALSE;
    gBitmaps.erase(b);
    return TRUE;
}

namespace platform::gdi {
size_t liveObjects() {
    std::lock_guard lock(gMutex);
    // The stock bitmap is in neither table, so it is not counted, and the result returns to 0 once
    // everything made has been deleted.
    return gBitmaps.size() + gContexts.size();
}
}  // namespace platform::gdi
