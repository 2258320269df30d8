#pragma once
// A scripted service for the module's objects in one process: a device list and capture devices
// whose answers and failures a test sets, for what the simulated camera cannot give (a second
// camera, refused requests). Also throws the core's exceptions for the safe-execution tables.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    std::vector<unsigned char> projectionRecord;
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
};

std::shared_ptr<kiv::CaptureDeviceBase> ScriptedDevice(std::shared_ptr<DeviceScript> script);
std::shared_ptr<kiv::PlatformBase> ScriptedPlatform(std::shared_ptr<PlatformScript> script);
// The name, serial and did texts the scripted service gives camera `index`.
std::u16string ScriptedName(int index);

enum class Throw { CameraStatus, Win32, Camera, Nullptr, Runtime, BadAlloc };
// Throws the exception of `kind`; `value` is the status or the Win32 code, `text` the message.
[[noreturn]] void ThrowKind(Throw kind, int64_t value, const std::string& text);

}  // namespace camtest
