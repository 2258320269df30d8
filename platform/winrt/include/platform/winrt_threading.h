#pragma once
// Windows Runtime stand-in, Windows.System.Threading: "Windows.System.Threading.ThreadPool" runs
// work items on a small pool of its own. A queued item holds its handler, and so whatever the
// handler captured, until the item has run.

#include "platform/winrt.h"

namespace ABI::Windows::Foundation {

enum AsyncStatus : INT32 { AsyncStatus_Started = 0, AsyncStatus_Completed = 1, AsyncStatus_Canceled = 2, AsyncStatus_Error = 3 };

struct IAsyncAction : IInspectable {
    virtual HRESULT get_Status(AsyncStatus* status) = 0;
    // The handler's result once it has run (S_OK before).
    virtual HRESULT get_ErrorCode(HRESULT* errorCode) = 0;
};
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::IAsyncAction, IAsyncAction, 0x51B7E0C3, 0x9A44, 0x4D2B, 0xA1, 0x6E, 0x38, 0x0C, 0x5F, 0x72, 0x19, 0x01);
namespace ABI::Windows::Foundation {

}  // namespace ABI::Windows::Foundation

namespace ABI::Windows::System::Threading {

struct IWorkItemHandler : IUnknown {
    virtual HRESULT Invoke(ABI::Windows::Foundation::IAsyncAction* operation) = 0;
};
}  // namespace ABI::Windows::System::Threading
HX_WINRT_IID(ABI::Windows::System::Threading::IWorkItemHandler, IWorkItemHandler, 0x51B7E0C3, 0x9A44, 0x4D2B, 0xA1, 0x6E, 0x38, 0x0C, 0x5F, 0x72, 0x19, 0x02);
namespace ABI::Windows::System::Threading {

struct IThreadPoolStatics : IInspectable {
    virtual HRESULT RunAsync(IWorkItemHandler* handler, ABI::Windows::Foundation::IAsyncAction** operation) = 0;
};
}  // namespace ABI::Windows::System::Threading
HX_WINRT_IID(ABI::Windows::System::Threading::IThreadPoolStatics, IThreadPoolStatics, 0x51B7E0C3, 0x9A44, 0x4D2B, 0xA1, 0x6E, 0x38, 0x0C, 0x5F, 0x72, 0x19, 0x03);
namespace ABI::Windows::System::Threading {

}  // namespace ABI::Windows::System::Threading

namespace platform::winrt {

// A work-item handler that runs f(IAsyncAction*) -> HRESULT; what leaves f becomes its HRESULT.
template <class F>
class WorkItemHandler final : public com::Object<ABI::Windows::System::Threading::IWorkItemHandler> {
public:
    explicit WorkItemHandler(F f) : f_(std::move(f)) {}
    HRESULT Invoke(ABI::Windows::Foundation::IAsyncAction* operation) override {
        try {
            return f_(operation);
        } catch (...) {
            return CurrentExceptionHResult();
        }
    }

private:
    F f_;
};
template <class F>
HRESULT MakeWorkItemHandler(F f, ABI::Windows::System::Threading::IWorkItemHandler** handler) {
    if (!handler) return E_POINTER;
    *handler = nullptr;
    try {
        *handler = new WorkItemHandler<F>(std::move(f));
    } catch (...) {
        return CurrentExceptionHResult();
    }
    return S_OK;
}

// Blocks until no work item is queued or running. For tests, which must not end while items run.
void WaitThreadPoolIdle();

}  // namespace platform::winrt
