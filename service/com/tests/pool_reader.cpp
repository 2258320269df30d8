// Reads one block of a pool that another process made, the way a client does: opens the section by
// name, maps it for reading and checks the image at base + bufId x ctxSize + dataOffset + 2112.
//
//   service_com_pool_reader [--via <fd>] <name> <bufId> <ctxSize> <ctxCount> <dataOffset> <seed> <length>
//
// With --via the reader first becomes user 65534 (it must start as root), so that it may not open
// the name itself, and gets the section from the server connected over the socket <fd>.
//
// The image bytes are expected to be (seed + 31 x i) mod 256. Exit 0 when everything holds; 10 and
// up name the check that failed. Run as root, the reader first gives up the capabilities that let
// root ignore file modes, so that it meets the section as an unprivileged client does.

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/comremote.h"
#include "platform/errors.h"
#include "platform/shm.h"
#include "platform/strings.h"

namespace {

bool DropFileModeOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    for (auto& d : data) {
        d.effective &= ~drop;
        d.permitted &= ~drop;
        d.inheritable &= ~drop;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

int Fail(int code, const char* what) {
    std::fprintf(stderr, "pool reader: %s (last error %u)\n", what, GetLastError());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    int via = -1;
    if (argc > 2 && std::strcmp(argv[1], "--via") == 0) {
        via = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s <name> <bufId> <ctxSize> <ctxCount> <dataOffset> <seed> <length>\n", argv[0]);
        return 2;
    }
    const std::u16string name = platform::toUtf16(argv[1]);
    const uint64_t bufId = std::strtoull(argv[2], nullptr, 10);
    const uint64_t ctxSize = std::strtoull(argv[3], nullptr, 10);
    const uint64_t ctxCount = std::strtoull(argv[4], nullptr, 10);
    const uint64_t dataOffset = std::strtoull(argv[5], nullptr, 10);
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
    const uint64_t length = std::strtoull(argv[7], nullptr, 10);
    namespace remote = platform::com::remote;
    std::shared_ptr<remote::Connection> connection;
    IHxSectionSource* source = nullptr;
    if (via >= 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return Fail(4, "cannot become user 65534");
        if (FAILED(remote::Runtime::Process().Attach(via, remote::Role::Client, nullptr, &connection)))
            return Fail(5, "cannot attach the connection");
        if (FAILED(connection->GetPeerObject(IID_IHxSectionSource, reinterpret_cast<void**>(&source))))
            return Fail(6, "the server offers no section source");
        remote::UseSectionSource(source);
    } else if (::geteuid() == 0 && !DropFileModeOverrides()) {
        return Fail(3, "cannot give up the root capabilities");
    }

    for (DWORD access : {DWORD{FILE_MAP_WRITE}, DWORD{FILE_MAP_ALL_ACCESS}}) {
        HANDLE writable = OpenFileMappingW(access, FALSE, name.c_str());
        if (writable) return Fail(10, "the section opened for writing");
        if (GetLastError() != ERROR_ACCESS_DENIED) return Fail(11, "opening for writing failed otherwise");
    }
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (!mapping) return Fail(12, "the section did not open for reading");
    if (MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) return Fail(13, "a read handle mapped a write view");
    const auto* base = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, ctxSize * ctxCount));
    if (!base) return Fail(14, "no view");
    const uint8_t* block = base + bufId * ctxSize;
    uint32_t words[2];
    std::memcpy(words, block, sizeof(words));
    if (words[0] != 0 || words[1] != 1) return Fail(15, "header words are not 0 and 1");
    const uint8_t* image = block + dataOffset + 2112;
    for (uint64_t i = 0; i < length; ++i)
        if (image[i] != static_cast<uint8_t>(seed + 31 * i)) return Fail(16, "image bytes differ");
    std::printf("token %u\n", [&] {
        uint32_t token;
        std::memcpy(&token, block + 2096, sizeof(token));
        return token;
    }());
    UnmapViewOfFile(base);
    CloseHandle(mapping);
    if (source) {
        // A second open uses the descriptor kept; asking the server again for it is refused.
        HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
        if (!again) return Fail(17, "a second open failed");
        CloseHandle(again);
        std::string posix;
        platform::SectionPosixName(name, &posix);
        BSTR text = SysAllocString(platform::toUtf16(posix).c_str());
        int fd = -1;
        const HRESULT hr = source->OpenSection(text, &fd);
        SysFreeString(text);
        if (hr != E_ACCESSDENIED || fd != -1) return Fail(18, "the server gave the section twice");
        remote::UseSectionSource(nullptr);
        source->Release();
    }
    return 0;
}
