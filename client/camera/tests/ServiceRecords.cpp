/*
 * Fetches reference answers from the service through one client shared by the whole process,
 * created on first use. Device records and the projection are returned as received, profiles are
 * regrouped by the camera adapter, and streaming counts are awaited through a subscription.
 */
#include "ServiceRecords.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "client/service/PlatformClient.h"
#include "hx7/Camera.h"
#include "kiv/CaptureDeviceBase.h"
#include "service/ZtServiceMavoProxyStub.h"

namespace camtest {

namespace {

// Kept to the end of the process: the interface table it registers in goes with the process.
kiv::com::PlatformClient& Client() {
    // Initialised before the client, whose initialiser reads it. The proxy stubs are registered
    // before the client is created.
    static const CLSID classId = hx7::Camera().ClassId();
    static kiv::com::PlatformClient* const client = [] {
        RegisterZtServiceMavoProxyStubs();
        return new kiv::com::PlatformClient(classId);
    }();
    return *client;
}

}  // namespace

_DeviceBaseInfo ServiceDeviceRecord(int index, int32_t clientType) {
    return Client().DeviceBaseInfo(index, 0, static_cast<kiv::ClientType>(clientType));
}

kiv::camera::ProfileTable AdapterTable(int32_t clientType) {
    const auto device = Client().GetCaptureDevice(0, 0);
    const std::vector<kiv::ProfileInfo> profiles = device->Profiles(
        false, static_cast<kiv::ClientPriorityType>(1), static_cast<kiv::ClientType>(clientType));
    // Only profiles with exactly one of the five stream bits are grouped; a mask such as 3 is
    // dropped.
    std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>> groups;
    for (const kiv::ProfileInfo& p : profiles)
        if (p.streamType == 1 || p.streamType == 2 || p.streamType == 4 || p.streamType == 8 ||
            p.streamType == 16)
            groups[static_cast<KZTCapture::StreamType>(p.streamType)].push_back(p);
    kiv::camera::ProfileTable table;
    for (const auto& [mask, combinations] : hx7::Camera().GetStreamProfileSets(groups))
        for (const auto& combination : combinations) {
            kiv::camera::Combination c;
            for (const kiv::ProfileInfo& p : combination)
                c.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                             static_cast<int32_t>(p.clientType)});
            table[mask].push_back(c);
        }
    return table;
}

namespace {

// Bounded by the array as well as by the reported count: a record claiming 12 streams is read only
// up to 8.
int ClientsOf(const kiv::ClientsNotification::DeviceStreamingInfo& info, uint32_t streamType) {
    for (int i = 0; i < info.numOfStreams && i < 8; ++i)
        if (info.streams[i].streamType == streamType) return info.streams[i].numOfClients;
    return 0;  // the camera lists its streams once it is open
}

}  // namespace

bool WaitStreamingClients(uint32_t streamType, int count) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        // -1 means no update yet, since 0 is a valid count.
        int clients = -1;
    };
    // Shared with the callback, which may still run after this function has returned.
    auto seen = std::make_shared<Seen>();
    const auto device = Client().GetCaptureDevice(0, 0);
    const auto subscription = device->SubscribeClientStreamingUpdate(
        [seen, streamType](kiv::ClientsNotification::DeviceStreamingInfo info) {
            std::lock_guard lock(seen->mutex);
            seen->clients = ClientsOf(info, streamType);
            seen->changed.notify_all();
        });
    // Queried after subscribing, so a change in between is not missed, and before locking, since
    // the callback needs the mutex.
    const int now = ClientsOf(device->QueryDeviceStreamingInfo(), streamType);
    std::unique_lock lock(seen->mutex);
    // An update that has already arrived may be newer than the query's answer, so it is kept.
    if (seen->clients < 0) seen->clients = now;
    // The service tells its subscribers after the change; 30 s only bounds a broken service.
    return seen->changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen->clients == count; });
}

std::vector<unsigned char> ServiceProjectionBlob() {
    return Client().GetCaptureDevice(0, 0)->GetSerializedProjectionData();
}

}  // namespace camtest
