// Strings, exceptions, weak references and the text form of objects.

#include <cstdio>
#include <new>

#include "internal.h"
#include "platform/comptr.h"
#include "platform/strings.h"

namespace platform::winrt {

// Wraps HSTRING handles, turns error codes into messages and exceptions into error codes, and
// provides helpers for object text, weak references and interface id lists. HString and its
// callers report failure by exception; CurrentExceptionHResult turns that into an HRESULT where a
// method has to return one. A weak reference shares a counter block with its object and obtains a
// strong reference only by raising a count that is not zero.
HString::HString(std::u16string_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &string_))) throw std::bad_alloc();
}

// The copy holds its own reference to the string, so either object can go first.
HString::HString(const HString& other) {
    if (FAILED(WindowsDuplicateString(other.string_, &string_))) throw std::bad_alloc();
}

std::u16string_view HString::View() const { return winrt::View(string_); }

std::u16string_view View(HSTRING string) {
    UINT32 length = 0;
    const WCHAR* text = WindowsGetStringRawBuffer(string, &length);
    return {text, length};
}

HRESULT MakeString(std::u16string_view text, HSTRING* out) {
    if (!out) return E_POINTER;
    return WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), out);
}

namespace {

std::u16string MessageOf(HRESULT hr) {
    switch (hr) {
        case E_FAIL: return u"Unspecified error";
        case E_NOTIMPL: return u"Not implemented";
        case E_BOUNDS: return u"The operation attempted to access data outside the valid range";
        case E_CHANGED_STATE: return u"A concurrent or interleaved operation changed the state of the object, invalidating this operation.";
        case RO_E_CLOSED: return u"The object has been closed.";
        case E_NOINTERFACE: return u"No such interface supported";
        case E_POINTER: return u"Invalid pointer";
        case E_ABORT: return u"Operation aborted";
        case E_ACCESSDENIED: return u"Access is denied.";
        case RPC_E_DISCONNECTED: return u"The object invoked has disconnected from its clients.";
        case RPC_E_WRONG_THREAD: return u"The application called an interface that was marshalled for a different thread.";
        case REGDB_E_CLASSNOTREG: return u"Class not registered";
        case E_OUTOFMEMORY: return u"Not enough memory resources are available to complete this operation.";
        case E_INVALIDARG: return u"The parameter is incorrect.";
        default: {
            char text[32];
            // %X takes an unsigned value and HRESULT is signed, hence the cast. The result is 24
            // characters and a terminator, within the 32: 0x80070490 gives "Error HRESULT
            // 0x80070490".
            std::snprintf(text, sizeof text, "Error HRESULT 0x%08X", static_cast<unsigned>(hr));
            return platform::toUtf16(text);
        }
    }
}

}  // namespace

// what_ is converted from the member, because the parameter may already have been moved from.
// Members are initialised in declaration order, so message_ must stay declared before what_.
Exception::Exception(HRESULT hr, std::u16string message)
    : hr_(hr), message_(message.empty() ? MessageOf(hr) : std::move(message)), what_(platform::toUtf8(message_)) {}

// Call it only from inside a catch block: it rethrows the current exception to sort it by type,
// and a bare throw with no exception in flight ends the process.
HRESULT CurrentExceptionHResult() noexcept {
    try {
        throw;
    } catch (const Exception& e) {
        return e.HResult();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ObjectToString(IInspectable* object, HSTRING* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    // A null object is not an error: the text stays null, which is the empty string.
    if (!object) return S_OK;
    ATL::CComPtr<IStringable> stringable;
    if (SUCCEEDED(object->QueryInterface(IID_IStringable, reinterpret_cast<void**>(&stringable))))
        return stringable->ToString(text);
    return object->GetRuntimeClassName(text);
}

namespace detail {

namespace {

class WeakReference final : public com::Object<IWeakReference> {
public:
    // The block must be alive when it is passed in; from then on this weak count keeps it, until
    // the destructor gives the count back.
    explicit WeakReference(WeakBlock* block) : block_(block) { block_->weak.fetch_add(1, std::memory_order_relaxed); }
    HRESULT Resolve(REFIID riid, IInspectable** objectReference) override {
        if (!objectReference) return E_POINTER;
        *objectReference = nullptr;
        // A strong reference only while the object still has one: never back from zero.
        ULONG strong = block_->strong.load(std::memory_order_relaxed);
        // A failed exchange reloads strong, so the zero test is repeated on the fresh value. An
        // object that is gone gives S_OK with a null result, not an error.
        do {
            if (strong == 0) return S_OK;
        } while (!block_->strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acquire));
        IInspectable* object = block_->object;
        HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(objectReference));
        // Gives back the count raised in the loop; on success the caller keeps the reference from
        // QueryInterface. With 2 references before, the count goes to 3, then 4, and ends at 3.
        object->Release();
        return hr;
    }

private:
    ~WeakReference() override { block_->ReleaseWeak(); }
    WeakBlock* block_;
};

}  // namespace

// If the allocation fails the constructor does not run, so the weak count stays unchanged.
HRESULT MakeWeakReference(WeakBlock* block, IWeakReference** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) WeakReference(block);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The caller owns the array and frees it with CoTaskMemFree. A count of 0 still allocates one
// element, so a null pointer can only mean that memory ran out.
HRESULT GiveIids(const IID* iids, ULONG count, ULONG* iidCount, IID** out) {
    if (!iidCount || !out) return E_POINTER;
    *iidCount = 0;
    *out = static_cast<IID*>(CoTaskMemAlloc(sizeof(IID) * (count ? count : 1)));
    if (!*out) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < count; ++i) (*out)[i] = iids[i];
    *iidCount = count;
    return S_OK;
}

}  // namespace detail
}  // namespace platform::winrt
