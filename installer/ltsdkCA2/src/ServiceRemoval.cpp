// Removing the camera service: delete it, wait a bounded time for a stop already under way, and ask
// for a reboot when it is still registered afterwards. Every wait goes through the platform clock.

#include <algorithm>
#include <chrono>
#include <string>

#include "Action.h"
#include "ltsdkCA2/ltsdkCA2.h"
#include "platform/clock.h"
#include "platform/service.h"
#include "platform/wcautil.h"

namespace ltsdk {
namespace {

using std::chrono::milliseconds;

// Measured from the start of the wait and tested only after a poll, so the real time can exceed it
// by about one sleep of at most three seconds.
constexpr milliseconds kStopLimit{30000};
// Gives the service manager a moment to drop the entry before CheckServiceDeleted looks for it.
constexpr milliseconds kBeforeCheck{2000};

// Logs its own failure and returns null; on success the caller owns the handle and has to close
// it.
SC_HANDLE OpenManager() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        WcaLogError(HRESULT(Win32Result(GetLastError())), "OpenSCManager() failed.");
        return nullptr;
    }
    WcaLog(LOGMSG_STANDARD, "OpenSCManager success...");
    return manager;
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                &needed) != FALSE;
}

// True means that the service is stopped or no longer exists. It never asks the service to stop;
// it only waits for a stop already in progress.
bool WaitForServiceStop(const std::u16string& name) {
    SC_HANDLE manager = OpenManager();
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_DELETE_ACCESS | SERVICE_QUERY_STATUS);
    WcaLog(LOGMSG_STANDARD, "opening service...");
    if (!service) {
        // Saved before CloseServiceHandle, which may overwrite the last error.
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            WcaLog(LOGMSG_STANDARD, "Service not found.");
            return true;
        }
        WcaLogError(HRESULT(Win32Result(error)), "OpenService('%ls') failed. Something went wrong.", name.c_str());
        return false;
    }
    // Every return after this point must call it. An open handle keeps a service that is marked
    // for deletion registered.
    auto close = [&] {
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    };
    std::shared_ptr<platform::Clock> clock = platform::clock();
    const platform::Clock::TimePoint start = clock->now();
    SERVICE_STATUS_PROCESS status{};
    if (!Query(service, status)) {
        WcaLog(LOGMSG_STANDARD, "QueryServiceStatusEx failed (%d). Unknown status of service\n", int(GetLastError()));
        close();
        return false;
    }
    WcaLog(LOGMSG_STANDARD, "Service status is: (%d)", int(status.dwCurrentState));
    // No stop is under way, so waiting would gain nothing.
    if (status.dwCurrentState == SERVICE_RUNNING) {
        WcaLog(LOGMSG_STANDARD, "Service is running");
        close();
        return false;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        WcaLog(LOGMSG_STANDARD, "Service is already stopped.");
        close();
        return true;
    }
    // Any other state, such as a paused or starting service, skips the loop and gives false. As
    // for the sleep, a hint of 20000 ms gives 2000 ms, 5000 is raised to 1000 and 60000 is cut to
    // 3000.
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        WcaLog(LOGMSG_STANDARD, "Service is in state STOP_PENDING...");
        // A tenth of the service's hint, kept between one and three seconds.
        clock->sleepFor(milliseconds(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 3000)));
        if (!Query(service, status)) {
            WcaLog(LOGMSG_STANDARD, "QueryServiceStatusEx failed (%d). Unknown status of service", int(GetLastError()));
            break;
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            WcaLog(LOGMSG_STANDARD, "Service stopped successfully.");
            close();
            return true;
        }
        // Tested after the check for SERVICE_STOPPED, so a stop seen by the last poll still counts
        // even when the limit has passed.
        if (clock->now() - start > kStopLimit) {
            WcaLog(LOGMSG_STANDARD, "Waiting for service stop timeout.");
            break;
        }
    }
    close();
    return false;
}

// Tries to open the service again: only ERROR_SERVICE_DOES_NOT_EXIST proves that it is gone. Every
// other outcome, including a service manager that cannot be opened, gives false and so leads to a
// reboot request.
bool CheckServiceDeleted(const std::u16string& name) {
    platform::clock()->sleepFor(kBeforeCheck);
    SC_HANDLE manager = OpenManager();
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_DELETE_ACCESS);
    WcaLog(LOGMSG_STANDARD, "opening service...");
    if (service) {
        WcaLog(LOGMSG_STANDARD, "OpenService success... This means that service is not deleted.");
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return false;
    }
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
        WcaLog(LOGMSG_STANDARD, "Service not found: it was deleted successfully.");
        return true;
    }
    WcaLogError(HRESULT(Win32Result(error)), "OpenService('%ls') failed. Something went wrong, reboot is required",
                name.c_str());
    return false;
}

}  // namespace
}  // namespace ltsdk

using namespace ltsdk;

// Opens and deletes the service, waits for a pending stop, then checks whether the name is still
// registered. A reboot is requested when the deletion fails or the service outlasts the check.
UINT DelServiceCA(MSIHANDLE install) {
    return RunAction(install, "DelServiceCA", []() -> UINT {
        std::u16string name;
        if (UINT er = ReadCustomActionData(name)) return er;
        WcaLog(LOGMSG_STANDARD, "Starting Custom Action DelServiceCA...");
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) {
            UINT er = Win32Result(GetLastError());
            WcaLogError(HRESULT(er), "OpenSCManager() failed.");
            return er;
        }
        WcaLog(LOGMSG_STANDARD, "OpenSCManager success...");
        SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_DELETE_ACCESS);
        if (!service) {
            DWORD error = GetLastError();
            CloseServiceHandle(manager);
            // Nothing is left to delete, so this counts as success although the line is logged as
            // an error.
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
                WcaLogError(HRESULT(Win32Result(error)), "Service '%ls' not found", name.c_str());
                return 0;
            }
            WcaLogError(HRESULT(Win32Result(error)), "OpenService('%ls') failed", name.c_str());
            return Win32Result(error);
        }
        WcaLog(LOGMSG_STANDARD, "OpenService success...");
        // This only marks the service for deletion. The entry disappears once the service has
        // stopped and all open handles to it are closed.
        if (!DeleteService(service)) {
            DWORD error = GetLastError();
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
            WcaLogError(HRESULT(Win32Result(error)), "DeleteService() failed.");
            if (error == ERROR_SERVICE_MARKED_FOR_DELETE)
                WcaLog(LOGMSG_STANDARD, "Service already marked for deletion. Reboot is required...");
            else
                WcaLogError(HRESULT(Win32Result(error)), "DeleteService() failed. Something went wrong, reboot is required.");
            // A failed deletion both asks for a reboot and returns the error.
            SetRebootRequired();
            return Win32Result(error);
        }
        // Closed before the wait, since this handle alone would keep the service registered and
        // make CheckServiceDeleted report false.
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        WcaLog(LOGMSG_STANDARD, "DeleteService success...");
        WcaLog(LOGMSG_STANDARD, "Checking for reboot required...");
        // The result is deliberately not used: the call is there for the time it allows, and the
        // check below decides about the reboot.
        WaitForServiceStop(name);
        if (CheckServiceDeleted(name)) {
            WcaLog(LOGMSG_STANDARD, "Service is deleted. Reboot is not required.");
        } else {
            WcaLog(LOGMSG_STANDARD, "Service is not deleted. Reboot is required. Scheduling reboot...");
            // Needing a reboot is not a failure, so the action still returns 0.
            SetRebootRequired();
        }
        WcaLog(LOGMSG_STANDARD, "DelServiceCA success...");
        return 0;
    });
}
