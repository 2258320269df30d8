#pragma once
// Classes served by in-process server libraries named in the registry, and the class entries'
// registry values.

#include <string>
#include <string_view>

#include "platform/com.h"

namespace platform::com::detail {

// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32's default value names the library; its
// DllGetClassObject answers. REGDB_E_CLASSNOTREG when the registry names no library.
HRESULT GetInprocServerClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

// The text value `name` (null: the default value) of HKEY_CLASSES_ROOT\<key>, expanded.
// REGDB_E_CLASSNOTREG when the key or the value does not exist or is empty, REGDB_E_READREGDB when the
// registry cannot be read.
HRESULT ClassesRootText(std::u16string_view key, const WCHAR* name, std::u16string* value);

}  // namespace platform::com::detail
