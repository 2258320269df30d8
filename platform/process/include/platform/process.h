#pragma once
// The running process and its modules: module handles and paths, the build's version, debugger
// output and a message box that only logs.
//
// A module handle (HMODULE) is a dynamic-loader handle; the executable's handle stands for the main
// program. Every function here is thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"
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
