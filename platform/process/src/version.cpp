/*
 * Stamps the build's version numbers into a section of the linked module and serves the Windows
 * version-information calls by reading that section back from an ELF file. The wide and narrow
 * entry points convert their arguments and share the same helpers. A caller asks for the size, has
 * a buffer of that size filled, then queries it; the fill step copies a self-contained block into
 * the buffer, and queries return pointers into it without going back to the file. The platform
 * functions instead report the numbers compiled into the running module.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"
#include "elf_file.h"

// The build passes the project's version; a build without it is a build error, not version 0.
#if !defined(HX_VERSION_MAJOR) || !defined(HX_VERSION_MINOR) || !defined(HX_VERSION_PATCH) || \
    !defined(HX_VERSION_TWEAK)
#error "the build must define HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH and HX_VERSION_TWEAK"
#endif

namespace {

// What a module file carries, in its section ".hxversion".
struct EmbeddedVersion {
    // These structs are copied to and from module files as raw bytes, so the field order and sizes
    // are a file format shared with modules already built.
    char magic[8];
    WORD file[4];
    WORD product[4];
};

// kEmbedded spells the same bytes out again because an array member cannot be initialised from
// another array; the two must change together.
constexpr char kEmbeddedMagic[8] = {'H', 'X', 'V', 'E', 'R', 'S', '1', '\0'};

// Kept by "used" in every module that links this object, which every caller of the version
// functions does.
__attribute__((used, section(".hxversion"))) const EmbeddedVersion kEmbedded = {
    {'H', 'X', 'V', 'E', 'R', 'S', '1', '\0'},
    {HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH, HX_VERSION_TWEAK},
    {HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH, HX_VERSION_TWEAK}};

// What GetFileVersionInfo hands out; only VerQueryValue looks inside.
struct VersionBlock {
    char magic[8];
    VS_FIXEDFILEINFO fixed;
    // Language in the low word, code page in the high word, the reverse of the order in the text
    // below.
    DWORD translation;
    char stringBlock[12];  // the string table's language and code page, "040904b0"
    // Four 16-bit numbers need at most 23 characters ("65535.65535.65535.65535"), so 24 units hold
    // the longest text and its terminator.
    WCHAR fileW[24];
    WCHAR productW[64];
    char fileA[24];
    char productA[64];
};

// Marks a filled buffer, so that a query can reject memory that holds something else.
constexpr char kBlockMagic[8] = {'H', 'X', 'V', 'B', 'L', 'K', '1', '\0'};

// Finds the embedded version in the module file.
DWORD readEmbedded(const std::string& path, EmbeddedVersion& out, DWORD& fileType) {
    bool program = false;
    const auto data = platform::detail::readElfSection(path, ".hxversion", std::string(kEmbeddedMagic, 8),
                                                       sizeof(EmbeddedVersion), &program);
    if (!data) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Copies a fixed number of bytes, so it relies on the lookup returning at least the size it
    // was given.
    std::memcpy(&out, data->data(), sizeof out);
    fileType = program ? VFT_APP : VFT_DLL;
    return ERROR_SUCCESS;
}

// The module's own version texts, when it declared them (HX_VERSION_STRINGS).
std::optional<platform::VersionStrings> readStrings(const std::string& path) {
    const auto data = platform::detail::readElfSection(path, ".hxverstr", std::string(platform::kVersionStringsMagic, 8),
                                                       sizeof(platform::VersionStrings));
    // Not an error: the texts are optional and loadBlock then keeps its defaults.
    if (!data) return std::nullopt;
    platform::VersionStrings strings;
    std::memcpy(&strings, data->data(), sizeof strings);
    // The bytes come from a file and may lack a terminator, yet both fields are read as C strings
    // later.
    strings.block[sizeof strings.block - 1] = '\0';
    strings.product[sizeof strings.product - 1] = '\0';
    return strings;
}

// Builds the whole block from the module file. On failure it returns the error code and leaves
// setting the last error to the caller; the block is not written until the embedded numbers have
// been read.
DWORD loadBlock(const std::string& path, VersionBlock& block) {
    if (::access(path.c_str(), R_OK) != 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    EmbeddedVersion embedded{};
    DWORD fileType = VFT_UNKNOWN;
    if (const DWORD st = readEmbedded(path, embedded, fileType); st != ERROR_SUCCESS) return st;

    // Zeroes the fields not set below, such as the file flags and dates.
    block = VersionBlock{};
    std::memcpy(block.magic, kBlockMagic, 8);
    block.fixed.dwSignature = VS_FFI_SIGNATURE;
    block.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    block.fixed.dwFileVersionMS = static_cast<DWORD>(embedded.file[0]) << 16 | embedded.file[1];
    block.fixed.dwFileVersionLS = static_cast<DWORD>(embedded.file[2]) << 16 | embedded.file[3];
    block.fixed.dwProductVersionMS = static_cast<DWORD>(embedded.product[0]) << 16 | embedded.product[1];
    block.fixed.dwProductVersionLS = static_cast<DWORD>(embedded.product[2]) << 16 | embedded.product[3];
    block.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    block.fixed.dwFileOS = VOS_NT_WINDOWS32;
    block.fixed.dwFileType = fileType;
    const std::string file =
        platform::versionText({embedded.file[0], embedded.file[1], embedded.file[2], embedded.file[3]});
    std::string product = platform::versionText(
        {embedded.product[0], embedded.product[1], embedded.product[2], embedded.product[3]});
    std::string stringBlock = "040904b0";  // language 0409, code page 04b0
    if (const auto strings = readStrings(path)) {
        // Declared texts replace only the language block and the product text; the fixed numbers
        // and the file version text still come from the embedded record.
        stringBlock = strings->block;
        product = strings->product;
    }
    std::snprintf(block.stringBlock, sizeof block.stringBlock, "%s", stringBlock.c_str());
    block.translation = static_cast<DWORD>(std::strtoul(stringBlock.c_str(), nullptr, 16));
    // Swaps the halves: "040904b0" parses to 0x040904B0 and is stored as 0x04B00409.
    block.translation = (block.translation & 0xFFFF) << 16 | block.translation >> 16;
    std::snprintf(block.fileA, sizeof block.fileA, "%s", file.c_str());
    std::snprintf(block.productA, sizeof block.productA, "%s", product.c_str());
    platform::copyString(block.fileW, 24, platform::toUtf16(file));
    platform::copyString(block.productW, 64, platform::toUtf16(product));
    return ERROR_SUCCESS;
}

// The size is constant, but the block is still loaded so that a file without version data yields 0
// and an error.
DWORD sizeOf(const std::string& path, LPDWORD handle) {
    if (handle) *handle = 0;
    VersionBlock block;
    if (const DWORD st = loadBlock(path, block); st != ERROR_SUCCESS) {
        SetLastError(st);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL fill(const std::string& path, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A larger buffer is accepted; only the block's own size is written.
    if (size < sizeof(VersionBlock)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Loading into a local leaves the caller's buffer untouched when the file cannot be read.
    VersionBlock block;
    if (const DWORD st = loadBlock(path, block); st != ERROR_SUCCESS) {
        SetLastError(st);
        return FALSE;
    }
    std::memcpy(data, &block, sizeof block);
    return TRUE;
}

// Resolves a sub-block path; text values come in the wanted width.
BOOL query(LPCVOID pBlock, const std::string& sub, bool wide, LPVOID* buffer, UINT* length) {
    if (!pBlock || !buffer || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Results are non-const pointers into the caller's buffer, hence the cast. They last only as
    // long as that buffer, and there is nothing to free separately.
    auto* block = static_cast<VersionBlock*>(const_cast<void*>(pBlock));
    if (std::memcmp(block->magic, kBlockMagic, 8) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string key = platform::toUtf16(sub);
    auto is = [&](const char16_t* name) { return platform::compareNoCase(key, name) == 0; };
    if (is(u"\\") || key.empty()) {
        *buffer = &block->fixed;
        *length = sizeof(VS_FIXEDFILEINFO);
    } else if (is(u"\\VarFileInfo\\Translation")) {
        *buffer = &block->translation;
        *length = sizeof(DWORD);
    } else if (const std::u16string strings = u"\\StringFileInfo\\" + platform::toUtf16(block->stringBlock) + u"\\";
               is((strings + u"FileVersion").c_str()) || is((strings + u"ProductVersion").c_str())) {
        // The path must name the block's own language, for example
        // \StringFileInfo\040904b0\FileVersion; another language ends in the not-found branch.
        const bool file = is((strings + u"FileVersion").c_str());
        if (wide) {
            WCHAR* text = file ? block->fileW : block->productW;
            *buffer = text;
            *length = static_cast<UINT>(platform::wcslen(text) + 1);
        } else {
            char* text = file ? block->fileA : block->productA;
            *buffer = text;
            *length = static_cast<UINT>(std::strlen(text) + 1);
        }
    } else {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

std::string narrowPath(LPCWSTR path) { return platform::toUtf8(path); }
// A null path becomes an empty one, which the access check then reports as file not found.
std::string narrowPath(LPCSTR path) { return path ? path : ""; }

}  // namespace

namespace platform {

VersionNumbers productVersion() {
    const EmbeddedVersion& v = kEmbedded;
    return VersionNumbers{v.product[0], v.product[1], v.product[2], v.product[3]};
}

VersionNumbers fileVersion() {
    const EmbeddedVersion& v = kEmbedded;
    return VersionNumbers{v.file[0], v.file[1], v.file[2], v.file[3]};
}

std::string versionText(const VersionNumbers& v) {
    char text[32];
    // Numbers from the embedded 16-bit fields take at most 24 bytes with the terminator, which
    // fits the buffer.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{v.major}, unsigned{v.minor}, unsigned{v.build},
                  unsigned{v.revision});
    return text;
}

std::string productVersionText() { return versionText(productVersion()); }
std::string fileVersionText() { return versionText(fileVersion()); }

}  // namespace platform

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    return sizeOf(narrowPath(lptstrFilename), lpdwHandle);
}
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    return sizeOf(narrowPath(lptstrFilename), lpdwHandle);
}
// The unnamed parameter is the handle from the size call, which is always 0 and carries no
// information.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    return fill(narrowPath(lptstrFilename), dwLen, lpData);
}
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    return fill(narrowPath(lptstrFilename), dwLen, lpData);
}
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    return query(pBlock, platform::toUtf8(lpSubBlock), true, lplpBuffer, puLen);
}
// A null sub-block counts as an empty path and so selects the fixed version info.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    return query(pBlock, lpSubBlock ? lpSubBlock : "", false, lplpBuffer, puLen);
}
