#pragma once
// The module's service face. The core's records declare their own KZTCapture, KZTImage and
// KZTPowerState scopes, which the SDK's interface classes of the same names exclude from any unit
// that sees both; so the SDK objects of this module reach the camera object, the service client
// and the capture-device back end only through the calls below, over records of their own. Units
// that include this header see neither the core's nor the SDK's declarations.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

class ICamera;
class PlatformBase;
class CaptureDeviceBase;
class ActiveStreamClientBase;
struct StreamClientHandler;

namespace camera {

// A stream profile, field for field the core's kiv::ProfileInfo.
struct Profile {
    uint32_t format = 0;
    uint32_t streamType = 0;  // one stream bit
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    int32_t options = 0;
    int32_t clientType = 0;
    bool operator==(const Profile&) const = default;
};
using Combination = std::vector<Profile>;
// Combinations filed by the exact OR of their stream bits.
using ProfileTable = std::map<uint32_t, std::vector<Combination>>;

// A stream request as the device sends it.
struct StreamRequest {
    int32_t clientType = 0;
    bool adaptive = false;
    int32_t priority = 0;
    uint64_t clientId = 0;
    std::vector<Profile> profiles;
    bool sync = false;
};

// This process's identity towards the service for the session at `session`: its stream requests
// and power states carry it, and the service keeps one power state per identity. The same for
// every device of a session, another for another session of the process, and never one that a
// session of another process has: the process id fills the top 22 bits (Linux pids stay below
// 2^22), the session's address (16-byte aligned, below 2^47) the 42 below them.
uint64_t ClientIdentity(const void* session);

// Throws the core's kiv::CameraStatusException, for the safe execution to answer `status`.
[[noreturn]] void ThrowStatus(const std::string& message, int32_t status);

// The camera object: hx7::Camera.
std::shared_ptr<ICamera> MakeCamera();
uint32_t ImplementationId(ICamera& camera);
std::u16string CameraTags(ICamera& camera);
// The camera's table of the combinations that stream together, from the device's groups.
ProfileTable BuildProfileSets(ICamera& camera, std::map<uint32_t, std::vector<Profile>> groups);

// The service client over the camera's service class id, connected (it throws the connection's
// quorin::win32::Win32Exception).
std::shared_ptr<PlatformBase> MakePlatformClient(ICamera& camera);
int DeviceCount(PlatformBase& platform, int oem);
// Fills the 1120-byte device-information record.
void DeviceInfo(PlatformBase& platform, uint32_t implementationId, int index, int32_t clientType,
                void* record);
std::shared_ptr<CaptureDeviceBase> CaptureDevice(PlatformBase& platform, int index, int oem);

std::vector<Profile> Profiles(CaptureDeviceBase& device, bool adaptive, int32_t priority, int32_t clientType);
bool IsStreamProfileSetValid(CaptureDeviceBase& device, const std::vector<Profile>& profiles, bool sync);
// One plane of a service frame, field for field the core's kiv::ImageInfo (its 40 bytes).
struct FramePlane {
    int64_t timeStamp;  // 100 ns units
    uint32_t streamType;
    uint32_t nativeFormat;  // 0x20001: native depth with `shift` fraction bits
    uint32_t pixelFormat;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t offset;  // from the frame's data to the plane's first byte
    uint32_t shift;
};
// One image capability record (8 bytes), carried unread.
struct FrameCap {
    int32_t key;
    float value;
};
// A frame during its delivery. The planes lie inside `size` bytes from `data`, all within the
// pool's block; the bytes are valid only during the call.
struct Frame {
    uint32_t streams;  // the frame's stream type scope
    std::vector<FramePlane> planes;
    std::vector<std::vector<FrameCap>> caps;  // one list per plane
    const unsigned char* data;
    uint64_t size;
};

// The service messages the device tells apart.
constexpr int32_t kMessageDataInfoChanged = 2;
constexpr int32_t kMessageDeviceLost = 4;
constexpr int32_t kMessageDeviceBusy = 16;
constexpr int32_t kMessageProfilesListUpdate = 32;

// What a device does with its stream's frames and messages.
class StreamSink {
  public:
    virtual void OnFrame(const Frame& frame) = 0;
    virtual void OnServiceMessage(int32_t flag) = 0;

  protected:
    ~StreamSink() = default;
};

// The stream client handler a device hands to the back end, over the service client's frame reader
// (buffer locked, pool mapped read-only, frame checked against its block, unlocked on every way
// out). Frames whose descriptions are malformed are dropped with one ERROR record. When the
// service's connection ends after a frame arrived, the sink is told the device was lost.
// Threads: the service's RPC threads; deliveries are serialised and run into the sink under the
// relay's lock, so Detach waits for a delivery under way; the handler may outlive the relay.
class StreamRelay {
  public:
    explicit StreamRelay(StreamSink& sink);
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    const std::shared_ptr<StreamClientHandler>& Handler() const { return m_handler; }
    // Later deliveries are dropped; the kept pool mappings go. Never called from the sink.
    void Detach();

    struct State;

  private:
    std::shared_ptr<State> m_state;
    std::shared_ptr<StreamClientHandler> m_handler;
};

// The back end's properties and projection record; failures are thrown.
void PropertyInfoOf(CaptureDeviceBase& device, int32_t property, void* record64);
float PropertyOf(CaptureDeviceBase& device, int32_t property);
std::pair<bool, float> PropertyAutoOf(CaptureDeviceBase& device, int32_t property);
void SetBackEndPropertyAuto(CaptureDeviceBase& device, int32_t property, int32_t automatic, float value);
void SetBackEndProperty(CaptureDeviceBase& device, int32_t property, float value);
// Throws CameraStatusException -202 when the back end is gone.
std::vector<unsigned char> ProjectionData(const std::weak_ptr<CaptureDeviceBase>& device);
// The record for the platform camera at that resolution; the same failures.
std::vector<unsigned char> PlatformProjectionData(const std::weak_ptr<CaptureDeviceBase>& device, int width,
                                                  int height, bool rectified);

std::shared_ptr<ActiveStreamClientBase> AddClient(CaptureDeviceBase& device, const StreamRequest& request,
                                                  const std::shared_ptr<StreamClientHandler>& handler);
void Shutdown(ActiveStreamClientBase& client);

class CaptureCallbacksHandlerImpl;

// The device-list subscriptions of one capture object, keyed by the SDK handler's address.
// Once Unsubscribe or the destructor returns, the handler is not called again and no call of it
// runs on another thread, so the caller may free it; a call on the caller's own thread (a handler
// that unsubscribes itself from its call) is not waited for.
// Threads: any; m_lock guards the map and is held across the service's calls, but not while a
// call under way is waited for, which may itself subscribe or unsubscribe.
class CaptureCallBacksManager {
  public:
    explicit CaptureCallBacksManager(std::shared_ptr<PlatformBase> platform);
    // Unsubscribes every handler; a failure is logged and the walk goes on.
    ~CaptureCallBacksManager();
    CaptureCallBacksManager(const CaptureCallBacksManager&) = delete;
    CaptureCallBacksManager& operator=(const CaptureCallBacksManager&) = delete;

    // -101 for a null or subscribed handler; the service's failure is thrown.
    int32_t Subscribe(const void* handler, std::function<void()> onDeviceListChanged);
    // -101 for a null or unknown handler; on the service's failure the entry stays.
    int32_t Unsubscribe(const void* handler);

  private:
    // The entry it erased, null for a null or unknown handler; on the service's failure it throws
    // and the entry stays.
    std::shared_ptr<CaptureCallbacksHandlerImpl> UnsubscribeLocked(const void* handler);

    std::mutex m_lock;
    std::shared_ptr<PlatformBase> m_platform;
    std::map<const void*, std::shared_ptr<CaptureCallbacksHandlerImpl>>
        m_subscriptions;  // GUARDED_BY(m_lock)
};

}  // namespace camera
}  // namespace kiv
