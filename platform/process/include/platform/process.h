#pragma once
// The running process and its modules: module handles and paths, the build's version, debugger
// output and a message box that only logs.
//
// A module handle (HMODULE) is a dynamic-loader handle; the executable's handle stands for the main
// program. Every function here is thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/trust.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------------------------
// Modules

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// lpModuleName: null for the executable, a loaded module's file name or path, or with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS any address inside a module (cast to LPCWSTR). Unless
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is given, the handle holds a reference that FreeLibrary
// releases. Failure: FALSE, *phModule null, last error ERROR_MOD_NOT_FOUND or ERROR_INVALID_PARAMETER.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
BOOL FreeLibrary(HMODULE hLibModule);

// Loads a shared library by path (a name without a separator is searched as the dynamic loader
// searches; "\" and "/" both separate folders) and returns a counted handle that FreeLibrary releases;
// loading one again gives the same handle and one more count. Failure: null with
// ERROR_INVALID_PARAMETER (null or empty name, unknown flags, a relative path with
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, LOAD_WITH_ALTERED_SEARCH_PATH with a LOAD_LIBRARY_SEARCH_ flag),
// ERROR_MOD_NOT_FOUND (no such file) or ERROR_BAD_FORMAT (the file is no loadable library); the
// loader's own text is kept for platform::lastLoadErrorText. hFile must be null. The search flags
// change nothing else here: a library's own dependencies are found as the dynamic loader finds them.
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);

// A module this library loaded, found by its file name or its path (null: the executable); any other
// module of the process is found as GetModuleHandleExW finds it. No count is added. Failure: null
// with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// The calling thread's error mode. It is only kept: there are no system error dialogs to suppress.
// Unknown bits: FALSE with ERROR_INVALID_PARAMETER.
constexpr DWORD SEM_FAILCRITICALERRORS = 0x0001;
constexpr DWORD SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr DWORD SEM_NOOPENFILEERRORBOX = 0x8000;
BOOL SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode);
DWORD GetThreadErrorMode();

namespace platform {

// The dynamic loader's text for the calling thread's last failed LoadLibrary, "" before any.
std::string lastLoadErrorText();

// Loads code only from a file no other user can change (the rule of platform/trust.h), and loads
// the very file that was checked, by its real path ("$ORIGIN" is its folder): a link repointed
// after the check changes nothing, a file replaced is refused. The folders its own run-time search
// paths name must pass the rule as folders too. A counted handle as LoadLibraryW gives. Failure:
// null with ERROR_MOD_NOT_FOUND (no such file), ERROR_ACCESS_DENIED (another user could change it,
// or the libraries it finds), ERROR_BAD_FORMAT (no regular file, or no loadable library),
// ERROR_INVALID_PARAMETER (an empty path); lastLoadErrorText names the file or folder at fault.
// "\" separates folders as "/" does.
HMODULE LoadTrustedLibrary(const std::string& path);
// The same for a file already opened and checked by the rule (OpenTrustedPath).
HMODULE LoadTrustedLibrary(TrustedPath file);

// The libraries LoadLibraryW/LoadLibraryExW loaded and their counts of unreleased loads (a counting
// GetModuleHandleExW of such a library adds one too), for checks that every load was released.
struct LoadedLibrary {
    HMODULE handle = nullptr;
    std::string path;  // the file's real path (for a trusted load, the path that was checked)
    unsigned count = 0;
};
std::vector<LoadedLibrary> loadedLibraries();

}  // namespace platform

using FARPROC = void (*)();
// A small number in place of the name (MAKEINTRESOURCEA) asks for an export by ordinal: ordinal N is
// the one exported symbol whose name ends in "_N" (KZTDLLExportTable_1 is ordinal 1), leaving out
// the tool chain's names that begin with "__". Only symbols
// that the module itself defines are found. Failure: null with ERROR_INVALID_HANDLE for a handle that
// is no loaded module, ERROR_PROC_NOT_FOUND otherwise.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)

namespace platform {

// Whether the `size` bytes at `address` lie whole in one segment the loader mapped for the module
// (readable; executable as well when `code`): for what a module's own data points at, checked
// before it is followed. False for a handle that is no loaded module.
bool moduleMapsRange(HMODULE module, const void* address, size_t size, bool code);
// The size of the symbol the module defines starting exactly at `address`; 0 when it defines none
// there or the symbol has no size.
size_t moduleSymbolSize(HMODULE module, const void* address);

}  // namespace platform

// The module's full path (null: the executable). Returns its length without the zero; a short buffer
// gets the path cut to nSize - 1 characters, the return value is nSize and the last error
// ERROR_INSUFFICIENT_BUFFER. Failure: 0 and ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// ---------------------------------------------------------------------------------------------
// Version of the build: product and file version both come from the project's version.

namespace platform {

struct VersionNumbers {
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    WORD revision = 0;
    bool operator==(const VersionNumbers&) const = default;
};

VersionNumbers productVersion();
VersionNumbers fileVersion();
// "major.minor.build.revision"
std::string versionText(const VersionNumbers& version);
std::string productVersionText();
std::string fileVersionText();

}  // namespace platform

// The version resource. A module built with this library carries its version in an ELF section of
// its own, and GetFileVersionInfo reads it from the file, so it answers for any file, loaded or not.
// The block holds the fixed part (sub-block "\"), the translation ("\VarFileInfo\Translation":
// language 0409, code page 04b0) and the strings "\StringFileInfo\040904b0\FileVersion" and
// "\StringFileInfo\040904b0\ProductVersion" (four dotted numbers). A string's length counts its
// terminating zero.

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_UNKNOWN = 0;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DLL = 2;

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;  // major << 16 | minor
    DWORD dwFileVersionLS;  // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// 0 with ERROR_FILE_NOT_FOUND for a missing file, ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a
// version. *lpdwHandle is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// *lplpBuffer points into pBlock. The A form gives narrow strings, the W form wide ones.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

// A module may declare its own version texts, replacing the string table's name and its
// ProductVersion text (the fixed part keeps the build's numbers). Written once, at namespace scope,
// in one source file of the module:
//     HX_VERSION_STRINGS("040904b0", "2, 1, 24, 3501");
namespace platform {
inline constexpr char kVersionStringsMagic[8] = {'H', 'X', 'V', 'S', 'T', 'R', '1', '\0'};
struct VersionStrings {
    char magic[8];
    char block[12];
    char product[64];
};
}  // namespace platform
#define HX_VERSION_STRINGS(block, product)                                                           \
    namespace {                                                                                      \
    [[gnu::used, gnu::section(".hxverstr")]] const ::platform::VersionStrings hxModuleVersionStrings = \
        {{'H', 'X', 'V', 'S', 'T', 'R', '1', '\0'}, block, product};                                  \
    /* pulls the build's version block into the module too */                                        \
    [[gnu::used]] ::platform::VersionNumbers (*const hxModuleVersionNumbers)() = &::platform::fileVersion; \
    }                                                                                                \
    static_assert(true)

// Resources: a module's version block (type RT_VERSION, name 1, any language), the block
// GetFileVersionInfo gives for the module's file, and the resources linked into it with
// hx_add_resources (CMake; the tool hxrc): types by number (RT_BITMAP: a device-independent bitmap,
// header then rows; RT_STRING: one UTF-16 string per number, without terminator) or by name
// ("REGISTRY", "TYPELIB": the bytes as given), names by number only. The resource handle and the
// data stay valid while the process runs.
using HRSRC = void*;
using HGLOBAL = void*;
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_VERSION MAKEINTRESOURCEW(16)
constexpr DWORD VS_VERSION_INFO = 1;
// Failure: null with ERROR_MOD_NOT_FOUND (bad module), ERROR_RESOURCE_TYPE_NOT_FOUND (no resource of
// that type) or ERROR_RESOURCE_NAME_NOT_FOUND (none of that number).
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// String `uID` of the module, cut to cchBufferMax - 1 characters and terminated; returns its length
// (0 when there is none, ERROR_RESOURCE_NAME_NOT_FOUND). cchBufferMax 0 hands out a read-only
// pointer to the string itself (not terminated) through lpBuffer.
int LoadStringW(HMODULE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

namespace platform {
// The section that holds a module's linked resources, and its first bytes.
inline constexpr char kResourceSection[] = ".hxrsrc";
inline constexpr char kResourceMagic[8] = {'H', 'X', 'R', 'S', 'R', 'C', '1', '\0'};
// Each entry after the magic: a type text of 16 bytes ("#<number>" or the name, zero-padded), the
// name number and the data size (32-bit little-endian), the data, zero bytes to a multiple of 8.
}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Debugger output and message boxes

// Text goes to the debug output sink as it is (callers end their lines themselves).
void OutputDebugStringA(LPCSTR lpOutputString);
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace platform {

// Receives debugger output and message-box texts, UTF-8. Called on the caller's thread, outside any
// lock of this library; may be called from several threads at once.
using DebugOutputSink = std::function<void(std::string_view text)>;

// Replaces the sink and returns the previous one; an empty sink restores the default, standard error.
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

}  // namespace platform

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// There is no desktop to show a box on: the caption and text are written to the debug output sink as
// one line, "MessageBox: <caption>: <text>", and the call returns IDOK at once. A null caption is
// "Error", as for the real box.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---------------------------------------------------------------------------------------------
// The system's version and the console's input

// The system reports itself as version 10.0, build 19045, service pack 0, platform 2 (NT).
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// Records `condition` for each field named in dwTypeBitMask (three bits a field).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD dwTypeBitMask, BYTE condition);
// Compares the system's version with the fields named in dwTypeMask. Major version, minor version,
// service pack major and minor are compared as one number in that order (the first field that
// differs decides, with its own condition); build and platform each on their own. FALSE with
// ERROR_OLD_WIN_VERSION when the system does not match, with ERROR_BAD_ARGUMENTS for an empty or
// unknown mask or a field without a condition.
constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask, ULONGLONG dwlConditionMask);

// The standard handles are fixed pseudo handles of this process (never closed).
constexpr DWORD STD_INPUT_HANDLE = DWORD(-10);
constexpr DWORD STD_OUTPUT_HANDLE = DWORD(-11);
constexpr DWORD STD_ERROR_HANDLE = DWORD(-12);
HANDLE GetStdHandle(DWORD nStdHandle);
// Discards the typed input not yet read when standard input is a terminal; any other input (a pipe,
// a file) is no console: FALSE with ERROR_INVALID_HANDLE and nothing is discarded.
BOOL FlushConsoleInputBuffer(HANDLE hConsoleInput);
