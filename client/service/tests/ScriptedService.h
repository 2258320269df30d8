#pragma once
// Stand-ins of the service's class object, device and the objects they hand out, answering what a
// test script chooses. Used in-process by the tests and, over the real transport, by the test
// server program.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/CoreTypes.h"
#include "platform/comobject.h"
#include "service/ZtServiceMavo.h"

namespace clienttest {

// What every object of one device answers, and what was asked of them.
struct DeviceScript {
    std::mutex mutex;
    std::map<std::string, HRESULT> answers;  // method name → its result (default S_OK)
    std::vector<std::string> calls;          // method names, in order
    std::vector<_ZtProfileInfo> profiles;
    std::u16string name = u"M710 test camera";
    _DeviceBaseInfo info{};
    _ZtDeviceStreamingInfo streaming{};
    _ZtPlatformCameraInfo platformInfo{};
    float propertyValue = 2.5f;
    int32_t projectionSize = 2424;  // GetSerializedProjectionSize
    int32_t writtenSize = 2424;     // the size the data calls report
    bool wrongShape = false;        // the data calls hand back a VT_I4 instead of the bytes
    bool dieOnProperty666 = false;  // QueryProperty(666) ends the process in the middle of the call
    std::vector<kiv::ProfileInfo>
        lastProfileSet;  // decoded from the last AddClient / IsStreamProfileSetValid
    int32_t lastSync = -1;
    std::atomic<int> shutdowns{0};
    std::atomic<int> liveStreams{0};
    std::atomic<int> liveSubscriptions{0};
    IZt3dBufferCb* bufferCallback = nullptr;  // GUARDED_BY(mutex): one reference, the last AddClient's

    DeviceScript();
    ~DeviceScript();
    // Records the call and returns its scripted result.
    HRESULT Answer(const std::string& method);
    void SetAnswer(const std::string& method, HRESULT hr);
    std::vector<std::string> Calls();
};

// What every class object (camera) made by one factory answers.
struct CameraScript {
    std::mutex mutex;
    // The result of `method` on the camera made `object`-th (from 1); null answers S_OK.
    std::function<HRESULT(int object, const std::string& method)> answer;
    // The result of the factory's `n`-th CreateInstance (from 1); null makes every one.
    std::function<HRESULT(int n)> create;
    std::function<void(int n)> onCreate;  // after a camera was made
    std::atomic<int> created{0};
    std::vector<std::string> calls;  // "<object>:<method>[ <arg>]"
    int32_t count = 1;
    _DeviceBaseInfo info{};
    std::shared_ptr<DeviceScript> device = std::make_shared<DeviceScript>();

    HRESULT Answer(int object, const std::string& method);
    std::vector<std::string> Calls();
};

// A class object whose cameras follow `script`.
IClassFactory* NewScriptedFactory(std::shared_ptr<CameraScript> script);
// A device that follows `script`, with one reference for the caller.
IZt3dDevice* NewScriptedDevice(std::shared_ptr<DeviceScript> script);
// A camera made `object`-th, with one reference for the caller.
IZt3dCamera* NewScriptedCamera(std::shared_ptr<CameraScript> script, int object);

// A text field of the record filled to its end, without a terminator.
template <size_t N>
void FillUnterminated(char16_t (&field)[N], char16_t c) {
    for (size_t i = 0; i < N; ++i) field[i] = c;
}

// The class id the test server and the tests use.
inline constexpr CLSID CLSID_ScriptedService = {
    0x5D0C2B71, 0x93A4, 0x4E6F, {0xB1, 0x27, 0x6C, 0x08, 0xE4, 0x3A, 0x91, 0x5F}};

}  // namespace clienttest
