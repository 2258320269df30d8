/*
 * Watches one Windows service and passes its stopped and running notifications to a callback. The
 * constructor opens the service and starts a watcher thread, which registers for one notification,
 * sleeps in an alertable wait, stores the triggered bits and queues a thread pool item that calls
 * the callback. A counter under m_reportsMutex tracks queued and running reports. The destructor
 * relies on the order of its steps: stop and join the watcher, wait for the counter to reach zero,
 * then close the handles.
 */
#include "sourceprovider/ServiceStatusNotifier.h"

#include <system_error>

#include "platform/synch.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace {

constexpr int32_t kInfo = 20000, kError = 40000;
constexpr char kFile[] = "ServiceStatusNotifier";

}  // namespace

// A failed handle step logs, closes what was opened before it and returns, leaving an idle object
// with no thread. Failure to start the thread throws instead.
ServiceStatusNotifier::ServiceStatusNotifier(const std::string& serviceName, Callback callback)
    : m_callback(std::move(callback)) {
    kiv::ScopeLog trace("ServiceStatusNotifier::ServiceStatusNotifier");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) {
        TQSDK_LOG(kError, kFile, "Failed creating service control handler, errorcode : %d", static_cast<int>(GetLastError()));
        return;
    }
    m_service = OpenServiceA(manager, serviceName.c_str(), SERVICE_QUERY_STATUS);
    // Saved before CloseServiceHandle, which may overwrite the thread's last error. The service
    // handle stays usable after the manager handle is closed.
    const DWORD openError = GetLastError();
    CloseServiceHandle(manager);
    if (!m_service) {
        TQSDK_LOG(kError, kFile, "Failed open kiv service control handler, errorcode : %d", static_cast<int>(openError));
        return;
    }
    m_wakeUpEvent = CreateEventExA(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
    if (!m_wakeUpEvent) {
        TQSDK_LOG(kError, kFile, "Failed creating the wake-up event, errorcode : %d", static_cast<int>(GetLastError()));
        CloseServiceHandle(std::exchange(m_service, nullptr));
        return;
    }
    m_notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    m_notify.pfnNotifyCallback = &ServiceStatusNotifier::NotifyCallback;
    m_notify.pContext = this;
    try {
        m_thread = std::thread(&ServiceStatusNotifier::WatchThread, this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handles must
        // be closed here.
        CloseHandle(std::exchange(m_wakeUpEvent, nullptr));
        CloseServiceHandle(std::exchange(m_service, nullptr));
        throw;
    }
}

ServiceStatusNotifier::~ServiceStatusNotifier() {
    kiv::ScopeLog trace("ServiceStatusNotifier::~ServiceStatusNotifier");
    // The flag is cleared before the event is set, so a watcher woken by the event sees it and
    // leaves. If the watcher is not waiting yet, the event stays signaled until it does.
    m_running.store(false);
    if (m_wakeUpEvent) SetEvent(m_wakeUpEvent);
    if (m_thread.joinable()) m_thread.join();
    {
        // A report still queued or running reads this object and calls the callback.
        std::unique_lock lock(m_reportsMutex);
        m_reportsDone.wait(lock, [&] { return m_reportsInFlight == 0; });
    }
    if (m_wakeUpEvent) CloseHandle(m_wakeUpEvent);
    if (m_service) CloseServiceHandle(m_service);
}

// Delivered on the watcher thread inside its alertable wait, which it ends; nothing else to do.
void ServiceStatusNotifier::NotifyCallback(void*) {}

void ServiceStatusNotifier::WatchThread() {
    while (m_running.load()) {
        // A registration delivers one notification, so each pass of the loop registers again.
        const DWORD status =
            NotifyServiceStatusChangeA(m_service, SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING, &m_notify);
        if (status != ERROR_SUCCESS) {
            TQSDK_LOG(kError, kFile, "Failed to register Service status notifications, system error code : %d",
                      static_cast<int>(status));
            return;
        }
        WaitForSingleObjectEx(m_wakeUpEvent, INFINITE, TRUE);
        if (!m_running.load()) return;
        m_triggered.store(m_notify.dwNotificationTriggered);
        if (m_firstWake) {
            m_firstWake = false;
            continue;
        }
        {
            // Counted before the item is queued; otherwise the destructor could see zero while a
            // report is on its way.
            std::lock_guard lock(m_reportsMutex);
            ++m_reportsInFlight;
        }
        HRESULT hr = E_FAIL;
        try {
            ATL::CComPtr<ABI::Windows::System::Threading::IWorkItemHandler> handler;
            hr = platform::winrt::MakeWorkItemHandler(
                [this](ABI::Windows::Foundation::IAsyncAction*) -> HRESULT {
                    ReportWorkItem();
                    return S_OK;
                },
                &handler);
            if (SUCCEEDED(hr)) {
                auto pool = TavrixCam::GetFactory<ABI::Windows::System::Threading::IThreadPoolStatics>(
                    u"Windows.System.Threading.ThreadPool");
                ATL::CComPtr<ABI::Windows::Foundation::IAsyncAction> action;  // released at once
                hr = pool->RunAsync(handler, &action);
            }
        } catch (...) {
            hr = platform::winrt::CurrentExceptionHResult();
        }
        if (FAILED(hr)) {
            TQSDK_LOG(kError, kFile, "Failed to start the status report, hr : 0x%08X", static_cast<unsigned>(hr));
            std::lock_guard lock(m_reportsMutex);
            // No report will run to lower the count, so it is taken back here; otherwise the
            // destructor would wait forever.
            --m_reportsInFlight;
            m_reportsDone.notify_all();
        }
    }
}

void ServiceStatusNotifier::ReportWorkItem() {
    // Lowers the count on every way out, including an exception from the callback. Notifying under
    // the lock keeps the destructor from finishing while the condition variable is still in use.
    struct Done {
        ServiceStatusNotifier* self;
        ~Done() {
            std::lock_guard lock(self->m_reportsMutex);
            --self->m_reportsInFlight;
            self->m_reportsDone.notify_all();
        }
    } done{this};
    TQSDK_LOG(kInfo, kFile, "KIV status changed thread started");
    m_callback(m_triggered.load());
    TQSDK_LOG(kInfo, kFile, "KIV status changed thread finished");
}
