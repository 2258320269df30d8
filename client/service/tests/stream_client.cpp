// A client process of the end-to-end stream tests, over the platform client, the capture device
// client and the frame reader. It answers one line per command read from stdin:
//   start         opens camera 0 and streams its first depth profile: "ok" or "error <text>"
//   frames N      waits (at most 30 s) for N more frames: "ok <longest gap in ms since start>" or
//                 "short <frames>"; the frames' numbers must rise
//   hang          "ok"; the next frame's delivery writes "locked" holding the buffer, and never ends
//   clients       the service's live clients of the depth stream: "<n>" or "error <text>"
//   count         the service's camera count (a platform call, reconnecting once): "<n>" or "error <text>"
//   stop          shuts the stream down: "ok" or "error <text>"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "client/service/ActiveStreamClient.h"
#include "client/service/FrameReader.h"
#include "client/service/PlatformClient.h"
#include "platform/com.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    uint64_t count = 0;       // guarded by mutex
    double longestGap = 0;    // ms; guarded by mutex
    Clock::time_point last{};  // guarded by mutex
    bool hang = false;        // guarded by mutex
};

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    Frames frames;
    kiv::FrameReader reader(
        [&](const kiv::FrameView&) {
            std::unique_lock lock(frames.mutex);
            if (frames.hang) {
                Say("locked");
                for (;;) ::pause();
            }
            const auto now = Clock::now();
            if (frames.last != Clock::time_point{})
                frames.longestGap =
                    std::max(frames.longestGap, std::chrono::duration<double, std::milli>(now - frames.last).count());
            frames.last = now;
            ++frames.count;
            frames.arrived.notify_all();
        },
        [](_Zt3dBufferFlag) {});
    const auto handler = reader.Handler();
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
                const auto depth = std::find_if(profiles.begin(), profiles.end(), [](const kiv::ProfileInfo& p) {
                    return p.streamType == uint32_t(KZTCapture::STREAM_TYPE_DEPTH);
                });
                if (depth == profiles.end()) throw std::runtime_error("no depth profile");
                kiv::StreamStartParameters request;
                request.clientType = kiv::ClientType(1);
                request.priority = kiv::ClientPriorityType(1);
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
                if (frames.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return frames.count >= until; }))
                    Say("ok " + std::to_string(int(frames.longestGap)));
                else
                    Say("short " + std::to_string(frames.count + wanted - until));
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
