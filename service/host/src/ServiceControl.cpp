// ServiceMain, the control handler, device and power events, the stop and COM security.

#include <cstring>
#include <exception>

#include "ModuleLog.h"
#include "kiv/CameraSeams.h"
#include "kiv/ScopeLog.h"
#include "platform/com.h"
#include "platform/comsecurity.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "service/common/Registry.h"
#include "service/common/Win32Exception.h"
#include "service/host/ServiceModule.h"

namespace {

// Plain function for the control dispatcher; the context is the module pointer that ServiceMain
// passes at registration.
DWORD HandlerEntry(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    return static_cast<CZtServiceMavoModule*>(context)->HandlerEx(control, eventType, eventData);
}

// The exit code a failure raised in ServiceMain leaves.
DWORD FailureCode(const std::exception& e) {
    // A Win32 code of 0 is passed over in favour of E_FAIL, so a failure is not reported with the
    // exit code of a success.
    if (const auto* win32 = dynamic_cast<const quorin::win32::Win32Exception*>(&e); win32 && win32->Code())
        return win32->Code();
    return static_cast<DWORD>(E_FAIL);
}

}  // namespace

// The exit code and accepted controls travel with each status, so a caller must set both members
// before calling. The leading :: selects the system function; without it the call would name this
// member.
void CZtServiceMavoModule::SetServiceStatus(DWORD state) {
    m_state.store(state);
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, m_controlsAccepted, m_exitCode, 0, 0, 0};
    ::SetServiceStatus(m_statusHandle, &status);
}

bool CZtServiceMavoModule::ReportRunning() {
    DWORD expected = SERVICE_START_PENDING;
    // Moves on only from START_PENDING. When OnStop has already stored STOP_PENDING, the exchange
    // fails and the service is not announced as running after its stop.
    if (!m_state.compare_exchange_strong(expected, SERVICE_RUNNING)) return false;
    LogEvent(u"Service started/resumed");
    SetServiceStatus(SERVICE_RUNNING);
    return true;
}

long CZtServiceMavoModule::FailDispatch(DWORD error) {
    m_exitCode = error;
    return static_cast<long>(error);
}

// Runs the service's whole life on the service thread: COM, control handler, device notifications,
// service object, power notifications, the message loop in Run, then the teardown. The handler can
// be called from its registration on, so each later step must allow for a stop that arrives in
// between.
void CZtServiceMavoModule::ServiceMain(DWORD, LPWSTR*) {
    kiv::ScopeLog trace(moduletext::kServiceMain);
    // The level is tested before the macro does so again, so that the product version is read only
    // when it will be logged.
    if (tqsdk::ModuleLogger()->IsLevelEnabled(tqsdk::LOG_INFO)) {
        ModuleHandle module;
        const std::string version = WideToUtf8(module.ProductVersion());
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kServiceMain, "TavrixKIV %s Starting.", version.c_str());
    }
    bool handlerInstalled = false;
    try {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE also counts as success and needs its own CoUninitialize. RPC_E_CHANGED_MODE is
        // accepted only when Mscoree.dll is loaded in the process; m_comInitialized then stays
        // false, because a failed initialisation must not be balanced.
        if (SUCCEEDED(hr)) {
            m_comInitialized = true;
        } else if (!(hr == RPC_E_CHANGED_MODE && GetModuleHandleW(u"Mscoree.dll"))) {
            return;
        }
        m_delayShutdown = false;
        // Stored before the registration, because a stop may be delivered as soon as the handler
        // exists and its STOP_PENDING must not be overwritten here. It is not reported yet, as
        // there is no status handle.
        m_state.store(SERVICE_START_PENDING);
        m_statusHandle = RegisterServiceCtrlHandlerExW(m_serviceName.c_str(), HandlerEntry, this);
        if (!m_statusHandle) {
            LogEvent(u"Handler not installed");
            UndoRegistrations();
            return;
        }
        handlerInstalled = true;
        {
            // Held from before the notification is registered until the object is built. A device
            // event arriving in between waits in OnDeviceEvent and then finds m_service set
            // instead of being lost.
            std::lock_guard lock(m_eventMutex);
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            // The all-interface-classes flag below makes the system ignore this class, so events
            // for other devices arrive too and the service object has to sort them by name.
            filter.dbcc_classguid = m_camera ? m_camera->DeviceInterfaceClass() : GUID{};
            m_deviceNotify = RegisterDeviceNotificationW(m_statusHandle, &filter,
                                                         DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
            m_service.reset(CreateServiceObject());
        }
        SYSTEM_POWER_CAPABILITIES capabilities{};
        const NTSTATUS status = CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities, sizeof capabilities);
        if (status != STATUS_SUCCESS) {
            MODULE_LOG(tqsdk::LOG_ERROR, moduletext::kServiceMain, "CallNtPowerInformation failed, status %d", status);
            // Cleared so that AoAc reads as 0 and a failed query counts as no connected standby.
            capabilities = SYSTEM_POWER_CAPABILITIES{};
        }
        // A connected-standby machine reports the console display going off and on; OnPowerEvent
        // treats that as suspend and resume.
        if (capabilities.AoAc) {
            m_powerNotify = RegisterPowerSettingNotification(m_statusHandle, &GUID_CONSOLE_DISPLAY_STATE,
                                                             DEVICE_NOTIFY_SERVICE_HANDLE);
            if (!m_powerNotify)
                MODULE_LOG(tqsdk::LOG_ERROR, moduletext::kServiceMain, "RegisterPowerSettingNotification failed, status %d",
                           static_cast<int>(GetLastError()));
        }
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kServiceMain, "CONNECTED STANDBY mode is %s",
                   m_powerNotify ? "supported" : "not supported");
        // Power events are accepted only from here, once the service object exists, because
        // OnPowerEvent does not take m_eventMutex. The change reaches the system only with the
        // status report that follows.
        m_controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
        SetServiceStatus(m_state.load());
        m_exitCode = 0;
        m_exitCode = static_cast<DWORD>(Run(0));
        if (m_comInitialized) {
            CoUninitialize();
            // Cleared so that UndoRegistrations below does not uninitialise COM a second time.
            m_comInitialized = false;
        }
        // The service object is stopped here, on the service thread after the loop has ended; the
        // control handler only asks the loop to quit.
        if (m_service) m_service->OnStop();
        UndoRegistrations();  // what a stop before the registrations could not undo
        LogEvent(u"Service stopped");
        // Comes last, since the process may be ended once the system has seen STOPPED.
        SetServiceStatus(SERVICE_STOPPED);
    } catch (const std::exception& e) {
        // Reported as the failure it is, with nothing left registered.
        MODULE_LOG(tqsdk::LOG_ERROR, moduletext::kServiceMain, "%s", e.what());
        ReportEvent(Utf8ToWide(e.what()), EVENTLOG_ERROR_TYPE);
        UndoRegistrations();
        m_exitCode = FailureCode(e);
        // Without a registered handler there is no status handle to report through. The exit code
        // is set first because the status carries it.
        if (handlerInstalled) SetServiceStatus(SERVICE_STOPPED);
    }
}

// Each exchange hands the handle to one caller only, so OnStop on the handler's thread and this
// function cannot both unregister it. COM is initialised per thread, so its part belongs on the
// service thread; OnStop therefore repeats only the first two steps. Calling this twice does no
// harm, as the handles and the flag are cleared.
void CZtServiceMavoModule::UndoRegistrations() {
    if (HDEVNOTIFY device = m_deviceNotify.exchange(nullptr)) UnregisterDeviceNotification(device);
    if (HPOWERNOTIFY power = m_powerNotify.exchange(nullptr)) UnregisterPowerSettingNotification(power);
    if (m_comInitialized) {
        CoUninitialize();
        m_comInitialized = false;
    }
}

DWORD CZtServiceMavoModule::HandlerEx(DWORD control, DWORD eventType, LPVOID eventData) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            OnStop();
            return NO_ERROR;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE:
        case SERVICE_CONTROL_SHUTDOWN:
            return NO_ERROR;
        case SERVICE_CONTROL_DEVICEEVENT:
            // The result is dropped and NO_ERROR returned, so a query-remove is not refused.
            OnDeviceEvent(eventType, eventData);
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            // A failing suspend or resume must not escape into the system's dispatcher; it is
            // logged and the event counts as handled.
            try {
                return OnPowerEvent(eventType, eventData);
            } catch (const std::exception& e) {
                MODULE_LOG(tqsdk::LOG_ERROR, moduletext::kHandlerEx, "%s", e.what());
                ReportEvent(Utf8ToWide(e.what()), EVENTLOG_INFORMATION_TYPE);
                return NO_ERROR;
            }
        default:
            LogEvent(u"Bad service request");
            return NO_ERROR;
    }
}

DWORD CZtServiceMavoModule::OnDeviceEvent(DWORD eventType, LPVOID eventData) {
    kiv::ScopeLog trace(moduletext::kOnDeviceEvent);
    MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "OnDeviceEvent Type: %d", static_cast<int>(eventType));
    // Waits until ServiceMain has finished building the service object.
    std::lock_guard lock(m_eventMutex);
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(eventData);
    if (!header) return 0;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* device = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
        // The name runs to its terminator, never past the record's size.
        const size_t room = header->dbch_size > offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)
                                ? (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(char16_t)
                                : 0;
        const std::u16string path(device->dbcc_name, std::char_traits<char16_t>::length(device->dbcc_name) < room
                                                         ? std::char_traits<char16_t>::length(device->dbcc_name)
                                                         : room);
        const std::string text = platform::toUtf8(path);
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "OnDeviceEvent: %s", text.c_str());
        switch (eventType) {
            case DBT_DEVICEARRIVAL:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEARRIVAL: %s", text.c_str());
                if (m_service) m_service->OnConnect(path);
                break;
            // Only logged in this form; the handle form of the event further down is the one that
            // reaches OnBusQueryRemove.
            case DBT_DEVICEQUERYREMOVE:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEQUERYREMOVE: %s", text.c_str());
                break;
            // Both stages call OnDisconnect, so one removal can be counted twice. The
            // single-camera service copes, because its next set-up catches up with the whole
            // count.
            case DBT_DEVICEREMOVEPENDING:
            case DBT_DEVICEREMOVECOMPLETE:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEREMOVECOMPLETE: %s", text.c_str());
                if (m_service) m_service->OnDisconnect(path);
                break;
            default:
                break;
        }
    } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        const void* handle = static_cast<const DEV_BROADCAST_HANDLE*>(eventData)->dbch_handle;
        MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "OnDeviceEvent: %p", handle);
        switch (eventType) {
            case DBT_DEVICEQUERYREMOVE:
            case DBT_DEVICEREMOVEPENDING:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEQUERYREMOVE: %p", handle);
                if (m_service) m_service->OnBusQueryRemove();
                break;
            case DBT_DEVICEREMOVECOMPLETE:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEREMOVECOMPLETE: %p", handle);
                break;
            case DBT_DEVICEARRIVAL:
                MODULE_LOG(tqsdk::LOG_INFO, moduletext::kOnDeviceEvent, "DBT_DEVICEARRIVAL: %p", handle);
                break;
            default:
                break;
        }
    }
    return 0;
}

// Returns 0 for the event types handled here and 1 for the others.
DWORD CZtServiceMavoModule::OnPowerEvent(DWORD eventType, LPVOID eventData) {
    MODULE_LOG(tqsdk::LOG_DEBUG, moduletext::kOnPowerEvent, "OnPowerEvent %x", static_cast<unsigned>(eventType));
    switch (eventType) {
        case PBT_APMSUSPEND:
            if (m_service) m_service->OnSuspend();
            break;
        // The system sends this event on every resume. The separate event for a resume by the user
        // falls to the default case, so one wake-up does not resume twice.
        case PBT_APMRESUMEAUTOMATIC:
            if (m_service) m_service->OnResume();
            break;
        case PBT_POWERSETTINGCHANGE: {
            const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(eventData);
            // The first data byte is the display state: 0 off, 1 on, 2 dimmed. A missing record is
            // read as 2, which triggers neither call. The system also sends the current state
            // right after registration; a first value of 1 reaches OnResume, which the
            // single-camera service ignores without an earlier suspend.
            const unsigned data = setting ? setting->Data[0] : 2u;
            MODULE_LOG(tqsdk::LOG_DEBUG, moduletext::kOnPowerEvent, "OnPowerEvent, event type %s, data %x",
                       "PBT_POWERSETTINGCHANGE", data);
            if (data == 0 && m_service)
                m_service->OnSuspend();
            else if (data == 1 && m_service)
                m_service->OnResume();
            break;
        }
        default:
            return 1;
    }
    MODULE_LOG(tqsdk::LOG_DEBUG, moduletext::kOnPowerEvent, "OnPowerEvent DONE %x", static_cast<unsigned>(eventType));
    return 0;
}

// The order matters: STOP_PENDING is reported before the loop is told to quit. The other way
// round, the service thread could report STOPPED first and this late status would replace it.
void CZtServiceMavoModule::OnStop() {
    kiv::ScopeLog trace(moduletext::kOnStop);
    if (HDEVNOTIFY device = m_deviceNotify.exchange(nullptr)) UnregisterDeviceNotification(device);
    if (HPOWERNOTIFY power = m_powerNotify.exchange(nullptr)) UnregisterPowerSettingNotification(power);
    SetServiceStatus(SERVICE_STOP_PENDING);
    PostQuit();
}

// Sets the process-wide COM security: Everyone may call, with the administrators group as owner
// and group of the descriptor. Each failing step leaves the block with its error in hr, so the
// cleanup below runs on every path.
HRESULT CZtServiceMavoModule::InitializeSecurity() {
    PSID everyone = nullptr;
    PSID administrators = nullptr;
    PACL acl = nullptr;
    HRESULT hr = S_OK;
    SECURITY_DESCRIPTOR descriptor{};
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    // Must be called directly after the failing function, before another call can change the
    // thread's last error.
    const auto lastError = [] { return HRESULT_FROM_WIN32(GetLastError()); };
    do {
        if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
            hr = lastError();
            break;
        }
        if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
            hr = lastError();
            break;
        }
        EXPLICIT_ACCESS_W access{};
        access.grfAccessPermissions = COM_RIGHTS_EXECUTE;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
        // With TRUSTEE_IS_SID this field carries the SID pointer, not a name, hence the cast.
        access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
        if (const DWORD error = SetEntriesInAclW(1, &access, nullptr, &acl); error != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(error);
            break;
        }
        ConvertStringSidToSidW(u"S-1-5-32-544", &administrators);  // its result is not examined
        // The descriptor stores these pointers without copying what they point to, so both SIDs
        // and the list must stay allocated until CoInitializeSecurity has returned.
        if (!SetSecurityDescriptorOwner(&descriptor, administrators, FALSE) ||
            !SetSecurityDescriptorGroup(&descriptor, administrators, FALSE) ||
            !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
            hr = lastError();
            break;
        }
        // Packet privacy requires calls to be encrypted, and the identify level lets a called
        // server learn this process's identity but not act under it. The -1 leaves the choice of
        // authentication services to COM.
        hr = CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                  RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                                  EOAC_DYNAMIC_CLOAKING | EOAC_DISABLE_AAA | EOAC_NO_CUSTOM_MARSHAL, nullptr);
    } while (false);
    // Each pointer is still null if its step was not reached. The SID from
    // AllocateAndInitializeSid needs FreeSid; the converted SID and the access list are local
    // allocations.
    if (everyone) FreeSid(everyone);
    if (administrators) LocalFree(administrators);
    if (acl) LocalFree(acl);
    return hr;
}
