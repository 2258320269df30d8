#pragma once
// CComSafeArray<T>: an owned one-dimensional SAFEARRAY of T that throws ATL::CAtlException (carrying
// the HRESULT) on every failure. While it holds an array the array stays locked once, which keeps its
// elements in place for GetAt and operator[]; Detach unlocks and hands the array over.
// T is one of BYTE, CHAR, SHORT, USHORT, LONG, ULONG, LONGLONG, ULONGLONG, FLOAT, DOUBLE, BSTR,
// VARIANT or IUnknown*.
//
// Not thread-safe: one wrapper belongs to one thread at a time.

#include <utility>

#include "platform/com_export.h"
#include "platform/oleauto.h"

namespace ATL {

// Not a std::exception: handlers that map the standard family to HRESULTs do not catch it.
class HX_COM_API CAtlException {
public:
    CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

namespace detail {
template <class T>
struct SafeArrayType;
template <> struct SafeArrayType<BYTE> { static constexpr VARTYPE vt = VT_UI1; };
template <> struct SafeArrayType<CHAR> { static constexpr VARTYPE vt = VT_I1; };
template <> struct SafeArrayType<SHORT> { static constexpr VARTYPE vt = VT_I2; };
template <> struct SafeArrayType<USHORT> { static constexpr VARTYPE vt = VT_UI2; };
template <> struct SafeArrayType<LONG> { static constexpr VARTYPE vt = VT_I4; };
template <> struct SafeArrayType<ULONG> { static constexpr VARTYPE vt = VT_UI4; };
template <> struct SafeArrayType<LONGLONG> { static constexpr VARTYPE vt = VT_I8; };
template <> struct SafeArrayType<ULONGLONG> { static constexpr VARTYPE vt = VT_UI8; };
template <> struct SafeArrayType<FLOAT> { static constexpr VARTYPE vt = VT_R4; };
template <> struct SafeArrayType<DOUBLE> { static constexpr VARTYPE vt = VT_R8; };
template <> struct SafeArrayType<BSTR> { static constexpr VARTYPE vt = VT_BSTR; };
template <> struct SafeArrayType<VARIANT> { static constexpr VARTYPE vt = VT_VARIANT; };
template <> struct SafeArrayType<IUnknown*> { static constexpr VARTYPE vt = VT_UNKNOWN; };

inline void Check(HRESULT hr) {
    if (FAILED(hr)) AtlThrow(hr);
}
}  // namespace detail

template <class T>
class CComSafeArray {
public:
    static constexpr VARTYPE kVarType = detail::SafeArrayType<T>::vt;

    CComSafeArray() noexcept = default;
    explicit CComSafeArray(ULONG ulCount, LONG lLBound = 0) { Create(ulCount, lLBound); }
    // Copies the array.
    explicit CComSafeArray(const SAFEARRAY* psaSrc) { CopyFrom(psaSrc); }
    CComSafeArray(const CComSafeArray& other) {
        if (other.m_psa) CopyFrom(other.m_psa);
    }
    CComSafeArray(CComSafeArray&& other) noexcept : m_psa(std::exchange(other.m_psa, nullptr)) {}
    CComSafeArray& operator=(const CComSafeArray& other) {
        if (this != &other) {
            CComSafeArray copy(other);
            Swap(copy);
        }
        return *this;
    }
    CComSafeArray& operator=(CComSafeArray&& other) noexcept {
        if (this != &other) {
            CComSafeArray taken(std::move(other));
            Swap(taken);
        }
        return *this;
    }
    ~CComSafeArray() { Release(); }

    // A new array of ulCount zero elements; the old one is destroyed.
    HRESULT Create(ULONG ulCount = 0, LONG lLBound = 0) {
        SAFEARRAY* made = SafeArrayCreateVector(kVarType, lLBound, ulCount);
        if (!made) AtlThrow(E_OUTOFMEMORY);
        Own(made);
        return S_OK;
    }
    HRESULT CopyFrom(const SAFEARRAY* psaSrc) {
        if (!psaSrc) AtlThrow(E_INVALIDARG);
        CheckType(const_cast<SAFEARRAY*>(psaSrc));
        SAFEARRAY* made = nullptr;
        detail::Check(SafeArrayCopy(const_cast<SAFEARRAY*>(psaSrc), &made));
        Own(made);
        return S_OK;
    }
    // A copy for the caller, who owns it.
    HRESULT CopyTo(LPSAFEARRAY* ppArray) const {
        if (!ppArray) AtlThrow(E_POINTER);
        detail::Check(SafeArrayCopy(m_psa, ppArray));
        return S_OK;
    }
    // Takes over an array the caller owned; it must hold elements of T in one dimension.
    HRESULT Attach(const SAFEARRAY* psaSrc) {
        if (!psaSrc) AtlThrow(E_INVALIDARG);
        SAFEARRAY* psa = const_cast<SAFEARRAY*>(psaSrc);
        CheckType(psa);
        if (psa == m_psa) return S_OK;
        Own(psa, false);
        return S_OK;
    }
    // Hands the unlocked array to the caller; the wrapper is empty afterwards.
    LPSAFEARRAY Detach() {
        if (!m_psa) return nullptr;
        detail::Check(SafeArrayUnlock(m_psa));
        return std::exchange(m_psa, nullptr);
    }
    HRESULT Destroy() {
        if (!m_psa) return S_OK;
        detail::Check(SafeArrayUnlock(m_psa));
        HRESULT hr = SafeArrayDestroy(m_psa);
        if (FAILED(hr)) {
            SafeArrayLock(m_psa);  // someone else still has it locked: keep holding it
            AtlThrow(hr);
        }
        m_psa = nullptr;
        return S_OK;
    }

    ULONG GetCount() const { return m_psa ? m_psa->rgsabound[0].cElements : 0; }
    LONG GetLowerBound() const {
        LONG bound = 0;
        detail::Check(SafeArrayGetLBound(Held(), 1, &bound));
        return bound;
    }
    LONG GetUpperBound() const {
        LONG bound = 0;
        detail::Check(SafeArrayGetUBound(Held(), 1, &bound));
        return bound;
    }
    UINT GetDimensions() const { return m_psa ? m_psa->cDims : 0; }
    VARTYPE GetType() const { return kVarType; }

    // The element itself, in place; DISP_E_BADINDEX outside the bounds.
    T& GetAt(LONG lIndex) const { return Data()[Offset(lIndex)]; }
    T& operator[](LONG lIndex) const { return GetAt(lIndex); }

    // Stores a copy of the value (a new string, an added reference, a deep-copied variant). With bCopy
    // false a BSTR or an interface reference is taken over instead, on success only.
    HRESULT SetAt(LONG lIndex, const T& t, bool bCopy = true) {
        T& slot = GetAt(lIndex);
        if constexpr (kVarType == VT_BSTR) {
            BSTR value = t;
            if (bCopy && t) {
                value = SysAllocStringLen(t, SysStringLen(t));
                if (!value) AtlThrow(E_OUTOFMEMORY);
            }
            SysFreeString(std::exchange(slot, value));
        } else if constexpr (kVarType == VT_UNKNOWN) {
            if (bCopy && t) t->AddRef();
            if (IUnknown* old = std::exchange(slot, t)) old->Release();
        } else if constexpr (kVarType == VT_VARIANT) {
            detail::Check(VariantCopy(&slot, &t));
        } else {
            slot = t;
        }
        return S_OK;
    }

    LPSAFEARRAY* GetSafeArrayPtr() noexcept { return &m_psa; }
    operator LPSAFEARRAY() const noexcept { return m_psa; }

    void Swap(CComSafeArray& other) noexcept { std::swap(m_psa, other.m_psa); }

    LPSAFEARRAY m_psa = nullptr;

private:
    static void CheckType(SAFEARRAY* psa) {
        VARTYPE vt = VT_EMPTY;
        detail::Check(SafeArrayGetVartype(psa, &vt));
        if (vt != kVarType || SafeArrayGetDim(psa) != 1) AtlThrow(E_INVALIDARG);
    }
    // Holds psa locked, destroying what was held before. A made array that cannot be held is destroyed;
    // an attached one stays the caller's.
    void Own(SAFEARRAY* psa, bool made = true) {
        HRESULT hr = SafeArrayLock(psa);
        if (FAILED(hr)) {
            if (made) SafeArrayDestroy(psa);
            AtlThrow(hr);
        }
        Release();
        m_psa = psa;
    }
    void Release() noexcept {
        if (!m_psa) return;
        SafeArrayUnlock(m_psa);
        SafeArrayDestroy(m_psa);  // a foreign lock keeps it alive; nothing better to do in a destructor
        m_psa = nullptr;
    }
    SAFEARRAY* Held() const {
        if (!m_psa) AtlThrow(E_UNEXPECTED);
        return m_psa;
    }
    T* Data() const { return static_cast<T*>(Held()->pvData); }
    ULONG Offset(LONG lIndex) const {
        const SAFEARRAYBOUND& bound = Held()->rgsabound[0];
        LONGLONG offset = static_cast<LONGLONG>(lIndex) - bound.lLbound;
        if (offset < 0 || offset >= static_cast<LONGLONG>(bound.cElements)) AtlThrow(DISP_E_BADINDEX);
        return static_cast<ULONG>(offset);
    }
};

}  // namespace ATL
