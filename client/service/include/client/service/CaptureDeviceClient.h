#pragma once
// One service camera as a client module's capture device: every core operation is one call of the
// service's IZt3dDevice, fetched from the global interface table for that call. Failures throw
// quorin::win32::Win32Exception with the operation's text and the HRESULT; nothing is retried, so
// once the service has restarted every call fails with the RPC error until the module takes a new
// device object from the platform client.
//
// Threads: every operation may be called from any thread, several at once. m_contextsMutex guards
// the append to m_contexts; the destructor walks them without it. Each stream start runs on a task
// of its own that stays parked while its stream client lives.

#include <boost/noncopyable.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "client/service/CComGitPtr.h"
#include "kiv/CaptureDeviceBase.h"

namespace kiv::com {

class ActiveStreamClient;

class CaptureDeviceClient : public CaptureDeviceBase, private boost::noncopyable {
  public:
    using DeviceHolder = CComGitPtr<IZt3dDevice, IID_IZt3dDevice>;

    // The service's buffer callback of one stream start.
    class CZt3dBufferCb;

    // One stream start: its task waits on `done`, which the stream client's owner or the device
    // client's destruction sets.
    struct ClientContext {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;  // GUARDED_BY(mutex)
        std::weak_ptr<ActiveStreamClient> streamClient;
        std::future<void> task;
    };

    explicit CaptureDeviceClient(DeviceHolder device);
    // Releases every parked stream start and waits for it; the stream clients stay with their owners.
    ~CaptureDeviceClient() override;

    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override;
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override;
    std::u16string Name(ClientType clientType) const override;
    std::vector<ProfileInfo> Profiles(bool adaptive, ClientPriorityType priority,
                                      ClientType clientType) override;
    // Blocks until the stream start task has made the stream client or failed; its failure is thrown
    // here and leaves nothing behind.
    std::shared_ptr<ActiveStreamClientBase> AddClient(const StreamStartParameters& request) override;
    bool IsStreamProfileSetValid(const ProfileSet& profiles) override;
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(ClientsNotification::DeviceStreamingInfo)> update) override;
    // Entries five to eight are zero; the count is the service's.
    ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override;
    // Every text of the record ends within its field.
    _DeviceBaseInfo GetDeviceInfo(ClientType clientType) const override;
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override;
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override;
    kztStatus AttachClient() override;
    kztStatus DetachClient() override;
    // 0 when the service cannot say; never throws.
    KZTCapture::DeviceModel DeviceModel(ClientType clientType) const override;
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override;
    float QueryProperty(uint32_t property) override;
    std::pair<bool, float> QueryPropertyAuto(uint32_t property) override;
    void SetPropertyAuto(uint32_t property, int isAuto, float value) override;
    void SetProperty(uint32_t property, float value) override;
    // The service's 32-bit size, sign-extended.
    size_t GetSerializedProjectionSize() override;
    // At most as many bytes as the array offered (the size above) holds.
    std::vector<unsigned char> GetSerializedProjectionData() override;

  private:
    DeviceHolder m_device;
    std::mutex m_contextsMutex;
    std::vector<std::shared_ptr<ClientContext>> m_contexts;  // appended under m_contextsMutex
};

}  // namespace kiv::com
