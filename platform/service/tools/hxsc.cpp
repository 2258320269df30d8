// The service control tool:
//   hxsc start|stop|status|suspend|resume|display NAME [on|off|dimmed]
// start and stop wait (at most 30 s) until the service is running or stopped. suspend, resume and
// display go to the service and to every other process of this user that registered power
// callbacks. Prints the state or the answers; exits 0 on success (for a power event: someone took
// it), 1 on a failure, 2 on bad usage.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/service_sim.h"
#include "platform/strings.h"

namespace {

using namespace platform::service;

constexpr auto kWait = std::chrono::seconds(30);

int Usage() {
    std::fprintf(stderr, "usage: hxsc start|stop|status|suspend|resume|display NAME [on|off|dimmed]\n");
    return 2;
}

// What the service manager's answers mean to the one who typed the command.
const char* Reason(DWORD error) {
    switch (error) {
        case ERROR_SERVICE_NOT_ACTIVE: return "the service has not been started";
        case ERROR_SERVICE_DOES_NOT_EXIST: return "no such service is installed";
        case ERROR_SERVICE_ALREADY_RUNNING: return "the service is already running";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot take that control now";
        case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service program ended or did not connect in time";
        case ERROR_SERVICE_MARKED_FOR_DELETE: return "the service is marked for deletion";
        case ERROR_PATH_NOT_FOUND: return "the service's program is not an executable file";
        case ERROR_ACCESS_DENIED: return "access is denied";
        case ERROR_INVALID_NAME: return "that is not a service name";
        default: return nullptr;
    }
}

// The number stays in the message for scripts and searches; the reason comes beside it, the
// system's own text for an error the tool has no words of its own for.
int Failed(const char* what, const std::string& name, DWORD error) {
    std::string reason;
    if (const char* own = Reason(error)) {
        reason = own;
    } else {
        char text[512];
        if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, error, 0, text, sizeof text, nullptr))
            reason = text;
    }
    std::fprintf(stderr, "hxsc: %s %s: error %u%s\n", what, name.c_str(), static_cast<unsigned>(error),
                 reason.empty() ? "" : (" (" + reason + ")").c_str());
    return 1;
}

void PrintState(const std::string& name, const SERVICE_STATUS& status) {
    std::printf("%s: %s (exit code %u)\n", name.c_str(), StateName(status.dwCurrentState).c_str(),
                static_cast<unsigned>(status.dwWin32ExitCode));
}

// Opens the service, runs `body` with it, closes.
template <class Body>
int WithService(const std::string& name, DWORD access, Body&& body) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Failed("cannot open the service manager for", name, GetLastError());
    const std::u16string wide = platform::toUtf16(name);
    SC_HANDLE service = OpenServiceW(manager, wide.c_str(), access);
    if (!service) {
        const DWORD error = GetLastError();
        CloseServiceHandle(manager);
        return Failed("cannot open", name, error);
    }
    const int result = body(service, wide);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string command = argv[1], name = argv[2];
    const bool display = command == "display";
    if (display ? argc != 4 : argc != 3) return Usage();
    if (command == "start")
        return WithService(name, SERVICE_START | SERVICE_QUERY_STATUS, [&](SC_HANDLE service, const std::u16string& wide) {
            if (!StartServiceW(service, 0, nullptr)) return Failed("cannot start", name, GetLastError());
            const bool running = WaitServiceState(wide, SERVICE_RUNNING, kWait);
            SERVICE_STATUS status{};
            QueryServiceStatus(service, &status);
            PrintState(name, status);
            return running ? 0 : 1;
        });
    if (command == "stop")
        return WithService(name, SERVICE_STOP | SERVICE_QUERY_STATUS, [&](SC_HANDLE service, const std::u16string& wide) {
            SERVICE_STATUS status{};
            if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return Failed("cannot stop", name, GetLastError());
            const bool stopped = WaitServiceState(wide, SERVICE_STOPPED, kWait);
            QueryServiceStatus(service, &status);
            PrintState(name, status);
            return stopped ? 0 : 1;
        });
    if (command == "status")
        return WithService(name, SERVICE_QUERY_STATUS, [&](SC_HANDLE service, const std::u16string&) {
            SERVICE_STATUS status{};
            if (!QueryServiceStatus(service, &status)) return Failed("cannot query", name, GetLastError());
            PrintState(name, status);
            return 0;
        });
    std::string line;
    if (command == "suspend" || command == "resume") {
        line = command;
    } else if (display) {
        const std::string value = argv[3];
        if (value != "on" && value != "off" && value != "dimmed") return Usage();
        line = "display " + value;
    } else {
        return Usage();
    }
    std::string reply;
    const DWORD error = SendServiceControl(platform::toUtf16(name), line, &reply);
    // Every other process of this user that asked for power events hears it too.
    const size_t others = BroadcastPowerControl(line);
    if (others) std::printf("%zu other process%s: ok\n", others, others == 1 ? "" : "es");
    if (error != ERROR_SUCCESS) {
        Failed(("cannot send \"" + line + "\" to").c_str(), name, error);
        return others ? 0 : 1;
    }
    std::printf("%s: %s\n", name.c_str(), reply.c_str());
    return 0;
}
