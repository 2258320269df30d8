// The server program of the local-server tests.
//   platform_com_local_server -Embedding   started by activation: serves until released, then ends
//   platform_com_local_server -Explicit    started by a test: registers suspended and then follows
//                                          the commands "resume", "revoke" and "exit" on its input,
//                                          answering each on its output
// HX_TEST_SERVER_MODE: "exit" ends at once, "hang" waits without registering until killed.
// HX_TEST_SERVER_PIDS: a file the program adds its pid to. HX_TEST_SERVER_LOG: where stderr goes.
// HX_TEST_SERVER_LINGER_MS: how long the last release is waited out (default 1000).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "local_probe.h"

namespace {

void Note(const char* variable) {
    const char* path = std::getenv(variable);
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = std::to_string(::getpid()) + "\n";
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

void Answer(const char* word, HRESULT hr) {
    std::printf("%s 0x%08X\n", word, static_cast<unsigned>(hr));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("HX_TEST_SERVER_LOG"); log && *log) {
        const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::dup2(fd, 2);
    }
    Note("HX_TEST_SERVER_PIDS");
    const char* mode = std::getenv("HX_TEST_SERVER_MODE");
    if (mode && std::strcmp(mode, "exit") == 0) return 3;
    if (mode && std::strcmp(mode, "hang") == 0)
        for (;;) ::pause();
    const bool explicitStart = argc > 1 && std::strcmp(argv[1], "-Explicit") == 0;
    RegisterLocalProbe();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IClassFactory* factory = NewLocalProbeFactory();
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    factory->Release();
    if (explicitStart) {
        Answer("registered", hr);
        char line[64];
        while (std::fgets(line, sizeof line, stdin)) {
            if (std::strncmp(line, "resume", 6) == 0) Answer("resumed", CoResumeClassObjects());
            if (std::strncmp(line, "revoke", 6) == 0) Answer("revoked", CoRevokeClassObject(cookie));
            if (std::strncmp(line, "exit", 4) == 0) break;
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (FAILED(hr)) return 4;
    if (FAILED(CoResumeClassObjects())) return 5;
    const char* linger = std::getenv("HX_TEST_SERVER_LINGER_MS");
    platform::com::WaitServerReleased(std::chrono::milliseconds(linger ? std::atoi(linger) : 1000));
    CoRevokeClassObject(cookie);
    std::fflush(nullptr);
    std::_Exit(0);  // the run time's threads are still about
}
