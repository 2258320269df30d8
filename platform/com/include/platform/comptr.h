#pragma once
// Reference-holding interface pointers. CComPtr<T> owns one reference to a T; CComQIPtr<T> fills itself
// by QueryInterface from any interface. Not thread-safe: one holder belongs to one thread at a time
// (the objects they point to are as thread-safe as their own implementation).

#include <memory>
#include <utility>

#include "platform/com.h"

namespace ATL {

template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* lp) noexcept : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* lp) noexcept {
        if (lp != p) CComPtr(lp).Swap(*this);
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) CComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    CComPtr& operator=(std::nullptr_t) noexcept {
        Release();
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    T* operator->() const noexcept { return p; }
    bool operator!() const noexcept { return p == nullptr; }

    // For an out-parameter: whatever was held is released first, so a second fill cannot leak. Never
    // pass it to a call made through the same holder.
    T** operator&() noexcept {
        Release();
        return &p;
    }

    void Release() noexcept {
        if (T* old = std::exchange(p, nullptr)) old->Release();
    }
    // Takes over a reference the caller owns.
    void Attach(T* lp) noexcept {
        Release();
        p = lp;
    }
    // Gives the reference to the caller.
    T* Detach() noexcept { return std::exchange(p, nullptr); }
    HRESULT CopyTo(T** ppT) const noexcept {
        if (!ppT) return E_POINTER;
        *ppT = p;
        if (p) p->AddRef();
        return S_OK;
    }
    void Swap(CComPtr& other) noexcept { std::swap(p, other.p); }

    template <class Q>
    HRESULT QueryInterface(Q** pp) const noexcept {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (!p) return E_POINTER;
        return p->QueryInterface(hx_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }
    // Same object when both answer the same IUnknown.
    bool IsEqualObject(IUnknown* other) const noexcept {
        if (!p && !other) return true;
        if (!p || !other) return false;
        CComPtr<IUnknown> a, b;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        return a && a.p == b.p;
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) noexcept {
        T* created = nullptr;
        HRESULT hr = ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, hx_uuidof<T>(),
                                        reinterpret_cast<void**>(&created));
        if (SUCCEEDED(hr)) Attach(created);
        return hr;
    }

    T* p = nullptr;
};

template <class T>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    CComQIPtr(IUnknown* lp) noexcept { Fill(lp); }
    CComQIPtr& operator=(T* lp) noexcept {
        CComPtr<T>::operator=(lp);
        return *this;
    }
    CComQIPtr& operator=(const CComQIPtr& other) noexcept {
        CComPtr<T>::operator=(other.p);
        return *this;
    }
    CComQIPtr& operator=(IUnknown* lp) noexcept {
        CComQIPtr fresh(lp);
        this->Swap(fresh);
        return *this;
    }

private:
    void Fill(IUnknown* lp) noexcept {
        if (lp) lp->QueryInterface(hx_uuidof<T>(), reinterpret_cast<void**>(&this->p));
    }
};

// IUnknown itself needs no query.
template <>
class CComQIPtr<IUnknown> : public CComPtr<IUnknown> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(IUnknown* lp) noexcept : CComPtr<IUnknown>(lp) {}
};

}  // namespace ATL
