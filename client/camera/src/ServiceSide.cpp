// The module's service face over the core's types: the camera kind object, the service client and
// the capture-device back end.
#include "ServiceSide.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/service/FrameReader.h"
#include "client/service/PlatformClient.h"
#include "hx7/Camera.h"
#include "kiv/ActiveStream.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "kiv/Platform.h"
#include "platform/comremote.h"
#include "platform/thread.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/com/UnknownBase.h"
#include "service/common/LogUtil.h"

namespace kiv::camera {

namespace {

static_assert(sizeof(Profile) == sizeof(ProfileInfo));

ProfileInfo ToCore(const Profile& p) {
    return {static_cast<KZTImage::PixelFormat>(p.format), p.streamType, p.width, p.height, p.fps, p.options,
            static_cast<ClientType>(p.clientType)};
}

Profile FromCore(const ProfileInfo& p) {
    return {p.format, p.streamType, p.width, p.height, p.fps, p.options, static_cast<int32_t>(p.clientType)};
}

std::vector<ProfileInfo> ToCore(const std::vector<Profile>& profiles) {
    std::vector<ProfileInfo> out;
    out.reserve(profiles.size());
    for (const Profile& p : profiles) out.push_back(ToCore(p));
    return out;
}

}  // namespace

uint64_t ClientIdentity(const void* session) {
    // Sessions of two processes may lie at one address (without address-space randomisation, or
    // under a sanitizer's allocator); the service would merge their power states.
    constexpr unsigned kAddressBits = 42;
    const uint64_t address = (reinterpret_cast<uintptr_t>(session) >> 4) & ((uint64_t{1} << kAddressBits) - 1);
    return (uint64_t{GetCurrentProcessId()} << kAddressBits) | address;
}

void ThrowStatus(const std::string& message, int32_t status) { throw CameraStatusException(message, status); }

std::shared_ptr<ICamera> MakeCamera() { return std::make_shared<hx7::Camera>(); }

uint32_t ImplementationId(ICamera& camera) { return camera.ImplementationId(); }

std::u16string CameraTags(ICamera& camera) { return camera.DeviceTag(); }

ProfileTable BuildProfileSets(ICamera& camera, std::map<uint32_t, std::vector<Profile>> groups) {
    std::map<KZTCapture::StreamType, std::vector<ProfileInfo>> core;
    for (auto& [bit, list] : groups) core[static_cast<KZTCapture::StreamType>(bit)] = ToCore(list);
    ProfileTable table;
    for (auto& [mask, combinations] : camera.GetStreamProfileSets(std::move(core))) {
        std::vector<Combination>& out = table[mask];
        for (const std::vector<ProfileInfo>& combination : combinations) {
            Combination c;
            for (const ProfileInfo& p : combination) c.push_back(FromCore(p));
            out.push_back(std::move(c));
        }
    }
    return table;
}

std::shared_ptr<PlatformBase> MakePlatformClient(ICamera& camera) {
    // The client keeps a reference to the class id for its reconnects; the camera kind's id is
    // one constant.
    static const CLSID classId = camera.ClassId();
    RegisterZtServiceMavoProxyStubs();
    return std::make_shared<com::PlatformClient>(classId);
}

int DeviceCount(PlatformBase& platform, int oem) { return platform.DeviceCount(oem); }

void DeviceInfo(PlatformBase& platform, uint32_t implementationId, int index, int32_t clientType,
                void* record) {
    const KZTCapture::DeviceInfo info =
        platform.DeviceInfo(static_cast<int>(implementationId), index, static_cast<ClientType>(clientType));
    std::memcpy(record, &info, sizeof info);
}

std::shared_ptr<CaptureDeviceBase> CaptureDevice(PlatformBase& platform, int index, int oem) {
    return platform.GetCaptureDevice(static_cast<unsigned>(index), oem);
}

std::vector<Profile> Profiles(CaptureDeviceBase& device, bool adaptive, int32_t priority,
                              int32_t clientType) {
    std::vector<Profile> out;
    for (const ProfileInfo& p : device.Profiles(adaptive, static_cast<ClientPriorityType>(priority),
                                                static_cast<ClientType>(clientType)))
        out.push_back(FromCore(p));
    return out;
}

bool IsStreamProfileSetValid(CaptureDeviceBase& device, const std::vector<Profile>& profiles, bool sync) {
    return device.IsStreamProfileSetValid(ProfileSet::Of(ToCore(profiles), sync));
}

namespace {

static_assert(sizeof(FramePlane) == sizeof(ImageInfo));
static_assert(sizeof(FrameCap) == sizeof(KZTImageService::ImageCap));

// A one-dimensional SAFEARRAY of `vt` elements with its data, or null.
const SAFEARRAY* ArrayOf(const VARIANT& value, VARTYPE vt) {
    if (value.vt != (VT_ARRAY | vt) || !value.parray || value.parray->cDims != 1) return nullptr;
    if (value.parray->rgsabound[0].cElements != 0 && !value.parray->pvData) return nullptr;
    return value.parray;
}

// The frame's capability lists, one per plane, each entry exactly 8 bytes; false for any other
// shape.
bool ReadCaps(const VARIANT& properties, std::vector<std::vector<FrameCap>>* out) {
    const SAFEARRAY* lists = ArrayOf(properties, VT_VARIANT);
    if (!lists) return false;
    const auto* items = static_cast<const VARIANT*>(lists->pvData);
    for (ULONG i = 0; i < lists->rgsabound[0].cElements; ++i) {
        const SAFEARRAY* list = ArrayOf(items[i], VT_VARIANT);
        if (!list) return false;
        std::vector<FrameCap>& caps = out->emplace_back();
        const auto* entries = static_cast<const VARIANT*>(list->pvData);
        for (ULONG j = 0; j < list->rgsabound[0].cElements; ++j) {
            const SAFEARRAY* bytes = ArrayOf(entries[j], VT_UI1);
            if (!bytes || bytes->rgsabound[0].cElements != sizeof(FrameCap)) return false;
            FrameCap cap;
            std::memcpy(&cap, bytes->pvData, sizeof cap);
            caps.push_back(cap);
        }
    }
    return true;
}

}  // namespace

struct StreamRelay::State {
    explicit State(StreamSink& s)
        : sink(&s),
          reader([this](const FrameView& view) { Deliver(view); },
                 [this](_Zt3dBufferFlag flag) { Message(static_cast<int32_t>(flag)); }) {}

    void Deliver(const FrameView& view) {
        Frame frame{view.streams, {}, {}, view.data, view.size};
        if (!ReadCaps(view.metadata.frameProperties, &frame.caps)) {
            TQ_LOG(tqsdk::LOG_ERROR, "frame %d of pool %d: the frame properties are not capability records",
                   view.metadata.bufId, view.metadata.ctxId);
            return;
        }
        frame.planes.resize(view.planes.size());
        std::memcpy(frame.planes.data(), view.planes.data(), view.planes.size() * sizeof(FramePlane));
        std::lock_guard lock(mutex);
        if (sink) sink->OnFrame(frame);
    }
    void Message(int32_t flag) {
        std::lock_guard lock(mutex);
        if (sink) sink->OnServiceMessage(flag);
    }
    // On the service's call: the end of its connection reads as a lost device.
    void Watch(const std::shared_ptr<State>& self) {
        std::lock_guard lock(mutex);
        if (watched || !sink) return;
        watched = true;
        const std::weak_ptr<State> weak = self;
        rundown = platform::com::remote::RegisterRundown([weak] {
            if (const std::shared_ptr<State> state = weak.lock())
                state->reader.OnServiceMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST);
        });
    }

    std::mutex mutex;
    StreamSink* sink;      // GUARDED_BY(mutex); null once detached
    bool watched = false;  // GUARDED_BY(mutex)
    DWORD rundown = 0;     // GUARDED_BY(mutex)
    FrameReader reader;
};

StreamRelay::StreamRelay(StreamSink& sink) : m_state(std::make_shared<State>(sink)) {
    const std::shared_ptr<State> state = m_state;
    m_handler = std::make_shared<StreamClientHandler>(
        [state](_Zt3dBufferFlag flag) {
            state->Watch(state);
            state->reader.OnServiceMessage(flag);
        },
        [state](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
            state->Watch(state);
            state->reader.OnBufferAvailable(buffer, metadata);
        });
}

StreamRelay::~StreamRelay() { Detach(); }

void StreamRelay::Detach() {
    DWORD rundown = 0;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->sink = nullptr;
        rundown = std::exchange(m_state->rundown, 0);
    }
    if (rundown) platform::com::remote::RevokeRundown(rundown);
    m_state->reader.EndStream();
}

void PropertyInfoOf(CaptureDeviceBase& device, int32_t property, void* record64) {
    const KZTCapture::Device::PropertyInfo info = device.QueryPropertyInfo(static_cast<uint32_t>(property));
    static_assert(sizeof info == 64);
    std::memcpy(record64, &info, sizeof info);
}

float PropertyOf(CaptureDeviceBase& device, int32_t property) {
    return device.QueryProperty(static_cast<uint32_t>(property));
}

std::pair<bool, float> PropertyAutoOf(CaptureDeviceBase& device, int32_t property) {
    return device.QueryPropertyAuto(static_cast<uint32_t>(property));
}

void SetBackEndPropertyAuto(CaptureDeviceBase& device, int32_t property, int32_t automatic, float value) {
    device.SetPropertyAuto(static_cast<uint32_t>(property), automatic, value);
}

void SetBackEndProperty(CaptureDeviceBase& device, int32_t property, float value) {
    device.SetProperty(static_cast<uint32_t>(property), value);
}

namespace {
std::shared_ptr<CaptureDeviceBase> Held(const std::weak_ptr<CaptureDeviceBase>& device) {
    std::shared_ptr<CaptureDeviceBase> held = device.lock();
    if (!held) throw CameraStatusException("the capture device is gone", KZT_STATUS_DEVICE_LOST);
    return held;
}
}  // namespace

std::vector<unsigned char> ProjectionData(const std::weak_ptr<CaptureDeviceBase>& device) {
    return Held(device)->GetSerializedProjectionData();
}

std::vector<unsigned char> PlatformProjectionData(const std::weak_ptr<CaptureDeviceBase>& device, int width,
                                                  int height, bool rectified) {
    return Held(device)->GetPlatformCameraSerializedProjectionData(width, height, rectified);
}

std::shared_ptr<ActiveStreamClientBase> AddClient(CaptureDeviceBase& device, const StreamRequest& request,
                                                  const std::shared_ptr<StreamClientHandler>& handler) {
    StreamStartParameters parameters;
    parameters.clientType = static_cast<ClientType>(request.clientType);
    parameters.adaptiveness = request.adaptive ? ADAPTIVE : NOT_ADAPTIVE;
    parameters.priority = static_cast<ClientPriorityType>(request.priority);
    parameters.handler = handler;
    parameters.clientId = request.clientId;
    parameters.profileSet = ProfileSet::Of(ToCore(request.profiles), request.sync);
    return device.AddClient(parameters);
}

void Shutdown(ActiveStreamClientBase& client) { client.Shutdown(); }

// The service's device-list notification. The service calls its listeners one after another and
// cuts off a client that leaves a call unanswered past its call limit, so the call is answered at
// once and the SDK handler, which may take long (it may reconnect its camera), is called on the
// object's own notification thread, once per notification and in order. A notification the service
// sent before it processed an unsubscription may still arrive after it, so delivery passes a gate
// that Close shuts; the SDK handler may be freed once Close returned.
// Threads: the service's RPC threads post; the notification thread (started with the first
// notification) calls the SDK handler. The state is shared with that thread, which may outlive the
// object when the handler ends its own subscription; its mutex is not held during the call.
class CaptureCallbacksHandlerImpl final
    : public UnknownBase<IZt3dDeviceListChangedCallback, &IID_IZt3dDeviceListChangedCallback> {
  public:
    explicit CaptureCallbacksHandlerImpl(std::function<void()> onChanged)
        : m_state(std::make_shared<State>(std::move(onChanged))) {}
    ~CaptureCallbacksHandlerImpl() override { Close(); }

    HRESULT OnDeviceListChanged() override {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->open) return S_OK;
        if (!m_state->thread.joinable()) {
            try {
                m_state->thread = std::thread(Deliver, m_state);
            } catch (const std::system_error& e) {
                TQ_LOG(tqsdk::LOG_ERROR, "device-list notification dropped: %s", e.what());
                return E_OUTOFMEMORY;
            }
        }
        ++m_state->pending;
        m_state->wake.notify_all();
        return S_OK;
    }

    // No call starts after this; a call under way has ended when it returns, unless it is the
    // caller's own frame (a handler ending its subscription from its call), which is not waited for.
    void Close() {
        std::unique_lock lock(m_state->mutex);
        m_state->open = false;
        m_state->wake.notify_all();
        std::thread worker = std::move(m_state->thread);
        if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // ends when the handler's call returns; it owns the state it uses
            return;
        }
        lock.unlock();
        if (worker.joinable()) worker.join();
    }

  private:
    struct State {
        explicit State(std::function<void()> changed) : onChanged(std::move(changed)) {}
        const std::function<void()> onChanged;
        std::mutex mutex;
        std::condition_variable wake;
        bool open = true;    // GUARDED_BY(mutex)
        int pending = 0;     // GUARDED_BY(mutex); notifications not yet delivered
        std::thread thread;  // GUARDED_BY(mutex)
    };

    static void Deliver(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return !state->open || state->pending > 0; });
            if (!state->open) return;
            --state->pending;
            lock.unlock();
            try {
                state->onChanged();
            } catch (const std::exception& e) {  // the application's; it must not end the thread
                TQ_LOG(tqsdk::LOG_ERROR, "device-list handler failed: %s", e.what());
            } catch (...) {
                TQ_LOG(tqsdk::LOG_ERROR, "device-list handler failed");
            }
            lock.lock();
        }
    }

    const std::shared_ptr<State> m_state;
};

CaptureCallBacksManager::CaptureCallBacksManager(std::shared_ptr<PlatformBase> platform)
    : m_platform(std::move(platform)) {}

CaptureCallBacksManager::~CaptureCallBacksManager() {
    std::vector<std::shared_ptr<CaptureCallbacksHandlerImpl>> handlers;
    {
        std::lock_guard lock(m_lock);
        for (const auto& entry : m_subscriptions) handlers.push_back(entry.second);
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            const void* handler = (it++)->first;  // the entry may go; its successor stays valid
            try {
                if (!UnsubscribeLocked(handler)) throw std::runtime_error("Failed to release callback");
            } catch (const std::exception&) {
                TQ_LOG(tqsdk::LOG_ERROR, "Failed to unsubscribe capture callback");
            }
        }
    }
    // Those the service kept too: their handlers are not called once the capture is gone.
    for (const auto& h : handlers) h->Close();
    m_subscriptions.clear();
}

int32_t CaptureCallBacksManager::Subscribe(const void* handler, std::function<void()> onDeviceListChanged) {
    std::lock_guard lock(m_lock);
    if (!handler || m_subscriptions.count(handler)) return KZT_STATUS_HANDLE_INVALID;
    std::shared_ptr<CaptureCallbacksHandlerImpl> callback(
        new CaptureCallbacksHandlerImpl(std::move(onDeviceListChanged)), Releaser{});
    m_platform->Subscribe(callback);
    m_subscriptions.emplace(handler, std::move(callback));
    return KZT_STATUS_NO_ERROR;
}

int32_t CaptureCallBacksManager::Unsubscribe(const void* handler) {
    std::shared_ptr<CaptureCallbacksHandlerImpl> gone;
    {
        std::lock_guard lock(m_lock);
        gone = UnsubscribeLocked(handler);
    }
    if (!gone) return KZT_STATUS_HANDLE_INVALID;
    gone->Close();
    return KZT_STATUS_NO_ERROR;
}

std::shared_ptr<CaptureCallbacksHandlerImpl> CaptureCallBacksManager::UnsubscribeLocked(const void* handler) {
    const auto it = handler ? m_subscriptions.find(handler) : m_subscriptions.end();
    if (it == m_subscriptions.end()) return nullptr;
    m_platform->Unsubscribe(it->second);
    std::shared_ptr<CaptureCallbacksHandlerImpl> gone = std::move(it->second);
    m_subscriptions.erase(it);
    return gone;
}

}  // namespace kiv::camera
