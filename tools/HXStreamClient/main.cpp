// Streams from the camera service as a client module does: the first camera, its depth and colour
// streams in one start, every frame read in place from the service's pool. Once a second it prints
// each stream's frames, its camera frame numbers, its frame rate and its latency (camera time stamp
// to read), then a summary, and shuts down.
//
//   HXStreamClient [--streams depth,colour] [--profile STREAM=WxH@FPS]... [--duration SECONDS]
//
// Without a profile, depth takes its first one and colour the first at depth's frame rate. Told that
// its streams' data changed (service message 2), it says so and starts again with what the service
// offers then.
//
// Exit status 0 when every stream delivered frames to the end; 1, saying why, when one delivered
// none, when one stopped (no frame for more than a second after its first), when the service
// refused the start or reported the device lost, or when the connection to the service ended; 2
// for bad options.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/service/ActiveStreamClient.h"
#include "client/service/FrameReader.h"
#include "client/service/PlatformClient.h"
#include "platform/com.h"
#include "platform/comserver.h"
#include "platform/registry.h"
#include "platform/service_sim.h"
#include "service/common/Win32Exception.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "simcam/VideoModes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kUnixTo1601 = 116444736000000000;  // 100 ns units

struct Mode {
    uint32_t width = 0, height = 0, fps = 0;  // 0: chosen by default
};

struct Options {
    uint32_t streams = KZTCapture::STREAM_TYPE_DEPTH | KZTCapture::STREAM_TYPE_COLOR;
    std::map<uint32_t, Mode> modes;
    double seconds = 3;
};

uint32_t StreamOf(const std::string& name) {
    if (name == "depth") return KZTCapture::STREAM_TYPE_DEPTH;
    if (name == "colour" || name == "color") return KZTCapture::STREAM_TYPE_COLOR;
    return 0;
}

const char* StreamName(uint32_t type) { return type == KZTCapture::STREAM_TYPE_DEPTH ? "depth" : "colour"; }

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--streams") {
            o->streams = 0;
            size_t at = 0;
            while (at <= value.size()) {
                const size_t comma = std::min(value.find(',', at), value.size());
                const uint32_t type = StreamOf(value.substr(at, comma - at));
                if (!type) return false;
                o->streams |= type;
                at = comma + 1;
            }
        } else if (arg == "--profile") {
            const size_t equals = value.find('=');
            const uint32_t type = StreamOf(value.substr(0, equals));
            Mode m;
            char tail = 0;
            if (!type || equals == std::string::npos ||
                std::sscanf(value.c_str() + equals + 1, "%ux%u@%u%c", &m.width, &m.height, &m.fps, &tail) !=
                    3 ||
                !m.width || !m.height || !m.fps)
                return false;
            o->modes[type] = m;
        } else if (arg == "--duration") {
            char* end = nullptr;
            o->seconds = std::strtod(value.c_str(), &end);
            if (*end || !(o->seconds > 0 && o->seconds <= 3600)) return false;
        } else {
            return false;
        }
    }
    return o->streams != 0;
}

// One stream's figures, under Stats::mutex.
struct StreamStats {
    uint64_t frames = 0, frames0 = 0;  // all, and at the last report
    uint32_t firstNumber = 0, lastNumber = 0, intervalFirst = 0;
    bool numbered = false, rising = true;
    double latencySum = 0;  // ms, over frames with a time stamp on the calendar clock
    uint64_t latencies = 0;
    double latencySum0 = 0;
    uint64_t latencies0 = 0;
    Clock::time_point lastFrame{};
    double longestGap = 0;  // ms between two frames
};

struct Stats {
    std::mutex mutex;
    std::map<uint32_t, StreamStats> streams;
    uint64_t bytesRead = 0;
    uint64_t checksum = 0;  // keeps the reads
};

int64_t Now1601() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kUnixTo1601;
}

// Reads every byte of the frame in place, as an application that uses it would.
uint64_t Touch(const unsigned char* data, uint64_t size) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < size; i += 64) sum += data[i];
    return sum;
}

void OnFrame(Stats& stats, const kiv::FrameView& frame) {
    const auto now = Clock::now();
    const int64_t wall = Now1601();
    const uint64_t touched = Touch(frame.data, frame.size);
    // The simulated camera numbers its colour images in their last 64 bytes; a depth image of the
    // same grab takes that number.
    std::optional<uint32_t> number;
    for (const kiv::ImageInfo& p : frame.planes) {
        const uint64_t bytes = uint64_t{p.pitch} * p.height;
        if (p.streamType == KZTCapture::STREAM_TYPE_COLOR && bytes >= 64)
            number = simcam::embeddedFrameNumber(frame.data + p.offset + bytes - 64);
    }
    std::lock_guard lock(stats.mutex);
    stats.bytesRead += frame.size;
    stats.checksum += touched;
    for (const kiv::ImageInfo& p : frame.planes) {
        if (!(p.streamType & frame.streams)) continue;
        StreamStats& s = stats.streams[p.streamType];
        ++s.frames;
        if (number) {
            if (s.numbered && *number <= s.lastNumber) s.rising = false;
            if (!s.numbered) s.firstNumber = *number;
            if (s.frames == s.frames0 + 1) s.intervalFirst = *number;
            s.numbered = true;
            s.lastNumber = *number;
        }
        const double latency = double(wall - p.timeStamp) / 1e4;
        if (latency >= 0 && latency < 60000) {
            s.latencySum += latency;
            ++s.latencies;
        }
        if (s.lastFrame != Clock::time_point{})
            s.longestGap =
                std::max(s.longestGap, std::chrono::duration<double, std::milli>(now - s.lastFrame).count());
        s.lastFrame = now;
    }
}

void Report(Stats& stats, double seconds, bool final) {
    std::lock_guard lock(stats.mutex);
    for (auto& [type, s] : stats.streams) {
        const uint64_t frames = final ? s.frames : s.frames - s.frames0;
        const double latency = final ? (s.latencies ? s.latencySum / s.latencies : -1)
                                     : (s.latencies > s.latencies0 ? (s.latencySum - s.latencySum0) /
                                                                         double(s.latencies - s.latencies0)
                                                                   : -1);
        char numbers[64] = "";
        if (s.numbered)
            std::snprintf(numbers, sizeof numbers, " #%u..#%u", final ? s.firstNumber : s.intervalFirst,
                          s.lastNumber);
        char lat[32] = "-";
        if (latency >= 0) std::snprintf(lat, sizeof lat, "%.1f ms", latency);
        std::printf("[client %d] %s%-6s %4" PRIu64 " frames%s  %5.1f fps  latency %s", int(::getpid()),
                    final ? "total " : "", StreamName(type), frames, numbers, frames / seconds, lat);
        if (final)
            std::printf("  longest gap %.0f ms%s", s.longestGap, s.rising ? "" : "  NUMBERS NOT RISING");
        std::printf("\n");
        s.frames0 = s.frames;
        s.latencySum0 = s.latencySum;
        s.latencies0 = s.latencies;
    }
    std::fflush(stdout);
}

// The profile of `type` in `mode`, or null; an empty mode takes the first at `fps` (any when 0), else
// the first. Colour prefers the camera's own YUY2 images, which carry the frame numbers.
const kiv::ProfileInfo* Choose(const std::vector<kiv::ProfileInfo>& profiles, uint32_t type, const Mode& mode,
                               uint32_t fps) {
    constexpr KZTImage::PixelFormat kYuy2 = 0x10000;
    for (const bool native : {true, false}) {
        const kiv::ProfileInfo* first = nullptr;
        for (const kiv::ProfileInfo& p : profiles) {
            if (p.streamType != type ||
                (native && type == KZTCapture::STREAM_TYPE_COLOR && p.format != kYuy2))
                continue;
            if (mode.width) {
                if (p.width == mode.width && p.height == mode.height && p.fps == mode.fps) return &p;
            } else {
                if (!fps || p.fps == fps) return &p;
                if (!first) first = &p;
            }
        }
        if (first) return first;
    }
    return nullptr;
}

// The service's messages, handed from its callback to the main loop.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    bool dataChanged = false;
    bool deviceLost = false;
};

// What a refused start means, as the service words it.
std::string RefusalText(HRESULT hr, kiv::CaptureDeviceBase& device) {
    switch (static_cast<int32_t>(hr)) {
        case -3: return "Invalid Stream Profile Set";
        case -2: return "Invalid client priority";
        case -201: return "Start Capture failed";
        case -203: {
            // The service says busy both for its client limit and for a stream another client holds.
            int sdkClients = 0;
            try {
                const auto info = device.QueryDeviceStreamingInfo();
                for (int32_t i = 0; i < std::min<int32_t>(info.numOfStreams, 8); ++i)
                    sdkClients = std::max(sdkClients, int(info.streams[i].numSDKClient));
            } catch (const std::exception&) {
            }
            if (sdkClients >= 5) return "Cannot add more than 5 SDK clients.";
            return "The stream is held by another client of higher priority, or of equal priority and not adaptive.";
        }
        default: break;
    }
    if (hr == E_ACCESSDENIED) return "The client id is held by another process.";
    return quorin::win32::Win32Exception(static_cast<DWORD>(hr)).what();
}

// The profiles for the requested streams from what the service offers now; empty, with the reason
// printed, when one is not offered.
std::vector<kiv::ProfileInfo> ChooseProfiles(const Options& options, const std::vector<kiv::ProfileInfo>& profiles) {
    std::vector<kiv::ProfileInfo> chosen;
    for (uint32_t type : {KZTCapture::STREAM_TYPE_DEPTH, KZTCapture::STREAM_TYPE_COLOR}) {
        if (!(options.streams & type)) continue;
        const auto asked = options.modes.find(type);
        const Mode mode = asked == options.modes.end() ? Mode{} : asked->second;
        const kiv::ProfileInfo* p = Choose(profiles, type, mode, chosen.empty() ? 0 : chosen.front().fps);
        if (!p) {
            std::fprintf(stderr, "HXStreamClient: no %s profile %ux%u@%u; the camera offers:\n",
                         StreamName(type), mode.width, mode.height, mode.fps);
            for (const kiv::ProfileInfo& q : profiles)
                if (q.streamType == type)
                    std::fprintf(stderr, "  %ux%u@%u (format 0x%x)\n", q.width, q.height, q.fps,
                                 unsigned(q.format));
            return {};
        }
        chosen.push_back(*p);
        std::printf("[client %d] %s %ux%u@%u\n", int(::getpid()), StreamName(type), p->width, p->height,
                    p->fps);
    }
    return chosen;
}

int Run(const Options& options) {
    kiv::com::PlatformClient platform(CLSID_Zt3dCameraM710);
    if (platform.DeviceCount(0) < 1) {
        std::fprintf(stderr, "HXStreamClient: the service has no camera\n");
        return 1;
    }
    const auto device = platform.GetCaptureDevice(0, 0);
    const auto clientType = static_cast<kiv::ClientType>(1);
    const auto priority = static_cast<kiv::ClientPriorityType>(1);
    const int pid = int(::getpid());

    Stats stats;
    Events events;
    kiv::FrameReader reader([&](const kiv::FrameView& frame) { OnFrame(stats, frame); },
                            [&](_Zt3dBufferFlag flag) {
                                std::printf("[client %d] service message %d\n", pid, int(flag));
                                std::fflush(stdout);
                                std::lock_guard lock(events.mutex);
                                if (flag == ZT_3D_BUFFER_FLAG_DATAINFOCHANGED) events.dataChanged = true;
                                if (flag == ZT_3D_BUFFER_FLAG_DEVICE_LOST) events.deviceLost = true;
                                events.changed.notify_all();
                            });
    // A frame group shared with other clients carries their streams too: only this one's count.
    reader.SetActiveStreams(options.streams);
    const auto handler = reader.Handler();
    std::vector<kiv::ProfileInfo> chosen;
    std::shared_ptr<kiv::ActiveStreamClientBase> stream;
    // Chooses from what the service offers now and starts; false, saying why, when it cannot.
    auto start = [&]() {
        chosen = ChooseProfiles(options, device->Profiles(false, priority, clientType));
        if (chosen.empty()) return false;
        kiv::StreamStartParameters request;
        request.clientType = clientType;
        request.priority = priority;
        request.handler = handler;
        request.clientId = uint64_t(::getpid());
        request.profileSet = kiv::ProfileSet::Of(chosen, false);
        try {
            stream = device->AddClient(request);
        } catch (const quorin::win32::Win32Exception& e) {
            const auto hr = static_cast<HRESULT>(e.Code());
            std::fprintf(stderr, "HXStreamClient: the service refused the start: %s (status %d)\n",
                         RefusalText(hr, *device).c_str(), int(hr));
            return false;
        }
        return true;
    };
    auto stop = [&] {
        if (!stream) return;
        stream->Shutdown();
        stream.reset();
        reader.EndStream();
    };
    if (!start()) return 1;

    using namespace std::chrono_literals;
    const auto began = Clock::now();
    const auto end = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    auto last = began;
    auto since = began;  // the current stream's start
    int status = -1;     // -1 while running
    while (status < 0 && Clock::now() < end) {
        const auto wake = std::min({last + 1s, end, Clock::now() + 100ms});
        bool dataChanged = false, deviceLost = false;
        {
            std::unique_lock lock(events.mutex);
            events.changed.wait_until(lock, wake, [&] { return events.dataChanged || events.deviceLost; });
            dataChanged = std::exchange(events.dataChanged, false);
            deviceLost = std::exchange(events.deviceLost, false);
        }
        const auto now = Clock::now();
        if (deviceLost) {
            std::fprintf(stderr, "HXStreamClient: the service reported the camera lost\n");
            status = 1;
            break;
        }
        if (dataChanged) {
            std::printf("[client %d] the service changed the streams' data; starting again\n", pid);
            std::fflush(stdout);
            stop();
            if (!start()) {
                status = 1;
                break;
            }
            since = Clock::now();
            continue;
        }
        {
            // A stream that delivered and then went quiet has stopped.
            std::lock_guard lock(stats.mutex);
            for (const kiv::ProfileInfo& p : chosen) {
                const auto found = stats.streams.find(p.streamType);
                if (found == stats.streams.end() || found->second.lastFrame < since) continue;
                const auto quiet = now - found->second.lastFrame;
                if (quiet > 1s) {
                    std::fprintf(stderr, "HXStreamClient: the %s stream stopped: no frame for %.0f ms\n",
                                 StreamName(p.streamType), std::chrono::duration<double, std::milli>(quiet).count());
                    status = 1;
                }
            }
        }
        if (status >= 0) break;
        if (now >= last + 1s || now >= end) {
            try {
                device->QueryDeviceStreamingInfo();  // a call that fails once the connection is gone
            } catch (const std::exception& e) {
                std::fprintf(stderr, "HXStreamClient: the connection to the service ended: %s\n", e.what());
                status = 1;
                break;
            }
            Report(stats, std::chrono::duration<double>(now - last).count(), false);
            last = now;
        }
    }
    try {
        stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "HXStreamClient: %s\n", e.what());
        if (status < 0) status = 1;
    }
    Report(stats, std::chrono::duration<double>(Clock::now() - began).count(), true);
    if (status >= 0) return status;
    std::lock_guard lock(stats.mutex);
    for (const kiv::ProfileInfo& p : chosen) {
        const auto found = stats.streams.find(p.streamType);
        if (found == stats.streams.end() || found->second.frames == 0) {
            std::fprintf(stderr, "HXStreamClient: the %s stream delivered no frame\n", StreamName(p.streamType));
            return 1;
        }
        if (!found->second.rising) {
            std::fprintf(stderr, "HXStreamClient: the %s stream's frame numbers did not rise\n",
                         StreamName(p.streamType));
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: HXStreamClient [--streams depth,colour] [--profile depth|colour=WxH@FPS]... "
                     "[--duration SECONDS]\n");
        return 2;
    }
    RegisterZtServiceMavoProxyStubs();
    platform::com::SetServiceStarter(platform::service::StartServiceForActivation);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int status = 1;
    try {
        status = Run(options);
    } catch (const quorin::win32::Win32Exception& e) {
        std::fprintf(stderr, "HXStreamClient: %s\n", e.what());
        if (e.Code() == static_cast<DWORD>(REGDB_E_CLASSNOTREG)) {
            // The service is found only through the registry it was installed into.
            const std::string registry = platform::RegistryStorePath();
            std::fprintf(stderr,
                         "HXStreamClient: no camera service is registered in the registry it read, %s; name the "
                         "registry the service was installed into with HX_REGISTRY_PATH, and its runtime folder "
                         "with HX_RUNTIME_DIR\n",
                         registry.empty() ? "(none: no HX_REGISTRY_PATH and no home folder)" : registry.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "HXStreamClient: %s\n", e.what());
    }
    CoUninitialize();
    return status;
}
