// A client process of the stream tests. It connects to the service objects offered on the socket
// <fd>, streams one profile and reads every frame in place, as a client module does: Lock, GetContext,
// the pool's section opened by name for reading (another user gets it from the service's section
// source), the image at base + bufId x ctxSize + dataOffset + 2112 + the plane's offset, UnLock.
// Each image is checked against <expected> (the picture the simulated camera films), all but the
// frame number the camera embeds in its last 64 bytes, and the numbers must rise; so are the block's
// header words 0 and 1, and neither a writable handle nor a writable view may be had.
//
//   service_comstream_client <fd> <expected> [--other-user]
//
// With --other-user a client started as root becomes user 65534 first; without it, it opens the
// sections by name as the service's own user (as root, without the capabilities that ignore file
// modes). It answers one line per
// command read from stdin (every hr in hex):
//   start <w> <h> <fps> <format> <id>  AddClient with the enumerator's profile of that mode: "<hr>"
//   await <n>                 waits (at most 60 s) for n frames: "<frames> <bad>"
//   answer <hr>               what OnBufferAvailable answers from now on: "ok"
//   hang                      "ok"; the next frame callback writes "locked" once it holds the buffer
//                             locked, then never returns
//   sections                  "<opening for write refused 1|0> <sections served by the source>"
//   stop                      Shutdown and release of the stream: "<hr> <hr>"
//   subscribe                 SubscribeClientStreamingUpdate: "<hr> <notifications when it returned>"
//   updates <n>               waits (at most 60 s) for n notifications: "<count> <clients of the
//                             first stream in the last one>"
// A bad frame's reason goes to standard error.

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/CoreTypes.h"
#include "platform/comobject.h"
#include "platform/comremote.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "simcam/VideoModes.h"

namespace remote = platform::com::remote;

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::mutex g_output;

// Root ignores file modes; a client of the service's own user must meet them as any other does.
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

void Say(const std::string& line) {
    std::lock_guard lock(g_output);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The first plane's description in the frame's metadata.
bool FirstPlane(const _ZtSampleMetaData& metadata, kiv::ImageInfo* plane) {
    const VARIANT& planes = metadata.planes;
    if (planes.vt != (VT_ARRAY | VT_VARIANT) || !planes.parray || planes.parray->rgsabound[0].cElements == 0)
        return false;
    const VARIANT& first = static_cast<const VARIANT*>(planes.parray->pvData)[0];
    if (first.vt != (VT_ARRAY | VT_UI1) || !first.parray ||
        first.parray->rgsabound[0].cElements != sizeof *plane)
        return false;
    std::memcpy(plane, first.parray->pvData, sizeof *plane);
    return true;
}

class FrameReader final : public platform::com::Object<IZt3dBufferCb> {
  public:
    FrameReader(std::vector<uint8_t> expected, IHxSectionSource* source)
        : m_expected(std::move(expected)), m_source(source) {}

    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) override {
        const char* bad = Read(buffer, metadata);
        std::lock_guard lock(m_mutex);
        ++m_frames;
        if (bad) {
            ++m_bad;
            std::fprintf(stderr, "client: frame %zu: %s\n", m_frames, bad);
        }
        m_cv.notify_all();
        return answer.load();
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }

    std::string Await(size_t n) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_frames >= n; });
        return std::to_string(m_frames) + " " + std::to_string(m_bad);
    }
    // Sections this client met, asked of the service's source again: a section the source gave this
    // connection is refused a second time.
    std::string Sections() {
        std::set<std::string> names;
        {
            std::lock_guard lock(m_mutex);
            names = m_sections;
        }
        int served = 0;
        for (const std::string& name : names) {
            std::string posix;
            if (!platform::SectionPosixName(platform::toUtf16(name), &posix)) continue;
            BSTR text = SysAllocString(platform::toUtf16(posix).c_str());
            int fd = -1;
            served += m_source->OpenSection(text, &fd) == E_ACCESSDENIED;
            if (fd >= 0) ::close(fd);
            SysFreeString(text);
        }
        std::lock_guard lock(m_mutex);
        return std::to_string(m_writeRefused && !m_sections.empty() ? 1 : 0) + " " + std::to_string(served);
    }

    std::atomic<HRESULT> answer{S_OK};
    std::atomic<bool> hang{false};

  private:
    // Null when the frame is as expected, else why not.
    const char* Read(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
        if (!buffer || !metadata) return "no buffer or metadata";
        if (FAILED(buffer->Lock())) return "Lock failed";
        int32_t bufId = -1, ctxId = -1;
        BSTR name = nullptr;
        uint32_t ctxSize = 0, ctxCount = 0;
        const HRESULT context = buffer->GetContext(&bufId, &ctxId, &name, &ctxSize, &ctxCount);
        if (hang.exchange(false)) {
            Say("locked");
            for (;;) ::pause();
        }
        const char* bad = SUCCEEDED(context) ? Check(name, bufId, ctxId, ctxSize, ctxCount, *metadata)
                                             : "GetContext failed";
        SysFreeString(name);
        if (FAILED(buffer->UnLock()) && !bad) bad = "UnLock failed";
        return bad;
    }

    const char* Check(BSTR name, int32_t bufId, int32_t ctxId, uint32_t ctxSize, uint32_t ctxCount,
                      const _ZtSampleMetaData& metadata) {
        if (bufId != metadata.bufId || ctxId != metadata.ctxId) return "context differs from the metadata";
        if (bufId < 0 || static_cast<uint32_t>(bufId) >= ctxCount) return "block index outside the pool";
        const std::u16string section(name ? name : u"");
        {
            std::lock_guard lock(m_mutex);
            if (m_sections.insert(platform::toUtf8(section)).second) {
                // Clients read only: a writable handle must be refused.
                HANDLE writable = OpenFileMappingW(FILE_MAP_WRITE, FALSE, section.c_str());
                if (writable || GetLastError() != ERROR_ACCESS_DENIED) m_writeRefused = false;
                if (writable) CloseHandle(writable);
            }
        }
        kiv::ImageInfo plane{};
        if (!FirstPlane(metadata, &plane)) return "no plane in the metadata";
        const uint64_t bytes = uint64_t{plane.pitch} * plane.height;
        const uint64_t start =
            uint64_t{kBlockHeader} + static_cast<uint32_t>(metadata.dataOffset) + plane.offset;
        if (bytes != m_expected.size()) return "image size differs from the picture";
        if (start + bytes > ctxSize) return "image runs past its block";
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, section.c_str());
        if (!mapping) return "the section did not open for reading";
        if (void* writable = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) {
            UnmapViewOfFile(writable);
            CloseHandle(mapping);
            return "a read handle mapped a writable view";
        }
        const auto* base = static_cast<const uint8_t*>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SIZE_T{ctxSize} * ctxCount));
        const char* bad = nullptr;
        if (!base) {
            bad = "no view of the section";
        } else {
            const uint8_t* block = base + uint64_t{ctxSize} * static_cast<uint32_t>(bufId);
            const uint8_t* image = block + start;
            uint32_t words[2];
            std::memcpy(words, block, sizeof words);
            if (words[0] != 0 || words[1] != 1) bad = "header words are not 0 and 1";
            const size_t tail = m_expected.size() - 64;  // the frame number's 32 bits live here
            if (!bad && std::memcmp(image, m_expected.data(), tail) != 0)
                bad = "image bytes differ from the picture";
            for (size_t i = 0; i < 64 && !bad; ++i)
                if ((image[tail + i] ^ m_expected[tail + i]) & (i % 2 == 0 ? 0xFE : 0xFF))
                    bad = "image tail differs from the picture";
            const uint32_t number = simcam::embeddedFrameNumber(image + tail);
            if (!bad && m_lastNumber && number <= *m_lastNumber) bad = "frame numbers out of order";
            m_lastNumber = number;
            UnmapViewOfFile(base);
        }
        CloseHandle(mapping);
        return bad;
    }

    static constexpr uint32_t kBlockHeader = 2112;
    const std::vector<uint8_t> m_expected;
    IHxSectionSource* const m_source;
    std::optional<uint32_t> m_lastNumber;  // the delivery thread only: one frame at a time per client

    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_frames = 0;               // guarded by m_mutex
    size_t m_bad = 0;                  // guarded by m_mutex
    std::set<std::string> m_sections;  // guarded by m_mutex
    bool m_writeRefused = true;        // guarded by m_mutex
};

class StatusReader final : public platform::com::Object<IZt3dClientsStreamingStatusCb> {
  public:
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) override {
        std::lock_guard lock(m_mutex);
        m_last = info;
        ++m_count;
        m_cv.notify_all();
        return S_OK;
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::string Await(size_t n, uint32_t streamType) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= n; });
        int32_t clients = -1;
        for (int32_t i = 0; i < m_last.numOfStreams && i < 4; ++i)
            if (static_cast<uint32_t>(m_last.streams[i].kztStreamType) == streamType)
                clients = m_last.streams[i].numOfClients;
        return std::to_string(m_count) + " " + std::to_string(clients);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_count = 0;               // guarded by m_mutex
    _ZtDeviceStreamingInfo m_last{};  // guarded by m_mutex
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <fd> <expected> [--other-user]\n", argv[0]);
        return 2;
    }
    const bool otherUser = argc > 3 && std::strcmp(argv[3], "--other-user") == 0;
    if (otherUser && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 5;
    } else if (::geteuid() == 0 && !DropFileModeOverrides()) {
        return 5;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::vector<uint8_t> expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (expected.size() < 64) return 6;
    RegisterZtServiceMavoProxyStubs();
    std::shared_ptr<remote::Connection> connection;
    if (FAILED(remote::Runtime::Process().Attach(std::atoi(argv[1]), remote::Role::Client, nullptr,
                                                 &connection)))
        return 3;
    IZt3dCamera* camera = nullptr;
    IHxSectionSource* source = nullptr;
    if (FAILED(connection->GetPeerObject(IID_IZt3dCamera, reinterpret_cast<void**>(&camera)))) return 4;
    if (FAILED(connection->GetPeerObject(IID_IHxSectionSource, reinterpret_cast<void**>(&source)))) return 4;
    remote::UseSectionSource(source);
    auto* reader = new FrameReader(std::move(expected), source);  // kept until the process ends
    auto* status = new StatusReader;                              // kept until the process ends
    IZt3dClientStreamingUpdatesSubscription* subscription = nullptr;
    uint32_t streamType = 0;
    IZt3dDevice* device = nullptr;
    IZt3dActiveStream* stream = nullptr;
    std::string verb;
    while (std::cin >> verb) {
        if (verb == "start") {
            uint32_t width = 0, height = 0, fps = 0;
            int format = 0;
            uint64_t clientId = 0;
            std::cin >> width >> height >> fps >> format >> clientId;
            HRESULT hr = device ? S_OK : camera->GetDevice(0, 0, &device);
            IZt3dDataEnum* profiles = nullptr;
            if (SUCCEEDED(hr)) hr = device->GetDataEnum(0, 1, 1, &profiles);
            _ZtProfileInfo chosen{};
            while (SUCCEEDED(hr) && (hr = profiles->GetNext(&chosen)) == S_OK &&
                   (chosen.width != width || chosen.height != height || chosen.fps != fps ||
                    chosen.format != format)) {
            }
            if (profiles) profiles->Release();
            streamType = chosen.streamType;
            if (hr == S_OK) {
                VARIANT element;
                VariantInit(&element);
                element.vt = VT_ARRAY | VT_UI1;
                element.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof chosen);
                std::memcpy(element.parray->pvData, &chosen, sizeof chosen);
                VARIANT set;
                VariantInit(&set);
                set.vt = VT_ARRAY | VT_VARIANT;
                set.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
                static_cast<VARIANT*>(set.parray->pvData)[0] = element;
                hr = device->AddClient(clientId, 0, 0, set, reader, 1, 1, &stream);
                VariantClear(&set);
            }
            char line[16];
            std::snprintf(line, sizeof line, "%08x", Hex(hr));
            Say(line);
        } else if (verb == "await") {
            size_t n = 0;
            std::cin >> n;
            Say(reader->Await(n));
        } else if (verb == "answer") {
            std::string hr;
            std::cin >> hr;
            reader->answer = static_cast<HRESULT>(std::strtoul(hr.c_str(), nullptr, 16));
            Say("ok");
        } else if (verb == "hang") {
            reader->hang = true;
            Say("ok");
        } else if (verb == "sections") {
            Say(reader->Sections());
        } else if (verb == "subscribe") {
            HRESULT hr = device ? S_OK : camera->GetDevice(0, 0, &device);
            if (SUCCEEDED(hr)) hr = device->SubscribeClientStreamingUpdate(status, &subscription);
            char line[32];
            std::snprintf(line, sizeof line, "%08x %zu", Hex(hr), status->Count());
            Say(line);
        } else if (verb == "updates") {
            size_t n = 0;
            std::cin >> n;
            Say(status->Await(n, streamType));
        } else if (verb == "stop") {
            const HRESULT a = stream ? stream->Shutdown() : E_POINTER;
            const HRESULT b = stream ? (stream->Release(), S_OK) : E_POINTER;
            stream = nullptr;
            char line[32];
            std::snprintf(line, sizeof line, "%08x %08x", Hex(a), Hex(b));
            Say(line);
        }
    }
    return 0;
}
