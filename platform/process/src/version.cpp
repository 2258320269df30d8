#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"

// The build passes the project's version; a build without it is a build error, not version 0.
#if !defined(HX_VERSION_MAJOR) || !defined(HX_VERSION_MINOR) || !defined(HX_VERSION_PATCH) || \
    !defined(HX_VERSION_TWEAK)
#error "the build must define HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH and HX_VERSION_TWEAK"
#endif

namespace {

// What a module file carries, in its section ".hxversion".
struct EmbeddedVersion {
    char magic[8];
    WORD file[4];
    WORD product[4];
};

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
    DWORD translation;
    WCHAR fileW[24];
    WCHAR productW[24];
    char fileA[24];
    char productA[24];
};

constexpr char kBlockMagic[8] = {'H', 'X', 'V', 'B', 'L', 'K', '1', '\0'};

bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (size) {
        const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Finds the embedded version in a 64-bit ELF file. Sizes and offsets from the file are checked
// before use: the file may be anything.
DWORD readEmbedded(int fd, EmbeddedVersion& out, DWORD& fileType) {
    Elf64_Ehdr eh{};
    if (!readAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx >= eh.e_shnum)
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size == 0 || names.sh_size > (1u << 20)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::string table(names.sh_size, '\0');
    if (!readAt(fd, table.data(), table.size(), names.sh_offset)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    table.push_back('\0');
    for (const auto& s : sections) {
        if (s.sh_name >= names.sh_size || std::strcmp(table.c_str() + s.sh_name, ".hxversion") != 0) continue;
        if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(EmbeddedVersion)) continue;
        if (!readAt(fd, &out, sizeof out, s.sh_offset) || std::memcmp(out.magic, kEmbeddedMagic, 8) != 0) continue;
        // A program asks for an interpreter; a shared library does not.
        fileType = VFT_DLL;
        if (eh.e_type == ET_EXEC) fileType = VFT_APP;
        if (eh.e_phentsize == sizeof(Elf64_Phdr)) {
            for (unsigned i = 0; i < eh.e_phnum; ++i) {
                Elf64_Phdr ph{};
                if (readAt(fd, &ph, sizeof ph, eh.e_phoff + i * sizeof(Elf64_Phdr)) && ph.p_type == PT_INTERP)
                    fileType = VFT_APP;
            }
        }
        return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

DWORD loadBlock(const std::string& path, VersionBlock& block) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    EmbeddedVersion embedded{};
    DWORD fileType = VFT_UNKNOWN;
    const DWORD st = readEmbedded(fd, embedded, fileType);
    ::close(fd);
    if (st != ERROR_SUCCESS) return st;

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
    block.translation = 0x04B00409;  // language 0409, code page 04b0
    const std::string file =
        platform::versionText({embedded.file[0], embedded.file[1], embedded.file[2], embedded.file[3]});
    const std::string product = platform::versionText(
        {embedded.product[0], embedded.product[1], embedded.product[2], embedded.product[3]});
    std::snprintf(block.fileA, sizeof block.fileA, "%s", file.c_str());
    std::snprintf(block.productA, sizeof block.productA, "%s", product.c_str());
    platform::copyString(block.fileW, 24, platform::toUtf16(file));
    platform::copyString(block.productW, 24, platform::toUtf16(product));
    return ERROR_SUCCESS;
}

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
    if (size < sizeof(VersionBlock)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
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
    } else if (is(u"\\StringFileInfo\\040904b0\\FileVersion") || is(u"\\StringFileInfo\\040904b0\\ProductVersion")) {
        const bool file = is(u"\\StringFileInfo\\040904b0\\FileVersion");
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
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    return fill(narrowPath(lptstrFilename), dwLen, lpData);
}
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    return fill(narrowPath(lptstrFilename), dwLen, lpData);
}
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    return query(pBlock, platform::toUtf8(lpSubBlock), true, lplpBuffer, puLen);
}
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    return query(pBlock, lpSubBlock ? lpSubBlock : "", false, lplpBuffer, puLen);
}
