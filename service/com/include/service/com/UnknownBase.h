#pragma once
// The base of the service's COM objects handed to clients (device, profile enumerator, active stream,
// streaming-status subscription) and the wrappers that turn the core's exceptions into HRESULTs at
// their methods. Nothing thrown by a body leaves a wrapper in the family it maps.
//
// Threads: any method, AddRef and Release may run on several RPC threads at once; the count is
// atomic and the wrappers keep no state, so nothing here takes a lock.

#include <atomic>
#include <functional>
#include <string>

#include "kiv/LocationText.h"
#include "platform/com.h"

namespace kiv {

// I: the one interface the object implements; IID: the address of its interface id.
template <class I, const IID* InterfaceId>
class UnknownBase : public I {
  public:
    UnknownBase() = default;
    UnknownBase(const UnknownBase&) = delete;
    UnknownBase& operator=(const UnknownBase&) = delete;

    // Answers IID_IUnknown and InterfaceId only.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        if (riid != IID_IUnknown && riid != *InterfaceId) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1); }
    ULONG Release() override {
        const LONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

  protected:
    virtual ~UnknownBase() = default;

  private:
    std::atomic<LONG> m_refs{1};
};

namespace com {

// The body's HRESULT, or the mapped code of what it threw: a CameraStatusException's status,
// E_POINTER for nullptr_exception, E_INVALIDARG for another invalid_argument, 0x80000037 for
// bad_weak_ptr, E_FAIL for any other std::exception, and the carried failure code of the safe-array
// wrapper's CAtlException. Each mapped exception writes one ERROR record of its text.
HRESULT SafeExecuteEx(std::function<HRESULT()> body);
// S_OK, or the mapped code as above.
HRESULT SafeExecuteEx2(std::function<void()> body);
// As SafeExecuteEx2; its records carry SafeExecuteEx's signature.
HRESULT SafeExecute(std::function<void()> body);

}  // namespace com

// 0x80000037: what a method answers when the core object it refers to has gone.
inline constexpr HRESULT E_OBJECT_EXPIRED = MakeHResult(0x80000037u);

}  // namespace kiv

// Inside a body: throws kiv::nullptr_exception with the location text when `pointer` is null.
#define KIV_CHECK_BODY_POINTER(pointer)                                             \
    do {                                                                            \
        if (!(pointer))                                                             \
            throw ::kiv::nullptr_exception(                                         \
                ::kiv::LocationText(__PRETTY_FUNCTION__, __FILE__, __LINE__)); \
    } while (0)
