// The scripted service as a local server, for the tests between processes. Started by activation
// with "-Embedding"; serves the scripted class object until the test kills it. HX_TEST_SERVER_LOG:
// a file the program appends "<pid> started" and "<pid> created <n>" (each class object) to.
// QueryProperty(666) ends the process in the middle of the call.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ScriptedService.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

void Note(const std::string& line) {
    const char* path = std::getenv("HX_TEST_SERVER_LOG");
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = std::to_string(::getpid()) + " " + line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto script = std::make_shared<clienttest::CameraScript>();
    script->count = 1;
    script->device->dieOnProperty666 = true;
    script->info = script->device->info;
    script->onCreate = [](int n) { Note("created " + std::to_string(n)); };
    IClassFactory* factory = clienttest::NewScriptedFactory(script);
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(clienttest::CLSID_ScriptedService, factory, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 4;
    Note("started");
    for (;;) ::pause();
}
