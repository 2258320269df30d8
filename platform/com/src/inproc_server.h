#pragma once
// Classes served by in-process server libraries named in the registry.

#include "platform/com.h"

namespace platform::com::detail {

// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32's default value names the library; its
// DllGetClassObject answers. REGDB_E_CLASSNOTREG when the registry names no library.
HRESULT GetInprocServerClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

// Whether the registry names a local server program for the class.
bool HasLocalServer(REFCLSID rclsid);

}  // namespace platform::com::detail
