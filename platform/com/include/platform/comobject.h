#pragma once
// A base for COM objects that implement one or more interfaces:
//
//   class Widget final : public platform::com::Object<IWidget, platform::com::Chain<IFancy, IPlain>> {...};
//
// QueryInterface answers IUnknown and every listed interface (a Chain also answers the interfaces its
// first one derives from) and nothing else; IUnknown is always the first interface's pointer, so every
// query of one object gives the same identity. The count starts at 1: whoever creates the object owns
// that reference. The last Release deletes the object through its virtual destructor.
//
// Thread-safety: QueryInterface, AddRef and Release may run on any threads at once (the count is atomic
// and nothing else is shared).

#include <atomic>
#include <new>

#include "platform/com.h"

namespace platform::com {

// An interface together with the interfaces it derives from.
template <class I, class... Bases>
struct Chain {};

namespace detail {

template <class Entry>
struct EntryTraits {
    using Interface = Entry;
    template <class Self>
    static void* Find(Self* self, REFIID riid) {
        return riid == hx_uuidof<Entry>() ? static_cast<Entry*>(self) : nullptr;
    }
};

template <class I, class... Bases>
struct EntryTraits<Chain<I, Bases...>> {
    using Interface = I;
    template <class Self>
    static void* Find(Self* self, REFIID riid) {
        I* own = static_cast<I*>(self);
        if (riid == hx_uuidof<I>()) return own;
        void* found = nullptr;
        ((found = found ? found : (riid == hx_uuidof<Bases>() ? static_cast<Bases*>(own) : nullptr)), ...);
        return found;
    }
};

template <class First, class...>
struct FirstOf {
    using Type = First;
};

}  // namespace detail

template <class... Entries>
class Object : public detail::EntryTraits<Entries>::Interface... {
    using Primary = typename detail::EntryTraits<typename detail::FirstOf<Entries...>::Type>::Interface;

public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        void* found = nullptr;
        if (riid == IID_IUnknown) {
            found = static_cast<IUnknown*>(static_cast<Primary*>(this));
        } else {
            ((found = found ? found : detail::EntryTraits<Entries>::Find(this, riid)), ...);
        }
        *ppvObject = found;
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(hx_uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override {
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    // The object's identity, without a reference added.
    IUnknown* Identity() { return static_cast<Primary*>(this); }

protected:
    virtual ~Object() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The class object of a class whose objects are made with `new T()`. Aggregation is not offered.
template <class T>
class ClassFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        T* created = nullptr;
        try {
            created = new T();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;  // nothing may leave a COM method
        }
        HRESULT hr = created->QueryInterface(riid, ppvObject);
        created->Release();
        return hr;
    }

    // Counted only; a module that stays loaded for its locks counts them itself.
    HRESULT LockServer(BOOL fLock) override {
        if (fLock) {
            locks_.fetch_add(1, std::memory_order_relaxed);
            return S_OK;
        }
        LONG seen = locks_.load(std::memory_order_relaxed);
        while (seen > 0 && !locks_.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
        }
        return seen > 0 ? S_OK : E_UNEXPECTED;
    }
    LONG LockCount() const { return locks_.load(std::memory_order_relaxed); }

private:
    std::atomic<LONG> locks_{0};
};

}  // namespace platform::com
