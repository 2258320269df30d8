// A service for the tests of the service-control stand-in. Its handler appends one line per control,
// "<control> <event type> <first data byte or ->", to the file HX_TEST_SERVICE_LOG. It registers for
// the console display state, reports running with stop and power events accepted, and stops on the
// stop control. With HX_TEST_SERVICE_HOLD naming a FIFO it first waits for a line on it, before it
// registers its handler; with HX_TEST_SERVICE_LINGER naming one it waits for a line there after it
// reported stopped, as a process still ending its threads. Started from a console it exits with the
// dispatcher's error.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/service.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_status = nullptr;

void Note(const std::string& line) {
    const char* path = std::getenv("HX_TEST_SERVICE_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void Report(DWORD state, DWORD controls) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

DWORD Handler(DWORD control, DWORD type, LPVOID data, LPVOID) {
    std::string line = std::to_string(control) + " " + std::to_string(type) + " ";
    if (control == SERVICE_CONTROL_POWEREVENT && type == PBT_POWERSETTINGCHANGE && data)
        line += std::to_string(static_cast<POWERBROADCAST_SETTING*>(data)->Data[0]);
    else
        line += "-";
    Note(line);
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING, 0);
        std::lock_guard lock(g_mutex);
        g_stop = true;
        g_stopped.notify_all();
    }
    return NO_ERROR;
}

// Waits for a byte on the FIFO named by the variable, if it is set.
void WaitForFifo(const char* variable) {
    const char* fifo = std::getenv(variable);
    if (!fifo) return;
    const int fd = ::open(fifo, O_RDONLY);
    char byte;
    if (fd >= 0) {
        ssize_t got = ::read(fd, &byte, 1);
        (void)got;
        ::close(fd);
    }
}

void ServiceMain(DWORD, LPWSTR*) {
    if (std::getenv("HX_TEST_SERVICE_HOLD")) Note("holding");
    WaitForFifo("HX_TEST_SERVICE_HOLD");
    g_status = RegisterServiceCtrlHandlerExW(u"HxTestService", Handler, nullptr);
    if (!g_status) return;
    HPOWERNOTIFY power = RegisterPowerSettingNotification(g_status, &GUID_CONSOLE_DISPLAY_STATE,
                                                          DEVICE_NOTIFY_SERVICE_HANDLE);
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT);
    Note("running");
    {
        std::unique_lock lock(g_mutex);
        g_stopped.wait(lock, [] { return g_stop; });
    }
    UnregisterPowerSettingNotification(power);
    Report(SERVICE_STOPPED, 0);
    WaitForFifo("HX_TEST_SERVICE_LINGER");
}

}  // namespace

int main() {
    char16_t name[] = u"HxTestService";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError() & 0xFF);
    return 0;
}
