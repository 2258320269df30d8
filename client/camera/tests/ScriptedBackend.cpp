/*
 * Plays the service inside the test process. A platform object hands out devices, and both work on
 * a script shared with the test: calls are answered, refused and largely recorded there, under the
 * script's mutex. AddClient also stores the stream handler of the request, and a FrameForge on the
 * same script later passes frames and messages to that handler, so without an earlier stream
 * request they reach nobody. The Send functions replay notifications to whatever was subscribed.
 * Callbacks and hooks run after the script's mutex is released, because it is not recursive and
 * they may call back into these objects.
 */
#include "ScriptedBackend.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "kiv/ActiveStream.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "kiv/Platform.h"
#include "platform/oleauto.h"
#include "platform/shm.h"

namespace camtest {

namespace {

using kiv::camera::Profile;

class Client final : public kiv::ActiveStreamClientBase {
  public:
    Client(const kiv::StreamStartParameters& p, std::shared_ptr<DeviceScript> script)
        : ActiveStreamClientBase(p.adaptiveness, p.priority, p.profileSet), m_script(std::move(script)) {}
    // Shutdown must be called here and not left to the base destructor: by then this part of the
    // object is gone and the OnShutdown override would no longer be reached.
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
    // Takes the script's mutex, so the last reference must not be dropped by code that already
    // holds it.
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
        // Noted before the failure check, so a refused query leaves its priority in the list too.
        m_script->profilePriorities.push_back(static_cast<int32_t>(priority));
        if (m_script->profilesFail) throw quorin::win32::Win32Exception("GetDataEnum", 0x800706BA);
        std::vector<kiv::ProfileInfo> out;
        for (const Profile& p : m_script->profiles)
            out.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                           static_cast<kiv::ClientType>(p.clientType)});
        return out;
    }
    // Overwrites lastRequest and the handler before looking at the scripted failure, so a test can
    // inspect a refused request as well. The script holds the handler weakly; whoever made the
    // request decides how long it lives.
    std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(
        const kiv::StreamStartParameters& request) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->addClientCalls;
        kiv::camera::StreamRequest& last = m_script->lastRequest;
        last.clientType = request.clientType;
        last.adaptive = request.adaptiveness == kiv::ADAPTIVE;
        last.priority = request.priority;
        last.clientId = request.clientId;
        m_script->handler = request.handler;
        last.sync = request.profileSet.sync;
        last.profiles.clear();
        for (const kiv::ProfileInfo& p : request.profileSet.profiles)
            last.profiles.push_back({p.format, p.streamType, p.width, p.height, p.fps, p.options,
                                     static_cast<int32_t>(p.clientType)});
        // The exchange clears the code as it reads it, so one setting refuses one request: with 5
        // set, the first call throws code 5 and the next returns a client.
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
            // Also used up by one call. A refused subscription adds to subscribeCalls but not to
            // liveSubscriptions, and its function is not kept.
            if (const uint32_t code = std::exchange(m_script->subscribeFailure, 0))
                throw quorin::win32::Win32Exception("SubscribeClientStreamingUpdate", code);
            ++m_script->liveSubscriptions;
            // The wrapper takes a raw pointer and copies a whole DeviceStreamingInfo out of it, so
            // each record sent must have at least that many readable bytes.
            m_script->streamingFunctions.push_back([update](const void* record) {
                kiv::ClientsNotification::DeviceStreamingInfo info;
                std::memcpy(&info, record, sizeof info);
                update(info);
            });
            // Copied under the mutex but delivered after it is released: an update function that
            // queries the device would otherwise block on the same mutex.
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
        // Stays set until the test clears it, unlike the stream request's failure. When it throws,
        // the caller's record is left untouched; otherwise the record is filled whatever status is
        // returned.
        if (const uint32_t code = m_script->platformInfoFailure)
            throw quorin::win32::Win32Exception("QueryPlatformCameraInfo", code);
        *info = m_script->platformInfo;
        return m_script->platformInfoStatus;
    }
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override {
        std::lock_guard lock(m_script->mutex);
        // Recorded ahead of the failure check, so refused calls appear in the list as well.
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
    // The range depends on the property number, so that answers for different properties can be
    // told apart: property 3 gives -3 to 3, property 4 gives -4 to 4.
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override {
        KZTCapture::Device::PropertyInfo info{};
        info.min = -static_cast<float>(property);
        info.max = static_cast<float>(property);
        info.step = 1;
        info.defaultValue = 2;
        info.isAutoCapable = 1;
        info.reserved[10] = 77;
        return info;
    }
    float QueryProperty(uint32_t property) override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->queries;
        m_script->propertyAsked = property;
        return m_script->value;
    }
    // Odd properties report automatic, even ones manual: 3 answers {true, 0} and 4 answers {false,
    // 0}.
    std::pair<bool, float> QueryPropertyAuto(uint32_t property) override { return {property % 2 == 1, 0}; }
    void SetPropertyAuto(uint32_t property, int automatic, float) override {
        std::lock_guard lock(m_script->mutex);
        // Checked before recording, the reverse of the resolution call: a refused change leaves no
        // entry. The same failure governs SetProperty and lasts until the test resets it.
        if (m_script->setFailure) throw kiv::CameraStatusException("refused", *m_script->setFailure);
        m_script->autoSets.push_back({static_cast<int32_t>(property), automatic});
    }
    void SetProperty(uint32_t property, float value) override {
        std::lock_guard lock(m_script->mutex);
        if (m_script->setFailure) throw kiv::CameraStatusException("refused", *m_script->setFailure);
        m_script->sets.push_back({static_cast<int32_t>(property), value});
    }
    // Goes through the data call, so asking for the size counts as a fetch and throws the same
    // failure; size followed by data makes two fetches. It must not lock the mutex itself, since
    // the inner call does.
    size_t GetSerializedProjectionSize() override { return GetSerializedProjectionData().size(); }
    std::vector<unsigned char> GetSerializedProjectionData() override {
        std::lock_guard lock(m_script->mutex);
        ++m_script->projectionFetches;
        if (m_script->projectionFailure)
            throw kiv::CameraStatusException("no record", *m_script->projectionFailure);
        return m_script->projection;
    }

  private:
    std::shared_ptr<DeviceScript> m_script;
};

// Copies at most units - 1 characters and writes no terminator, so the field must be zeroed
// beforehand. With 4 units, "Camera 0" becomes "Cam" and the last unit keeps its zero. Writing the
// test as i + 1 < units also keeps a size of 0 from wrapping round.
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
        // Each call wraps the script in a new device, so two devices of one index share answers
        // and records. The count is scripted separately from the list; an index beyond the list
        // throws std::out_of_range.
        return ScriptedDevice(m_script->devices.at(index));
    }
    _DeviceBaseInfo DeviceBaseInfo(int index, int, kiv::ClientType) override {
        {
            std::lock_guard lock(m_script->mutex);
            m_script->recordIndexes.push_back(index);
        }
        // Zeroed first, because CopyText relies on it to end the three texts.
        _DeviceBaseInfo info{};
        CopyText(info.name, std::size(info.name), ScriptedName(index));
        CopyText(info.serial, std::size(info.serial), u"S" + ScriptedName(index));
        CopyText(info.did, std::size(info.did), u"D" + ScriptedName(index));
        // Different for every camera and position: camera 2 reports 21, 22, 23, 24.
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
        m_script->callbacks.push_back(std::move(callback));
    }
    // Ignores which callback is passed and only adjusts the counts; the callback stays in the list
    // for later notifications. A scripted failure counts as a call but leaves the subscription
    // live.
    void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_script->mutex);
            ++m_script->unsubscribeCalls;
            if (m_script->unsubscribeFails) throw quorin::win32::Win32Exception("Unsubscribe", 0x800706BA);
            --m_script->subscriptions;
            // Copied out so that it runs without the mutex; a hook may then call
            // SendDeviceListChanged, which locks it.
            hook = m_script->onUnsubscribe;
        }
        if (hook) hook();
    }

  private:
    std::shared_ptr<PlatformScript> m_script;
};

}  // namespace

// Works on a copy of the list: a callback may subscribe or unsubscribe meanwhile, which needs the
// mutex and can grow the original. The copied pointers also keep each callback alive during its
// call.
void SendDeviceListChanged(PlatformScript& script) {
    std::vector<std::shared_ptr<IZt3dDeviceListChangedCallback>> callbacks;
    {
        std::lock_guard lock(script.mutex);
        callbacks = script.callbacks;
    }
    for (const auto& c : callbacks) c->OnDeviceListChanged();
}

// Calls the functions in the order they were subscribed, from a copy taken under the mutex, so an
// update may use the device or subscribe again.
void SendStreamingUpdate(DeviceScript& script, const void* record) {
    std::vector<std::function<void(const void*)>> functions;
    {
        std::lock_guard lock(script.mutex);
        functions = script.streamingFunctions;
    }
    for (const auto& f : functions) f(record);
}

// The pool object handed to the handler. Its reference counts are constants and free nothing: the
// FrameForge owns it, so a handler that keeps the pointer must not use it after the forge is
// destroyed.
struct FrameForge::Buffer final : IZt3dBuffer {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Describes the pool by the section's name, block size and block count. The name is a fresh
    // BSTR that the caller has to free. The context id must equal the one Deliver puts in the
    // frame record.
    HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* name, uint32_t* size, uint32_t* count) override {
        *bufId = 0;
        *ctxId = 7;
        *name = SysAllocString(vanished ? u"Global\\camtest-vanished" : forge->m_name.c_str());
        *size = kBlockSize;
        *count = kBlocks;
        return S_OK;
    }
    HRESULT Lock() override {
        ++forge->m_locks;
        return S_OK;
    }
    HRESULT UnLock() override {
        ++forge->m_unlocks;
        return S_OK;
    }
    FrameForge* forge = nullptr;
    bool vanished = false;
};

FrameForge::FrameForge(std::shared_ptr<DeviceScript> script)
    : m_script(std::move(script)), m_buffer(std::make_unique<Buffer>()) {
    // Process id plus a counter keeps section names apart, both between test processes running
    // together and between forges in one process: process 1234 gets camtest-1234-1, then
    // camtest-1234-2.
    static std::atomic<int> serial{0};
    const std::string name = "Global\\camtest-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    m_name.assign(name.begin(), name.end());
    // Without a file handle this creates named memory, here 2 blocks of 4 MiB, 8388608 bytes in
    // all.
    m_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize * kBlocks,
                                   m_name.c_str());
    if (!m_section) throw std::runtime_error("no section");
    // A length of 0 maps the whole section.
    m_view = static_cast<unsigned char*>(MapViewOfFile(m_section, FILE_MAP_WRITE, 0, 0, 0));
    if (!m_view) throw std::runtime_error("no view");
    m_buffer->forge = this;
}

FrameForge::~FrameForge() {
    if (m_view) UnmapViewOfFile(m_view);
    if (m_section) CloseHandle(m_section);
}

// Frame data starts 2112 bytes into its block, so block 1 at offset 0 lies at 4194304 + 2112 =
// 4196416. Nothing is range-checked: bufId must be 0 or 1, and the offset must stay within the
// mapping.
unsigned char* FrameForge::Data(int32_t bufId, int32_t dataOffset) {
    return m_view + size_t(kBlockSize) * uint32_t(bufId) + 2112 + uint32_t(dataOffset);
}

namespace {

// The caller owns the returned array and must clear it or pass it on to List. A size of 0 gives an
// empty array and skips the copy.
VARIANT Bytes(const void* data, size_t size) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, ULONG(size));
    if (size) std::memcpy(v.parray->pvData, data, size);
    return v;
}

// Copies the VARIANTs bit by bit, which moves their arrays into the list. Clearing the list then
// frees them, so the items must not be cleared again.
VARIANT List(const std::vector<VARIANT>& items) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(items.size()));
    if (!items.empty()) std::memcpy(v.parray->pvData, items.data(), items.size() * sizeof(VARIANT));
    return v;
}

}  // namespace

// Builds the record the handler expects, one byte array and one capability list per plane, and
// calls the handler on this thread. If the handler is gone, nothing is delivered and no failure is
// counted.
void FrameForge::Deliver(uint32_t scope, const std::vector<kiv::camera::FramePlane>& planes,
                         const Shape& shape) {
    _ZtSampleMetaData record{};
    record.bufId = shape.bufId;
    record.ctxId = 7;
    record.dataOffset = shape.dataOffset;
    record.streamTypeScope = scope;
    std::vector<VARIANT> planeItems, capLists;
    for (size_t i = 0; i < planes.size(); ++i) {
        // The zeroed scratch space lets a shape cut the plane record short or lengthen it with
        // zeros. planeBytes must not exceed 64, nor capBytes the 16 below.
        unsigned char bytes[64] = {};
        std::memcpy(bytes, &planes[i], sizeof planes[i]);
        planeItems.push_back(Bytes(bytes, shape.planeBytes));
        std::vector<VARIANT> caps;
        if (i < shape.caps.size())
            for (const kiv::camera::FrameCap& cap : shape.caps[i]) {
                unsigned char capBytes[16] = {};
                std::memcpy(capBytes, &cap, sizeof cap);
                caps.push_back(Bytes(capBytes, shape.capBytes));
            }
        // Added even when the shape names no capabilities for this plane, so the outer list has
        // one entry per plane.
        capLists.push_back(List(caps));
    }
    if (shape.planesAsBytes) {
        // These items are not moved into a list on this path, so they have to be freed here.
        for (VARIANT& item : planeItems) VariantClear(&item);
        record.planes = Bytes("x", 1);
    } else {
        record.planes = List(planeItems);
    }
    record.frameProperties = List(capLists);
    m_buffer->vanished = shape.vanishedPool;
    try {
        // The locked pointer keeps the handler alive until onBuffer returns.
        if (const auto handler = m_script->handler.lock()) handler->onBuffer(m_buffer.get(), &record);
    } catch (const std::exception& e) {
        ++m_failures;
        m_lastFailure = e.what();
    }
    // Frees the nested arrays too, so a handler must have copied what it needs before returning.
    VariantClear(&record.planes);
    VariantClear(&record.frameProperties);
}

// Passes the flag on unchecked, with the same treatment of a missing handler and of exceptions as
// a frame.
void FrameForge::Message(int32_t flag) {
    try {
        if (const auto handler = m_script->handler.lock())
            handler->onMessage(static_cast<_Zt3dBufferFlag>(flag));
    } catch (const std::exception& e) {
        ++m_failures;
        m_lastFailure = e.what();
    }
}

// Adds a single character, so only indexes 0 to 9 give a digit; 10 would give a colon.
std::u16string ScriptedName(int index) { return u"Camera " + std::u16string(1, char16_t(u'0' + index)); }

std::shared_ptr<kiv::CaptureDeviceBase> ScriptedDevice(std::shared_ptr<DeviceScript> script) {
    return std::make_shared<Device>(std::move(script));
}

std::shared_ptr<kiv::PlatformBase> ScriptedPlatform(std::shared_ptr<PlatformScript> script) {
    return std::make_shared<Platform>(std::move(script));
}

// Only the status and Win32 kinds use `value`, and BadAlloc carries neither value nor text.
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
    // Reached only for a value outside the enumeration; the function is declared noreturn and must
    // not fall off its end.
    throw std::logic_error("unknown kind");
}

}  // namespace camtest
