#pragma once
// The enhanced module's meeting point of its two faces (see ServiceSide.h): the capture device on
// the service side splits streams and properties between the service and the platform camera back
// end, which lives on the SDK side. Each side reaches the other only through the calls below.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ServiceSide.h"

class KZTBase;

namespace kiv {

class ICamera;
class PlatformBase;
class CaptureDeviceBase;

namespace camera {

// The platform camera back end as the service side drives it. Threads: any; the back end locks.
class PlatformBackend {
  public:
    // Receives the back end's colour samples and error notices (SDK side).
    class Callback;

    virtual ~PlatformBackend() = default;
    // The back end's stream profiles in index order, as core profiles: stream type 1, client type 1,
    // the integer frame rate of the profile's maximum.
    virtual std::vector<Profile> StreamProfiles() = 0;
    // True when the back end offers the colour profile (compared as an SDK profile, all 48 bytes).
    virtual bool OffersStreamProfile(const Profile& colour) = 0;
    // Selects the colour profile and starts streaming to `callback`: 0 or the failing status.
    virtual int32_t StartStreaming(const Profile& colour, Callback* callback) = 0;
    virtual void StopStreaming() = 0;
    // The five property operations, with the back end's status. `info` is the 64-byte record.
    virtual int32_t QueryPropertyInfo(uint32_t property, void* info) = 0;
    virtual int32_t QueryProperty(uint32_t property, float* value) = 0;
    virtual int32_t QueryPropertyAuto(uint32_t property, int32_t* automatic, float* value) = 0;
    virtual int32_t SetPropertyAuto(uint32_t property, int32_t automatic, float value) = 0;
    virtual int32_t SetProperty(uint32_t property, float value) = 0;
};

// The SDK device's entries for the back end's colour samples (a KZTCapture::Sample*) and for its
// error notices, which run the given notification where the device chooses.
using SampleFunction = std::function<void(void* sample)>;
using ErrorFunction = std::function<void(std::function<void()> notify)>;
struct DeviceEntries {
    SampleFunction sample;
    ErrorFunction error;  // empty: the notification runs at once
};

// The callback the back end streams to for one stream client: samples go to the sample entry, error
// notices become the handler's service message 1. It holds the handler. Made when a client is added
// (SDK side).
std::shared_ptr<PlatformBackend::Callback> MakeBufferCallback(std::shared_ptr<StreamClientHandler> handler,
                                                              DeviceEntries entries);

// The enhanced module's camera object (implementation id "VRPC") and its platform client, which
// gates the service's devices on the platform camera's presence.
std::shared_ptr<ICamera> MakeVarekCamera();
std::shared_ptr<PlatformBase> MakeVarekPlatformClient(ICamera& camera);
// The process's detector finds the platform camera now (made on first use).
bool PlatformCameraPresent();
// The SDK side's serializable platform-camera projection (implementation id 'SLZS', one reference),
// which serialises what `record` gives when it is asked, with the mirror flag set from `mirror`.
KZTBase* MakePlatformCameraProjection(std::function<std::vector<unsigned char>()> record, bool mirror);
// The camera object's platform-camera projection for that resolution (a serializable object, one
// reference); the camera object's exception when it makes none.
KZTBase* CreatePlatformCameraProjection(ICamera& camera, const std::weak_ptr<CaptureDeviceBase>& device,
                                        uint64_t clientId, int32_t mirror, int width, int height, bool rectified);

// Installs the back end as the platform camera of a capture device made by the enhanced platform
// client (replacing any other), with the device's sample entry; false for a device of another kind.
bool AttachPlatformBackend(CaptureDeviceBase& device, std::shared_ptr<PlatformBackend> backend,
                           DeviceEntries entries);
// The back end attached to such a device, or null.
std::shared_ptr<PlatformBackend> PlatformBackendOf(CaptureDeviceBase& device);

// Throws the core's kiv::DeviceFailedException with status -201.
[[noreturn]] void ThrowDeviceFailed(const char* message);

// The service's message of a stream client handler: 1 reports a failed stream.
void NotifyStreamMessage(StreamClientHandler& handler, int32_t message);

}  // namespace camera
}  // namespace kiv
