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
