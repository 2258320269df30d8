#pragma once
// A scripted service for the module's objects in one process: a device list and capture devices
// whose answers and failures a test sets, for what the simulated camera cannot give (a second
// camera, refused requests). Also throws the core's exceptions for the safe-execution tables.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ServiceSide.h"
#include "service/ZtServiceMavo.h"

namespace camtest {

struct DeviceScript {
    std::mutex mutex;
    std::vector<kiv::camera::Profile> profiles;
    bool profilesFail = false;
    bool backendValid = true;
    int validityCalls = 0;
    std::vector<kiv::camera::Profile> validityProfiles;
    bool validitySync = false;
    uint32_t addClientFailure = 0;  // a Win32Exception code for the next AddClient, 0: none
    int addClientCalls = 0;
    kiv::camera::StreamRequest lastRequest;
    int shutdowns = 0;
    std::vector<int32_t> profilePriorities;  // of each profile query

    // Streaming status: the 104-byte record answered and sent; every function the device gave is
    // kept, so that a test can still call one whose subscription has ended.
    uint8_t streamingRecord[104] = {};
    int subscribeCalls = 0;
    int liveSubscriptions = 0;
    int streamingQueries = 0;
    uint32_t subscribeFailure = 0;  // a Win32Exception code, 0: none
    std::vector<std::function<void(const void* record)>> streamingFunctions;

    struct PowerCall {
        uint64_t clientId;
        uint32_t streamType;
        int32_t state;
    };
    std::vector<PowerCall> powerCalls;
    int powerQueries = 0;
    int32_t powerState = 0;

    _ZtPlatformCameraInfo platformInfo{};
    int32_t platformInfoStatus = 0;
    uint32_t platformInfoFailure = 0;  // a Win32Exception code, 0: none
    int platformInfoCalls = 0;
    struct ResolutionCall {
        bool rectified;
        int32_t width, height;
    };
    std::vector<ResolutionCall> resolutionCalls;
    int32_t resolutionStatus = 0;
    uint32_t resolutionFailure = 0;  // a Win32Exception code, 0: none
    std::weak_ptr<kiv::StreamClientHandler> handler;    // of the last stream request
    std::vector<unsigned char> projection;              // the back end's projection record
    int projectionFetches = 0;                          // calls for the record
    std::optional<int32_t> projectionFailure;           // thrown as CameraStatusException by the record call
    std::vector<std::pair<int32_t, float>> sets;        // SetProperty calls
    std::vector<std::pair<int32_t, int32_t>> autoSets;  // SetPropertyAuto calls (flag)
    std::optional<int32_t> setFailure;                  // thrown as CameraStatusException by SetProperty
    float value = 0;                                    // QueryProperty's answer
    int queries = 0;                                    // QueryProperty calls
    uint32_t propertyAsked = 0;                         // QueryProperty's last property
};

// A frame pool in named shared memory of this process, with frames forged into it and handed to
// the stream handler of a device's last request as the service client would, callback guard
// included (its failures are counted, not thrown).
class FrameForge {
  public:
    static constexpr uint32_t kBlockSize = 4u << 20;
    static constexpr uint32_t kBlocks = 2;

    // What a test forges of the frame's description.
    struct Shape {
        int32_t bufId = 0;
        int32_t dataOffset = 0;
        uint32_t planeBytes = 40;                              // bytes of each plane record
        uint32_t capBytes = 8;                                 // bytes of each capability record
        bool planesAsBytes = false;                            // the planes VARIANT of the wrong type
        bool vanishedPool = false;                             // the pool's name names no section
        std::vector<std::vector<kiv::camera::FrameCap>> caps;  // per plane; empty lists by default
    };

    explicit FrameForge(std::shared_ptr<DeviceScript> script);
    ~FrameForge();
    FrameForge(const FrameForge&) = delete;
    FrameForge& operator=(const FrameForge&) = delete;

    // The frame data of block `bufId` at `dataOffset`, writable.
    unsigned char* Data(int32_t bufId = 0, int32_t dataOffset = 0);
    void Deliver(uint32_t scope, const std::vector<kiv::camera::FramePlane>& planes, const Shape& shape);
    void Deliver(uint32_t scope, const std::vector<kiv::camera::FramePlane>& planes) {
        Deliver(scope, planes, Shape{});
    }
    void Message(int32_t flag);
    int Locks() const { return m_locks; }
    int Unlocks() const { return m_unlocks; }
    int Failures() const { return m_failures; }
    const std::string& LastFailure() const { return m_lastFailure; }

  private:
    struct Buffer;
    std::shared_ptr<DeviceScript> m_script;
    std::u16string m_name;
    void* m_section = nullptr;
    unsigned char* m_view = nullptr;
    std::unique_ptr<Buffer> m_buffer;
    std::atomic<int> m_locks{0}, m_unlocks{0}, m_failures{0};  // deliveries may come from several threads
    std::string m_lastFailure;
};

// Calls every function the device subscribed with, ended subscriptions included, with the record.
void SendStreamingUpdate(DeviceScript& script, const void* record);

struct PlatformScript {
    std::mutex mutex;
    int count = 1;
    std::vector<std::shared_ptr<DeviceScript>> devices;
    int subscriptions = 0;  // live at the service
    int unsubscribeCalls = 0;
    bool unsubscribeFails = false;
    std::vector<int> recordIndexes;  // asked for by DeviceBaseInfo
    // Every callback subscribed, ended subscriptions included, as notifications already on their way.
    std::vector<std::shared_ptr<IZt3dDeviceListChangedCallback>> callbacks;
    std::function<void()> onUnsubscribe;  // called at each unsubscription, outside the mutex
};

// Calls every callback the capture subscribed, ended subscriptions included.
void SendDeviceListChanged(PlatformScript& script);

std::shared_ptr<kiv::CaptureDeviceBase> ScriptedDevice(std::shared_ptr<DeviceScript> script);
std::shared_ptr<kiv::PlatformBase> ScriptedPlatform(std::shared_ptr<PlatformScript> script);
// The name, serial and did texts the scripted service gives camera `index`.
std::u16string ScriptedName(int index);

enum class Throw { CameraStatus, Win32, Camera, Nullptr, Runtime, BadAlloc };
// Throws the exception of `kind`; `value` is the status or the Win32 code, `text` the message.
[[noreturn]] void ThrowKind(Throw kind, int64_t value, const std::string& text);

}  // namespace camtest
