// A helper process for the service removal tests.
//   service_helper hold NAME   opens the service and keeps the handle until its standard input ends,
//                              then exits without closing it; prints "open" once it holds it.
// Started as the service HxDelTest (HX_SERVICE_NAME set), it reports running and stops on the stop
// control; with HX_TEST_STOP_HINT it reports stop pending with that wait hint instead, and with
// HX_TEST_RELEASE naming a FIFO it reports stopped once a byte arrives there.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/service.h"
#include "platform/strings.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopped = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;

void Report(DWORD state, DWORD controls, DWORD hint) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, 0, hint};
    SetServiceStatus(g_handle, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        std::lock_guard lock(g_mutex);
        g_stopped = true;
        g_stop.notify_all();
    }
    return NO_ERROR;
}

void ServiceMain(DWORD, LPWSTR*) {
    g_handle = RegisterServiceCtrlHandlerExW(u"HxDelTest", Handler, nullptr);
    if (!g_handle) return;
    if (const char* hint = std::getenv("HX_TEST_STOP_HINT")) Report(SERVICE_STOP_PENDING, 0, DWORD(std::atoi(hint)));
    else Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
    if (const char* release = std::getenv("HX_TEST_RELEASE")) {
        const int fd = ::open(release, O_RDONLY | O_CLOEXEC);
        char byte;
        if (fd >= 0 && ::read(fd, &byte, 1) == 1) Report(SERVICE_STOPPED, 0, 0);
        if (fd >= 0) ::close(fd);
        return;
    }
    std::unique_lock lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopped; });
    Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, platform::toUtf16(argv[2]).c_str(), SERVICE_QUERY_STATUS) : nullptr;
        if (!service) return 1;
        std::puts("open");
        std::fflush(stdout);
        char buffer[64];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    char16_t name[] = u"HxDelTest";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : int(GetLastError() & 0xFF);
}
