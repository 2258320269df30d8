#pragma once
// Helpers shared by the BSTR, VARIANT and SAFEARRAY code.

#include <cstddef>

#include "platform/oleauto.h"

namespace platform::com::detail {

// A BSTR of byteLength bytes copied from bytes (zeros for null); null when out of memory.
BSTR AllocBstrBytes(const void* bytes, size_t byteLength);
// A copy keeping the exact byte length; null for null or out of memory.
BSTR CopyBstr(BSTR source);

// Whether vt is a type a VARIANT may hold (VT_ARRAY and VT_BYREF included).
bool IsValidVariantType(VARTYPE vt);

// Size of a fixed-size element type (numbers, VT_BOOL, VT_ERROR); 0 for any other.
ULONG FixedElementSize(VARTYPE vt);

}  // namespace platform::com::detail
