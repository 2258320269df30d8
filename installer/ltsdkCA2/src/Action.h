#pragma once
// What every action shares: the kit context around its body, CustomActionData, error codes and the
// reboot marker.

#include <functional>
#include <string>

#include "platform/hresult.h"
#include "platform/msi.h"

namespace ltsdk {

// Opens the kit context under `logName`, runs `body` and ends the context with its result at every
// exit; the body's result is returned. A context that cannot be opened gives its HRESULT.
UINT RunAction(MSIHANDLE install, const char* logName, const std::function<UINT()>& body);

// Reads CustomActionData (at most 258 characters); 0 or the failure's result, its error line logged.
UINT ReadCustomActionData(std::u16string& value);

// A Win32 code as an action's result: above 0 as 0x8007xxxx, 0 and negative values unchanged.
inline UINT Win32Result(DWORD code) { return UINT(HRESULT_FROM_WIN32(code)); }

// Writes the reboot marker; 0 or the failing registry call's Win32 code.
DWORD SetRebootRequired();

}  // namespace ltsdk
