// A client process of the end-to-end stream tests and the frame benchmark, over the platform client,
// the capture device client and the frame reader; it reads every byte of every frame in place.
//
//   client_service_stream_client [--map-per-frame]
//
// With --map-per-frame the pool is mapped and unmapped for every frame. It answers one line per
// command read from stdin:
//   start [W H FPS FORMAT [PRIORITY]]  opens camera 0 and streams its first depth profile, or the
//                 colour profile of that mode, as a client of that priority (1 by default): "ok" or
//                 "error <text>"
//   window S      frames, this process's CPU time, its page faults, the time its reads took, the
//                 service's calls into this process (buffer callbacks and messages) and this
//                 process's calls on the service's buffers over the next S seconds:
//                 "<frames> <cpu µs> <faults> <read µs> <callbacks> <buffer calls>"
//   frames N      waits (at most 30 s) for N more frames: "ok <longest gap in ms since start>" or
//                 "short <frames>"; the frames' numbers must rise
//   hang          "ok"; the next frame's delivery writes "locked" holding the buffer, and never ends
//   clients       the service's live clients of the depth stream: "<n>" or "error <text>"
//   count         the service's camera count (a platform call, reconnecting once): "<n>" or "error <text>"
//   stop          shuts the stream down: "ok" or "error <text>"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/service/ActiveStreamClient.h"
#include "client/service/FrameReader.h"
#include "client/service/PlatformClient.h"
#include "hxtest/FrameRead.h"
#include "platform/com.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t count = 0;        // guarded by mutex
    double longestGap = 0;     // ms; guarded by mutex
    Clock::time_point last{};  // guarded by mutex
    bool hang = false;         // guarded by mutex
    uint64_t checksum = 0;     // keeps the reads; guarded by mutex
    double readMicros = 0;     // time in the reads; guarded by mutex
};

int64_t CpuMicroseconds(long* faults = nullptr) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    if (faults) *faults = usage.ru_minflt + usage.ru_majflt;
    return (int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool mapPerFrame = argc > 1 && std::strcmp(argv[1], "--map-per-frame") == 0;
    RegisterZtServiceMavoProxyStubs();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    Frames frames;
    kiv::FrameReader reader(
        [&](const kiv::FrameView& frame) {
            const auto before = Clock::now();
            const uint64_t sum = hxtest::ReadEveryByte(frame.data, frame.size);
            const double read = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
            std::unique_lock lock(frames.mutex);
            frames.checksum += sum;
            frames.readMicros += read;
            if (frames.hang) {
                Say("locked");
                for (;;) ::pause();
            }
            const auto now = Clock::now();
            if (frames.last != Clock::time_point{})
                frames.longestGap = std::max(
                    frames.longestGap, std::chrono::duration<double, std::milli>(now - frames.last).count());
            frames.last = now;
            ++frames.count;
            frames.arrived.notify_all();
        },
        [](_Zt3dBufferFlag) {}, !mapPerFrame);
    // The service's calls into this process, counted as they arrive; the buffer is handed on as it
    // came, so the reader's kept buffers see the same proxy.
    std::atomic<uint64_t> callbacks{0};
    const auto handler = std::make_shared<kiv::StreamClientHandler>(
        [&](_Zt3dBufferFlag flag) {
            callbacks.fetch_add(1, std::memory_order_relaxed);
            reader.OnServiceMessage(flag);
        },
        [&](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
            callbacks.fetch_add(1, std::memory_order_relaxed);
            reader.OnBufferAvailable(buffer, metadata);
        });
    std::unique_ptr<kiv::com::PlatformClient> platform;
    std::shared_ptr<kiv::CaptureDeviceBase> device;
    std::shared_ptr<kiv::ActiveStreamClientBase> stream;
    std::string verb;
    while (std::cin >> verb) {
        try {
            if (!platform) platform = std::make_unique<kiv::com::PlatformClient>(CLSID_Zt3dCameraM710);
            if (verb == "start") {
                device = platform->GetCaptureDevice(0, 0);
                const auto profiles = device->Profiles(false, kiv::ClientPriorityType(1), kiv::ClientType(1));
                std::string mode;
                std::getline(std::cin, mode);
                uint32_t width = 0, height = 0, fps = 0, format = 0, priority = 1;
                const bool colour =
                    std::sscanf(mode.c_str(), "%u %u %u %x %u", &width, &height, &fps, &format, &priority) >= 4;
                const auto depth =
                    std::find_if(profiles.begin(), profiles.end(), [&](const kiv::ProfileInfo& p) {
                        if (!colour) return p.streamType == uint32_t(KZTCapture::STREAM_TYPE_DEPTH);
                        return p.streamType == uint32_t(KZTCapture::STREAM_TYPE_COLOR) && p.width == width &&
                               p.height == height && p.fps == fps && uint32_t(p.format) == format;
                    });
                if (depth == profiles.end()) throw std::runtime_error("no such profile");
                kiv::StreamStartParameters request;
                request.clientType = kiv::ClientType(1);
                request.priority = kiv::ClientPriorityType(int(priority));
                request.handler = handler;
                request.clientId = uint64_t(::getpid());
                request.profileSet = kiv::ProfileSet::Of({*depth}, false);
                {
                    std::lock_guard lock(frames.mutex);
                    frames.last = {};
                    frames.longestGap = 0;
                }
                stream = device->AddClient(request);
                Say("ok");
            } else if (verb == "frames") {
                uint64_t wanted = 0;
                std::cin >> wanted;
                std::unique_lock lock(frames.mutex);
                const uint64_t until = frames.count + wanted;
                if (frames.arrived.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return frames.count >= until; }))
                    Say("ok " + std::to_string(int(frames.longestGap)));
                else
                    Say("short " + std::to_string(frames.count + wanted - until));
            } else if (verb == "window") {
                double seconds = 0;
                std::cin >> seconds;
                uint64_t before;
                double readBefore;
                {
                    std::lock_guard lock(frames.mutex);
                    before = frames.count;
                    readBefore = frames.readMicros;
                }
                long faults = 0, faultsAfter = 0;
                const uint64_t callbacksBefore = callbacks.load(), callsBefore = reader.BufferCalls();
                const int64_t cpu = CpuMicroseconds(&faults);
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                const int64_t used = CpuMicroseconds(&faultsAfter) - cpu;
                const uint64_t called = callbacks.load() - callbacksBefore, calls = reader.BufferCalls() - callsBefore;
                std::lock_guard lock(frames.mutex);
                Say(std::to_string(frames.count - before) + " " + std::to_string(used) + " " +
                    std::to_string(faultsAfter - faults) + " " +
                    std::to_string(int64_t(frames.readMicros - readBefore)) + " " + std::to_string(called) + " " +
                    std::to_string(calls));
            } else if (verb == "hang") {
                std::lock_guard lock(frames.mutex);
                frames.hang = true;
                Say("ok");
            } else if (verb == "clients") {
                const auto info = device->QueryDeviceStreamingInfo();
                int clients = 0;
                for (int i = 0; i < std::min(info.numOfStreams, 8); ++i)
                    if (info.streams[i].streamType == uint32_t(KZTCapture::STREAM_TYPE_DEPTH))
                        clients = info.streams[i].numOfClients;
                Say(std::to_string(clients));
            } else if (verb == "count") {
                Say(std::to_string(platform->DeviceCount(0)));
            } else if (verb == "stop") {
                if (stream) stream->Shutdown();
                stream.reset();
                reader.EndStream();
                Say("ok");
            } else {
                Say("error unknown command");
            }
        } catch (const std::exception& e) {
            Say(std::string("error ") + e.what());
        }
    }
    stream.reset();
    device.reset();
    platform.reset();
    CoUninitialize();
    return 0;
}
