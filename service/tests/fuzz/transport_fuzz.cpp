// libFuzzer entry for the COM transport as a local server reads one connection. The input is one
// client's whole side of a connection to the service's class, served by this process: the greeting,
// the framing, the Cap'n Proto messages and the values of every argument kind of the service
// contract's methods, decoded by the real stubs in front of the contract's recording objects. After
// each connection the server's descriptors 0 to 2 must be what they were, and the server must end
// the connection once the client has stopped sending.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/comobject.h"
#include "platform/guid.h"
#include "proxystub_objects.h"

namespace {

// Makes the recording objects the service's class object would make, one per creation.
class RecordingFactory final : public platform::com::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* object = new RecordingObject(1);
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

std::string StandardFds() {
    std::string all;
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        all += std::to_string(fd) + "=" +
               (::readlink(link.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : "closed") + " ";
    }
    return all;
}

struct Server {
    std::string dir;
    sockaddr_un address{};
    std::string standardFds;

    Server() {
        std::string pattern = (std::filesystem::temp_directory_path() / "hx_transport_fuzz_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        ::setenv("HX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        // Connections go one after another; a connection still being taken down must not refuse the next.
        ::setenv("HX_COM_MAX_CONNECTIONS", "65536", 1);
        ::setenv("HX_COM_MAX_CONNECTIONS_PER_USER", "65536", 1);
        RegisterZtServiceMavoProxyStubs();
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) std::abort();
        RecordingObject quiet(0);
        quiet.SetLogging(0);  // the log would grow with every call for the whole run
        DWORD cookie = 0;
        auto* factory = new RecordingFactory;
        if (FAILED(CoRegisterClassObject(CLSID_Zt3dCameraM710, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                         &cookie)))
            std::abort();
        factory->Release();
        const std::string socket = dir + "/run/com/" + platform::guidToString(CLSID_Zt3dCameraM710) + ".sock";
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        standardFds = StandardFds();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(std::getenv("HX_RUNTIME_DIR")).parent_path(), ignored);
        });
    }
};

Server& TheServer() {
    static Server* server = new Server;  // kept: the run time's threads use it to the end
    return *server;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "transport fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& server = TheServer();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server.address), sizeof server.address) != 0)
        Fail("cannot connect to the server");
    // Sends everything while reading what the server says, then waits for the server to end.
    size_t sent = 0;
    bool open = true;  // the server has not ended the connection
    bool shut = false;
    char buffer[65536];
    while (open) {
        if (sent == size && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd polled{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&polled, 1, 10000);
        if (ready == 0) Fail("the server kept a connection whose client had stopped sending");
        if (ready < 0) continue;
        if (polled.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
        }
        if (open && !shut && (polled.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the server stopped reading
        }
    }
    ::close(fd);
    if (StandardFds() != server.standardFds) Fail(("descriptors 0-2 changed: " + StandardFds()).c_str());
    return 0;
}
