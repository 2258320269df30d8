// SAFEARRAY: the descriptor sits in a block behind its element type; the elements live in a separate
// zero-filled block, so zero is a null string, a null interface and VT_EMPTY.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "oleauto_internal.h"
#include "platform/com.h"
#include "platform/oleauto.h"

namespace {

using platform::com::detail::CopyBstr;

// Callers only ever hold the address of `sa`; the element type is found by stepping back from it.
// So a descriptor passed to the functions below must come from SafeArrayCreate: one built by hand
// has no `vt` in front of it and no block that could be freed.
struct ArrayBlock {
    VARTYPE vt;
    SAFEARRAY sa;
};

// SafeArrayLock refuses to go past this, so the count cannot wrap round to 0 and make a locked
// array look free.
constexpr ULONG kMaxLocks = 0xFFFF;

// With 8-byte pointers `sa` starts 8 bytes into the block, so this steps back 8 bytes.
ArrayBlock* BlockOf(SAFEARRAY* psa) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(ArrayBlock, sa));
}

VARTYPE TypeOf(SAFEARRAY* psa) { return BlockOf(psa)->vt; }

// Element size of a supported element type, 0 for any other.
ULONG ElementSize(VARTYPE vt) {
    // Plain values are settled first; the types in the switch own something or hold a reference.
    if (ULONG fixed = platform::com::detail::FixedElementSize(vt)) return fixed;
    switch (vt) {
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(IUnknown*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// The flags only describe the array to its users; the code here decides by the stored VARTYPE.
USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// With a single dimension, the first bound's count is the count of the whole array.
ULONG Count(const SAFEARRAY* psa) { return psa->rgsabound[0].cElements; }

// `offset` counts from zero, whatever the lower bound. It is widened before the multiplication:
// 0x20000000 elements of 8 bytes would come to 0 in 32 bits.
void* ElementAt(SAFEARRAY* psa, ULONG offset) {
    return static_cast<char*>(psa->pvData) + static_cast<size_t>(offset) * psa->cbElements;
}

// Frees what the first `count` elements own and zeroes them.
void ClearElements(SAFEARRAY* psa, VARTYPE vt, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        void* element = ElementAt(psa, i);
        switch (vt) {
            case VT_BSTR:
                SysFreeString(*static_cast<BSTR*>(element));
                *static_cast<BSTR*>(element) = nullptr;
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                // The slot is emptied before Release, since Release may run foreign code that must
                // not find the old pointer here.
                if (IUnknown* held = *static_cast<IUnknown**>(element)) {
                    *static_cast<IUnknown**>(element) = nullptr;
                    held->Release();
                }
                break;
            case VT_VARIANT:
                // A nested array someone still has locked stays with them.
                VariantClear(static_cast<VARIANT*>(element));
                break;
            // Plain values own nothing, so the first pass ends the loop and their bytes stay as
            // they are.
            default:
                return;
        }
    }
}

// Copies one element's value into zeroed or uninitialised storage.
HRESULT CopyElement(VARTYPE vt, void* to, const void* from, ULONG size) {
    // The old content of `to` is overwritten, not released, so it must not own anything.
    switch (vt) {
        case VT_BSTR: {
            BSTR source = *static_cast<const BSTR*>(from);
            BSTR copy = CopyBstr(source);
            // A null source properly gives a null copy; only a lost non-null string is a failure,
            // and then `to` is left untouched.
            if (source && !copy) return E_OUTOFMEMORY;
            *static_cast<BSTR*>(to) = copy;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* source = *static_cast<IUnknown* const*>(from);
            if (source) source->AddRef();
            *static_cast<IUnknown**>(to) = source;
            return S_OK;
        }
        case VT_VARIANT:
            // VariantCopy clears its target first, so uninitialised storage has to become VT_EMPTY
            // before the call.
            VariantInit(static_cast<VARIANT*>(to));
            return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
        default:
            std::memcpy(to, from, size);
            return S_OK;
    }
}

// Takes one lock for the length of an operation.
class ScopedLock {
public:
    // Taking the lock can fail, so callers check Result() before they touch the elements.
    explicit ScopedLock(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
    ~ScopedLock() {
        // Undoing a lock that was never taken would lower somebody else's count.
        if (SUCCEEDED(hr_)) SafeArrayUnlock(psa_);
    }
    HRESULT Result() const { return hr_; }

private:
    SAFEARRAY* psa_;
    HRESULT hr_;
};

// The element offset of a one-dimensional index, or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* psa, const LONG* rgIndices, ULONG* offset) {
    // Worked in 64 bits because the difference may not fit a LONG: index 2147483647 with lower
    // bound -1 gives 2147483648. Normally, lower bound 5 and index 7 give offset 2.
    LONGLONG relative = static_cast<LONGLONG>(rgIndices[0]) - psa->rgsabound[0].lLbound;
    if (relative < 0 || relative >= static_cast<LONGLONG>(Count(psa))) return DISP_E_BADINDEX;
    *offset = static_cast<ULONG>(relative);
    return S_OK;
}

}  // namespace

namespace platform::com::detail {

// 0 means only that the type is not a plain value; ElementSize then tries strings, interfaces and
// variants.
ULONG FixedElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
            return 8;
        default:
            return 0;
    }
}

}  // namespace platform::com::detail

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (cDims != 1 || !rgsabound) return nullptr;
    ULONG size = ElementSize(vt);
    if (size == 0) return nullptr;
    // With lower bound 2147483647 one element passes the check below, and two are refused.
    const SAFEARRAYBOUND bound = rgsabound[0];
    // The upper bound must be a valid 32-bit index too.
    if (bound.cElements > 0 &&
        static_cast<LONGLONG>(bound.lLbound) + bound.cElements - 1 > static_cast<LONGLONG>(INT32_MAX))
        return nullptr;
    if (bound.cElements > SIZE_MAX / size) return nullptr;

    // Zero-filled, so a new array starts unlocked and with null `pvData`.
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
    if (!block) return nullptr;
    block->vt = vt;
    SAFEARRAY* psa = &block->sa;
    psa->cDims = 1;
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = size;
    psa->rgsabound[0] = bound;
    // An empty array keeps a null `pvData`, which SafeArrayDestroy allows for.
    if (bound.cElements > 0) {
        psa->pvData = std::calloc(bound.cElements, size);
        if (!psa->pvData) {
            std::free(block);
            return nullptr;
        }
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // The bound takes the count first, the reverse of this function's parameters.
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    // A locked array is left whole and stays the caller's to destroy later.
    if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
    if (psa->pvData) {
        ClearElements(psa, TypeOf(psa), Count(psa));
        std::free(psa->pvData);
        psa->pvData = nullptr;
    }
    std::free(BlockOf(psa));
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    VARTYPE vt = TypeOf(psa);
    SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
    if (!copy) return E_OUTOFMEMORY;
    // While the lock is held, SafeArrayDestroy refuses the source.
    ScopedLock hold(psa);
    if (FAILED(hold.Result())) {
        SafeArrayDestroy(copy);
        return hold.Result();
    }
    for (ULONG i = 0; i < Count(psa); ++i) {
        // If element 2 of 5 fails, destroying the copy frees 0 and 1 and finds zeroes in the rest.
        HRESULT hr = CopyElement(vt, ElementAt(copy, i), ElementAt(psa, i), psa->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);  // the failed element was left empty
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    std::atomic_ref<ULONG> locks(psa->cLocks);
    ULONG seen = locks.load();
    do {
        // A failed exchange reloads `seen`, so the limit is tested again on each try.
        if (seen >= kMaxLocks) return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(seen, seen + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    std::atomic_ref<ULONG> locks(psa->cLocks);
    ULONG seen = locks.load();
    do {
        // Going below 0 would wrap to a huge count, and the array could then be neither locked nor
        // destroyed.
        if (seen == 0) return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(seen, seen - 1));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    // On success the lock stays until SafeArrayUnaccessData. An empty array gives S_OK with a null
    // pointer.
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // Dimensions are numbered from 1.
    if (nDim != 1) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// Lower bound 5 with 3 elements gives 7; lower bound 0 with none gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim != 1) return DISP_E_BADINDEX;
    // An empty array's upper bound is one below its lower bound.
    *plUbound = static_cast<LONG>(static_cast<LONGLONG>(psa->rgsabound[0].lLbound) + Count(psa) - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    *pvt = TypeOf(psa);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    VARTYPE vt = TypeOf(psa);
    // For these types `pv` is the string or interface itself, not its address, so null is a value
    // to store.
    bool byValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
    if (!pv && !byValue) return E_INVALIDARG;
    ULONG offset = 0;
    HRESULT hr = OffsetOf(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    ScopedLock hold(psa);
    if (FAILED(hold.Result())) return hold.Result();
    void* element = ElementAt(psa, offset);
    switch (vt) {
        case VT_BSTR: {
            // Copied before the old string is freed: a failure keeps the old value, and the
            // element's own string may be passed in.
            BSTR copy = CopyBstr(static_cast<BSTR>(pv));
            if (pv && !copy) return E_OUTOFMEMORY;
            SysFreeString(*static_cast<BSTR*>(element));
            *static_cast<BSTR*>(element) = copy;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            auto* value = static_cast<IUnknown*>(pv);
            // The new reference is taken before the old one is dropped, so storing the same object
            // again cannot destroy it.
            if (value) value->AddRef();
            IUnknown* old = *static_cast<IUnknown**>(element);
            *static_cast<IUnknown**>(element) = value;
            if (old) old->Release();
            return S_OK;
        }
        case VT_VARIANT:
            return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
        default:
            std::memcpy(element, pv, psa->cbElements);
            return S_OK;
    }
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    ULONG offset = 0;
    HRESULT hr = OffsetOf(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    ScopedLock hold(psa);
    if (FAILED(hold.Result())) return hold.Result();
    // The caller gets a string, reference or variant of its own to release; whatever `pv` held
    // before is overwritten without being freed.
    return CopyElement(TypeOf(psa), pv, ElementAt(psa, offset), psa->cbElements);
}
