#pragma once
// A scripted service for the module's objects in one process: a device list and capture devices
// whose answers and failures a test sets, for what the simulated camera cannot give (a second
// camera, refused requests). Also throws the core's exceptions for the safe-execution tables.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceSide.h"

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
    float propertyValue = 0;  // what QueryProperty answers
    uint32_t propertyAsked = 0;
};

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
