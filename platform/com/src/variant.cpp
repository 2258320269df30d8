// VARIANT: a tagged value that owns its string, interface reference or array unless it is VT_BYREF.

#include <atomic>
#include <cstring>

#include "oleauto_internal.h"
#include "platform/com.h"
#include "platform/oleauto.h"

namespace platform::com::detail {
namespace {

// Sets up, empties and copies VARIANTs, with ownership decided by the type tag. VariantClear and
// VariantCopy first ask IsValidVariantType whether the tag is one they handle, and refuse the
// value untouched if not. A by-reference value is never freed or deeply copied, while strings,
// interfaces and arrays held by value are. VariantCopy relies on VariantClear to empty its
// destination, so a destination must be initialized before its first use.
bool IsScalarType(VARTYPE base) {
    switch (base) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

}  // namespace

// VT_VARIANT is valid only with VT_ARRAY or VT_BYREF, and VT_EMPTY and VT_NULL only without them.
// Other flag bits, such as VT_VECTOR, are refused.
bool IsValidVariantType(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE flags = vt & ~VT_TYPEMASK;
    if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
    if (flags & VT_ARRAY) return IsScalarType(base) || base == VT_VARIANT;
    if (flags & VT_BYREF) return IsScalarType(base) || base == VT_VARIANT;
    return base == VT_EMPTY || base == VT_NULL || IsScalarType(base);
}

}  // namespace platform::com::detail

using platform::com::detail::IsValidVariantType;

// Frees nothing, so on a VARIANT that still owns something it would leak; VariantClear is for
// that.
void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    const VARTYPE vt = pvarg->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) {
        VariantInit(pvarg);
        return S_OK;
    }
    if (vt & VT_ARRAY) {
        SAFEARRAY* array = pvarg->parray;
        // A locked array is in use by someone, so the VARIANT keeps it and stays unchanged.
        if (array && std::atomic_ref<ULONG>(array->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
        // Emptied first: destroying the elements may run code that looks at this VARIANT.
        VariantInit(pvarg);
        return SafeArrayDestroy(array);
    }
    switch (vt) {
        case VT_BSTR: {
            BSTR text = pvarg->bstrVal;
            VariantInit(pvarg);
            SysFreeString(text);
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            // One case serves both types, since IDispatch derives from IUnknown. The VARIANT is
            // emptied before Release, which may run the object's destructor.
            IUnknown* held = pvarg->punkVal;
            VariantInit(pvarg);
            if (held) held->Release();
            break;
        }
        default:
            VariantInit(pvarg);
            break;
    }
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    const VARTYPE vt = pvargSrc->vt;
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;

    // Build the copy aside so that a failure leaves the destination as it was.
    VARIANT copy;
    // The bitwise copy is already complete for numbers and by-reference values; the branches below
    // give the copy its own array, string or reference.
    std::memcpy(&copy, pvargSrc, sizeof(VARIANT));
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            copy.bstrVal = platform::com::detail::CopyBstr(pvargSrc->bstrVal);
            if (pvargSrc->bstrVal && !copy.bstrVal) return E_OUTOFMEMORY;
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && copy.punkVal) {
            copy.punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination had a bad type or a locked array, so what the copy acquired is given
        // back.
        VariantClear(&copy);
        return hr;
    }
    // Moves ownership into the destination; copy must not be cleared after this.
    std::memcpy(pvargDest, &copy, sizeof(VARIANT));
    return S_OK;
}
