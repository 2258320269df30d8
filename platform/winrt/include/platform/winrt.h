#pragma once
// Windows Runtime stand-in, the core: owned strings, runtime objects (IInspectable, weak
// references, a teardown that runs once, on Close or on the last release), the exception kinds
// of failed calls, and activation of classes by name.
//
// Thread-safety: reference counting, weak references and activation may run on any threads.

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/winstring.h"

using boolean = unsigned char;

// HX_DEFINE_IID for an interface inside a namespace; used at global scope.
#define HX_WINRT_IID(Qualified, Name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                     \
    inline constexpr IID IID_##Name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};              \
    template <>                                                                                    \
    struct InterfaceId<Qualified> {                                                                \
        static constexpr const IID& value = IID_##Name;                                            \
    }

constexpr HRESULT E_CHANGED_STATE = MakeHResult(0x8000000Cu);
constexpr HRESULT RO_E_CLOSED = MakeHResult(0x80000013u);
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHResult(0x8001010Eu);

struct EventRegistrationToken {
    INT64 value;
};

struct IClosable : IInspectable {
    virtual HRESULT Close() = 0;
};
HX_DEFINE_IID(IClosable, 0x6A1B7D41, 0x2C5E, 0x4F80, 0x9B, 0x13, 0x5D, 0x0E, 0x77, 0x21, 0xA4, 0x01);

struct IWeakReference : IUnknown {
    // The object's interface riid, or null (with S_OK) once the object is gone.
    virtual HRESULT Resolve(REFIID riid, IInspectable** objectReference) = 0;
};
HX_DEFINE_IID(IWeakReference, 0x6A1B7D41, 0x2C5E, 0x4F80, 0x9B, 0x13, 0x5D, 0x0E, 0x77, 0x21, 0xA4, 0x02);

struct IWeakReferenceSource : IUnknown {
    virtual HRESULT GetWeakReference(IWeakReference** weakReference) = 0;
};
HX_DEFINE_IID(IWeakReferenceSource, 0x6A1B7D41, 0x2C5E, 0x4F80, 0x9B, 0x13, 0x5D, 0x0E, 0x77, 0x21, 0xA4, 0x03);

struct IActivationFactory : IInspectable {
    virtual HRESULT ActivateInstance(IInspectable** instance) = 0;
};
HX_DEFINE_IID(IActivationFactory, 0x6A1B7D41, 0x2C5E, 0x4F80, 0x9B, 0x13, 0x5D, 0x0E, 0x77, 0x21, 0xA4, 0x04);

// The text form of an object (Object.ToString).
struct IStringable : IInspectable {
    virtual HRESULT ToString(HSTRING* value) = 0;
};
HX_DEFINE_IID(IStringable, 0x6A1B7D41, 0x2C5E, 0x4F80, 0x9B, 0x13, 0x5D, 0x0E, 0x77, 0x21, 0xA4, 0x05);

// The activation factory of classId: the platform's own classes, else the library that
// HKLM\Software\WindowsRuntime\ActivatableClassId\<classId> names in its value "DllPath", through
// its DllGetActivationFactory. REGDB_E_CLASSNOTREG for a class nobody registered, E_INVALIDARG for
// an empty name, E_ACCESSDENIED for a library other users could change.
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);
// The factory's ActivateInstance.
HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance);
// Asks every library loaded for activation whether it can be unloaded (DllCanUnloadNow) and
// unloads those that answer S_OK. Called by a host when no activation is under way.
void RoFreeUnusedLibraries();

// The module entry points a runtime component exports.
using PFNGETACTIVATIONFACTORY = HRESULT (*)(HSTRING activatableClassId, IActivationFactory** factory);
using PFNCANUNLOADNOW = HRESULT (*)();

namespace platform::winrt {

// An owned HSTRING. Construction throws std::bad_alloc when no memory is left.
class HString {
public:
    HString() = default;
    explicit HString(std::u16string_view text);
    HString(const HString& other);
    HString(HString&& other) noexcept : string_(std::exchange(other.string_, nullptr)) {}
    HString& operator=(HString other) noexcept {
        std::swap(string_, other.string_);
        return *this;
    }
    ~HString() { WindowsDeleteString(string_); }

    HSTRING Get() const { return string_; }
    // For an out-parameter: what was held is freed first.
    HSTRING* GetAddressOf() {
        WindowsDeleteString(std::exchange(string_, nullptr));
        return &string_;
    }
    // Takes over a string the caller owns.
    void Attach(HSTRING string) {
        WindowsDeleteString(std::exchange(string_, string));
    }
    HSTRING Detach() { return std::exchange(string_, nullptr); }
    std::u16string_view View() const;
    std::u16string Text() const { return std::u16string(View()); }

private:
    HSTRING string_ = nullptr;
};

// The characters of any HSTRING (empty for null).
std::u16string_view View(HSTRING string);
// A new HSTRING with text, for an out-parameter; E_POINTER without out.
HRESULT MakeString(std::u16string_view text, HSTRING* out);

// A failed call, as the projection raises it: the HRESULT and a message (the system's text of the
// HRESULT when none is given).
class Exception : public std::exception {
public:
    explicit Exception(HRESULT hr, std::u16string message = {});
    HRESULT HResult() const { return hr_; }
    const std::u16string& Message() const { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    HRESULT hr_;
    std::u16string message_;
    std::string what_;
};

// Any failure without a kind of its own.
class COMException : public Exception {
public:
    using Exception::Exception;
};

#define HX_WINRT_EXCEPTION_KIND(Name, code)                                                \
    class Name : public COMException {                                                     \
    public:                                                                                \
        explicit Name(std::u16string message = {}) : COMException(code, std::move(message)) {} \
    }
HX_WINRT_EXCEPTION_KIND(FailureException, E_FAIL);
HX_WINRT_EXCEPTION_KIND(NotImplementedException, E_NOTIMPL);
HX_WINRT_EXCEPTION_KIND(OutOfBoundsException, E_BOUNDS);
HX_WINRT_EXCEPTION_KIND(ChangedStateException, E_CHANGED_STATE);
HX_WINRT_EXCEPTION_KIND(ObjectDisposedException, RO_E_CLOSED);
HX_WINRT_EXCEPTION_KIND(InvalidCastException, E_NOINTERFACE);
HX_WINRT_EXCEPTION_KIND(NullReferenceException, E_POINTER);
HX_WINRT_EXCEPTION_KIND(OperationCanceledException, E_ABORT);
HX_WINRT_EXCEPTION_KIND(AccessDeniedException, E_ACCESSDENIED);
HX_WINRT_EXCEPTION_KIND(DisconnectedException, RPC_E_DISCONNECTED);
HX_WINRT_EXCEPTION_KIND(WrongThreadException, RPC_E_WRONG_THREAD);
HX_WINRT_EXCEPTION_KIND(ClassNotRegisteredException, REGDB_E_CLASSNOTREG);
HX_WINRT_EXCEPTION_KIND(OutOfMemoryException, E_OUTOFMEMORY);
HX_WINRT_EXCEPTION_KIND(InvalidArgumentException, E_INVALIDARG);
#undef HX_WINRT_EXCEPTION_KIND

// The HRESULT of the exception being handled: an Exception's own, E_OUTOFMEMORY for bad_alloc,
// E_FAIL for anything else. Call inside a catch block, where an operation of a runtime class
// turns what left it into its result.
HRESULT CurrentExceptionHResult() noexcept;

// The text form of an object: its IStringable text, else its runtime class name; "" for null.
HRESULT ObjectToString(IInspectable* object, HSTRING* text);

// The factory of a class by name, as interface I.
template <class I>
HRESULT GetActivationFactory(std::u16string_view classId, I** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    HSTRING name = nullptr;
    HRESULT hr = WindowsCreateString(classId.data(), static_cast<UINT32>(classId.size()), &name);
    if (SUCCEEDED(hr)) hr = RoGetActivationFactory(name, hx_uuidof<I>(), reinterpret_cast<void**>(factory));
    WindowsDeleteString(name);
    return hr;
}

namespace detail {

// The count block a runtime object shares with its weak references.
struct WeakBlock {
    std::atomic<ULONG> strong{1};
    std::atomic<ULONG> weak{1};  // one for the object itself
    IInspectable* object = nullptr;
    void ReleaseWeak() {
        if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};
HRESULT MakeWeakReference(WeakBlock* block, IWeakReference** out);
HRESULT GiveIids(const IID* iids, ULONG count, ULONG* iidCount, IID** out);

}  // namespace detail

// The base of runtime objects: RuntimeObject<IFoo, platform::com::Chain<IBar, IBase>> answers
// IUnknown, IInspectable, IWeakReferenceSource and the listed interfaces. The count starts at 1,
// owned by the creator. Teardown() runs once, from CloseOnce() or before the last release deletes
// the object; it must not hand out references to the object.
template <class... Entries>
class RuntimeObject : public com::detail::EntryTraits<Entries>::Interface..., public IWeakReferenceSource {
    using Primary = typename com::detail::EntryTraits<typename com::detail::FirstOf<Entries...>::Type>::Interface;

public:
    explicit RuntimeObject(const char16_t* className) : className_(className) {
        block_ = new detail::WeakBlock();
        block_->object = static_cast<Primary*>(this);
    }
    RuntimeObject(const RuntimeObject&) = delete;
    RuntimeObject& operator=(const RuntimeObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        void* found = nullptr;
        if (riid == IID_IUnknown || riid == IID_IInspectable) {
            found = static_cast<IInspectable*>(static_cast<Primary*>(this));
        } else if (riid == IID_IWeakReferenceSource) {
            found = static_cast<IWeakReferenceSource*>(this);
        } else {
            ((found = found ? found : com::detail::EntryTraits<Entries>::Find(this, riid)), ...);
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
    ULONG AddRef() override { return block_->strong.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = block_->strong.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            CloseOnce();
            delete this;
        }
        return left;
    }

    HRESULT GetIids(ULONG* iidCount, IID** iids) override {
        static constexpr IID kIids[] = {hx_uuidof<typename com::detail::EntryTraits<Entries>::Interface>()...};
        return detail::GiveIids(kIids, sizeof...(Entries), iidCount, iids);
    }
    HRESULT GetRuntimeClassName(HSTRING* className) override { return MakeString(className_, className); }
    HRESULT GetTrustLevel(TrustLevel* trustLevel) override {
        if (!trustLevel) return E_POINTER;
        *trustLevel = BaseTrust;
        return S_OK;
    }
    HRESULT GetWeakReference(IWeakReference** weakReference) override {
        return detail::MakeWeakReference(block_, weakReference);
    }

    IInspectable* Identity() { return static_cast<Primary*>(this); }

protected:
    virtual ~RuntimeObject() { block_->ReleaseWeak(); }
    // The object's own teardown; runs at most once.
    virtual void Teardown() noexcept {}
    // Runs Teardown the first time; false when it had already run.
    bool CloseOnce() noexcept {
        bool expected = false;
        if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
        Teardown();
        return true;
    }
    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
    HRESULT CheckOpen() const { return IsClosed() ? RO_E_CLOSED : S_OK; }

private:
    detail::WeakBlock* block_;
    const char16_t* className_;
    std::atomic<bool> closed_{false};
};

// Makes a runtime object and hands out interface I of it.
template <class T, class I, class... Args>
HRESULT MakeAndQuery(I** out, Args&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    T* made = nullptr;
    try {
        made = new T(std::forward<Args>(args)...);
    } catch (...) {
        return CurrentExceptionHResult();
    }
    HRESULT hr = made->QueryInterface(hx_uuidof<I>(), reinterpret_cast<void**>(out));
    made->Release();
    return hr;
}

}  // namespace platform::winrt
