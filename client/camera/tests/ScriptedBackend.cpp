#include "ScriptedBackend.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "kiv/ActiveStream.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "kiv/Platform.h"

namespace camtest {

namespace {

using kiv::camera::Profile;

class Client final : public kiv::ActiveStreamClientBase {
  public:
    Client(const kiv::StreamStartParameters& p, std::shared_ptr<DeviceScript> script)
        : ActiveStreamClientBase(p.adaptiveness, p.priority, p.profileSet), m_script(std::move(script)) {}
    ~Client() override { Shutdown(); }

  private:
    void OnShutdown() override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->shutdowns;
    }
    std::shared_ptr<DeviceScript> m_script;
};

class Subscription final : public kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription {
  public:
    explicit Subscription(std::shared_ptr<DeviceScript> script) : m_script(std::move(script)) {}
    ~Subscription() override {
        std::lock_guard lock(m_script->mutex);
        --m_script->liveSubscriptions;
    }

  private:
    std::shared_ptr<DeviceScript> m_script;
};

class Device final : public kiv::CaptureDeviceBase {
  public:
    explicit Device(std::shared_ptr<DeviceScript> script) : m_script(std::move(script)) {}

    std::u16string Name(kiv::ClientType) const override { return u"scripted"; }
    std::vector<kiv::ProfileInfo> Profiles(bool, kiv::ClientPriorityType priority, kiv::ClientType) override {
        std::lock_guard lock(m_script->mutex);
        m_script->profilePriorities.push_back(static_cast<int32_t>(priority));
        if (m_script->profilesFail) throw quorin::win32::Win32Exception("GetDataEnum", 0x800706BA);
        std::vector<kiv::ProfileInfo> out;
        for (const Profile& p : m_script->profiles)
            out.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                           static_cast<kiv::ClientType>(p.clientType)});
        return out;
    }
    std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(
        const kiv::StreamStartParameters& request) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->addClientCalls;
        kiv::camera::StreamRequest& last = m_script->lastRequest;
        last.clientType = request.clientType;
        last.adaptive = request.adaptiveness == kiv::ADAPTIVE;
        last.priority = request.priority;
        last.clientId = request.clientId;
        last.sync = request.profileSet.sync;
        last.profiles.clear();
        for (const kiv::ProfileInfo& p : request.profileSet.profiles)
            last.profiles.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                                     static_cast<int32_t>(p.clientType)});
        if (const uint32_t code = std::exchange(m_script->addClientFailure, 0))
            throw quorin::win32::Win32Exception("AddClient", code);
        return std::make_shared<Client>(request, m_script);
    }
    bool IsStreamProfileSetValid(const kiv::ProfileSet& profiles) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->validityCalls;
        m_script->validitySync = profiles.sync;
        m_script->validityProfiles.clear();
        for (const kiv::ProfileInfo& p : profiles.profiles)
            m_script->validityProfiles.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                                                  static_cast<int32_t>(p.clientType)});
        return m_script->backendValid;
    }
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(kiv::ClientsNotification::DeviceStreamingInfo)> update) override {
        kiv::ClientsNotification::DeviceStreamingInfo now;
        {
            std::lock_guard lock(m_script->mutex);
            ++m_script->subscribeCalls;
            if (const uint32_t code = std::exchange(m_script->subscribeFailure, 0))
                throw quorin::win32::Win32Exception("SubscribeClientStreamingUpdate", code);
            ++m_script->liveSubscriptions;
            m_script->streamingFunctions.push_back([update](const void* record) {
                kiv::ClientsNotification::DeviceStreamingInfo info;
                std::memcpy(&info, record, sizeof info);
                update(info);
            });
            std::memcpy(&now, m_script->streamingRecord, sizeof now);
        }
        update(now);  // as the service does, once before the subscription is handed out
        return std::make_shared<Subscription>(m_script);
    }
    kiv::ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->streamingQueries;
        kiv::ClientsNotification::DeviceStreamingInfo info;
        std::memcpy(&info, m_script->streamingRecord, sizeof info);
        return info;
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) const override { return {}; }
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override {
        std::lock_guard lock(m_script->mutex);
        m_script->powerCalls.push_back({clientId, type, static_cast<int32_t>(state)});
    }
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->powerQueries;
        return static_cast<KZTPowerState::State>(m_script->powerState);
    }
    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->platformInfoCalls;
        if (const uint32_t code = m_script->platformInfoFailure)
            throw quorin::win32::Win32Exception("QueryPlatformCameraInfo", code);
        *info = m_script->platformInfo;
        return m_script->platformInfoStatus;
    }
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override {
        std::lock_guard lock(m_script->mutex);
        m_script->resolutionCalls.push_back({rectified, resolution.width, resolution.height});
        if (const uint32_t code = m_script->resolutionFailure)
            throw quorin::win32::Win32Exception("SetPlatformCameraResolution", code);
        return m_script->resolutionStatus;
    }
    kztStatus AttachClient() override { return 0; }
    kztStatus DetachClient() override { return 0; }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) const override {
        return KZTCapture::DEVICE_MODEL_M710;
    }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t) override { return {}; }
    float QueryProperty(uint32_t) override { return 0; }
    std::pair<bool, float> QueryPropertyAuto(uint32_t) override { return {false, 0}; }
    void SetPropertyAuto(uint32_t, int, float) override {}
    void SetProperty(uint32_t, float) override {}
    size_t GetSerializedProjectionSize() override {
        std::lock_guard lock(m_script->mutex);
        return m_script->projectionRecord.size();
    }
    std::vector<unsigned char> GetSerializedProjectionData() override {
        std::lock_guard lock(m_script->mutex);
        return m_script->projectionRecord;
    }

  private:
    std::shared_ptr<DeviceScript> m_script;
};

void CopyText(char16_t* field, size_t units, const std::u16string& text) {
    for (size_t i = 0; i + 1 < units && i < text.size(); ++i) field[i] = text[i];
}

class Platform final : public kiv::PlatformBase {
  public:
    explicit Platform(std::shared_ptr<PlatformScript> script) : m_script(std::move(script)) {}

    int DeviceCount(int) override {
        std::lock_guard lock(m_script->mutex);
        return m_script->count;
    }
    std::shared_ptr<kiv::CaptureDeviceBase> GetCaptureDevice(unsigned index, int) override {
        std::lock_guard lock(m_script->mutex);
        return ScriptedDevice(m_script->devices.at(index));
    }
    _DeviceBaseInfo DeviceBaseInfo(int index, int, kiv::ClientType) override {
        {
            std::lock_guard lock(m_script->mutex);
            m_script->recordIndexes.push_back(index);
        }
        _DeviceBaseInfo info{};
        CopyText(info.name, std::size(info.name), ScriptedName(index));
        CopyText(info.serial, std::size(info.serial), u"S" + ScriptedName(index));
        CopyText(info.did, std::size(info.did), u"D" + ScriptedName(index));
        for (int i = 0; i < 4; ++i) info.firmware[i] = 10 * index + i + 1;
        info.offsetX = -7;
        info.offsetY = 12;
        info.deviceModel = KZTCapture::DEVICE_MODEL_M710;
        info.orientation = 2;
        info.streamTypes = 0x1B;
        info.rotation = 180;
        return info;
    }
    void Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->subscriptions;
        m_callbacks.push_back(std::move(callback));
    }
    void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->unsubscribeCalls;
        if (m_script->unsubscribeFails) throw quorin::win32::Win32Exception("Unsubscribe", 0x800706BA);
        --m_script->subscriptions;
    }

  private:
    std::shared_ptr<PlatformScript> m_script;
    std::vector<std::shared_ptr<IZt3dDeviceListChangedCallback>> m_callbacks;
};

}  // namespace

void SendStreamingUpdate(DeviceScript& script, const void* record) {
    std::vector<std::function<void(const void*)>> functions;
    {
        std::lock_guard lock(script.mutex);
        functions = script.streamingFunctions;
    }
    for (const auto& f : functions) f(record);
}

std::u16string ScriptedName(int index) { return u"Camera " + std::u16string(1, char16_t(u'0' + index)); }

std::shared_ptr<kiv::CaptureDeviceBase> ScriptedDevice(std::shared_ptr<DeviceScript> script) {
    return std::make_shared<Device>(std::move(script));
}

std::shared_ptr<kiv::PlatformBase> ScriptedPlatform(std::shared_ptr<PlatformScript> script) {
    return std::make_shared<Platform>(std::move(script));
}

void ThrowKind(Throw kind, int64_t value, const std::string& text) {
    switch (kind) {
        case Throw::CameraStatus:
            throw kiv::CameraStatusException(text, static_cast<kztStatus>(value));
        case Throw::Win32:
            throw quorin::win32::Win32Exception(text, static_cast<DWORD>(value));
        case Throw::Camera:
            throw kiv::CameraException(text);
        case Throw::Nullptr:
            throw kiv::nullptr_exception(text);
        case Throw::Runtime:
            throw std::runtime_error(text);
        case Throw::BadAlloc:
            throw std::bad_alloc();
    }
    throw std::logic_error("unknown kind");
}

}  // namespace camtest
