/*
 * Exposes one capture device to a client: its profiles, streams, power states, properties,
 * projection data and streaming status. The constructor attaches to the camera and the destructor
 * detaches, with m_attached under a mutex keeping the two paired. Methods check pointers, take
 * their own shared_ptr through Device, and run the work inside a SafeExecute variant that yields
 * the HRESULT. Where the caller's identity matters, client ids are scoped to its process and its
 * priority is admitted before the device is used. Streams, enumerators and subscriptions are
 * separate objects handed back to the client.
 */
#include "service/com/ZtDevice.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "service/com/ClientPeers.h"
#include "service/com/ZtActiveStream.h"
#include "service/com/ZtDataEnum.h"
#include "service/common/Win32Exception.h"

namespace {

// The property id as the capture device takes it: the same 32 bits.
uint32_t PropertyId(int32_t prop) { return static_cast<uint32_t>(prop); }

// The id the core knows the caller's `clientId` by: scoped by the caller's process, so that no
// process names another's client.
std::optional<uint64_t> ScopedClientId(uint64_t clientId, const kiv::com::Peer& peer) {
    std::optional<uint64_t> scoped = kiv::com::ClientIds::Instance().Scoped(clientId, peer);
    // An empty result is logged here and left to the callers, AddClient and SetPowerState, which
    // both answer E_ACCESSDENIED before they touch the device. Both must scope ids this way, or a
    // power request would not name the client that was added.
    if (!scoped)
        TQ_LOG(tqsdk::LOG_WARN, "Client id %llu refused to process %u: it names %zu ids already",
               static_cast<unsigned long long>(clientId), static_cast<unsigned>(peer.pid),
               kiv::com::ClientIds::kIdsPerProcess);
    return scoped;
}

// A priority that is not admitted is no error: the call goes on with the one AdmittedPriority
// returned, and the log tells of the difference.
uint32_t PriorityFor(uint32_t asked, const kiv::com::Peer& peer) {
    const uint32_t priority = kiv::com::AdmittedPriority(asked, peer);
    if (priority != asked)
        TQ_LOG(tqsdk::LOG_WARN, "Priority %d of process %u (user %u) taken as %d", static_cast<int>(asked),
               static_cast<unsigned>(peer.pid), static_cast<unsigned>(peer.uid), static_cast<int>(priority));
    return priority;
}

}  // namespace

// The client need not call AttachClient first. If this attach fails, AttachClient can try again
// later, because m_attached is still false.
CZt3dDevice::CZt3dDevice(const std::shared_ptr<kiv::CaptureDeviceBase>& device) : m_device(device) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    kiv::com::SafeExecute([this] { AttachBody(); });  // a failed attach still makes the object
}

CZt3dDevice::~CZt3dDevice() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    kiv::com::SafeExecute([this] { DetachBody(); });
}

// Callers keep the returned pointer for the length of their work, so the device cannot be
// destroyed under them.
std::shared_ptr<kiv::CaptureDeviceBase> CZt3dDevice::Device() const {
    return std::shared_ptr<kiv::CaptureDeviceBase>(m_device);
}

// Attaches at most once until the next detach. The mutex is held across the device call, so that
// two threads cannot both find m_attached false and attach twice. A status other than
// KZT_STATUS_NO_ERROR throws nothing; it only leaves m_attached false.
void CZt3dDevice::AttachBody() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
    std::lock_guard lock(m_attachMutex);
    if (m_attached) return;
    // A camera that did not open leaves nothing to give back.
    m_attached = device->AttachClient() == KZT_STATUS_NO_ERROR;
}

// Attaches are not counted: attach, attach, detach makes one AttachClient and one DetachClient on
// the device, and a further detach does nothing.
void CZt3dDevice::DetachBody() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    std::lock_guard lock(m_attachMutex);
    const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
    if (!m_attached) return;
    m_attached = false;  // given back even when the close fails
    device->DetachClient();
}

HRESULT CZt3dDevice::GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                                 IZt3dDataEnum** ppDataEnum) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!ppDataEnum) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg - null pointer");
        return E_POINTER;
    }
    const uint32_t priority = PriorityFor(clientPriority, kiv::com::CallerPeer());
    // The enumerator uses the device only in its constructor, so the local pointer may go when
    // this body ends. The output is written only once the object exists.
    return kiv::com::SafeExecute([&] {
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        *ppDataEnum = new CZt3dDataEnum(isAdaptive, priority, clientType, *device);
    });
}

HRESULT CZt3dDevice::AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync,
                               VARIANT streamsProfileInfo, IZt3dBufferCb* pBufCb, uint32_t clientPriority,
                               uint32_t clientType, IZt3dActiveStream** ppActiveStream) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!pBufCb || !ppActiveStream) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    // Read once, so that the scoped id, the admitted priority and the process record all describe
    // the same caller.
    const kiv::com::Peer peer = kiv::com::CallerPeer();
    const std::optional<uint64_t> scoped = ScopedClientId(clientId, peer);
    if (!scoped) return E_ACCESSDENIED;
    const uint32_t priority = PriorityFor(clientPriority, peer);
    return kiv::com::SafeExecute([&] {
        // The shared_ptr gives back exactly one reference, so one is taken for it first. If the
        // stream cannot be made, unwinding returns it.
        pBufCb->AddRef();
        // Should the control block not be had, the deleter gives the reference back at once.
        std::shared_ptr<IZt3dBufferCb> callback(pBufCb, kiv::Releaser());
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        const kiv::ClientProcess process{static_cast<uint32_t>(peer.pid), static_cast<uint32_t>(peer.uid),
                                         peer.connection};
        *ppActiveStream = new CZt3dActiveStream(*scoped, process, isAdaptive, sync, streamsProfileInfo, callback,
                                                *device, priority, clientType);
    });
}

// A malformed set, or one with an unknown format, throws and comes back as a failed call with
// isValid unwritten. Only a set that could be read gets a 1 or 0. Any non-zero sync counts as yes,
// unlike the flags here that are compared with 1.
HRESULT CZt3dDevice::IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        KIV_CHECK_BODY_POINTER(isValid);
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        const kiv::ProfileSet set =
            kiv::ProfileSet::Of(kiv::com::ProfileInfoListFromVariant(streamsProfileInfo), sync != 0);
        *isValid = device->IsStreamProfileSetValid(set) ? 1 : 0;
    });
}

HRESULT CZt3dDevice::SetPowerState(uint64_t ownId, uint32_t streamId, uint32_t state) {
    const std::optional<uint64_t> scoped = ScopedClientId(ownId, kiv::com::CallerPeer());
    if (!scoped) return E_ACCESSDENIED;
    const uint64_t clientId = *scoped;
    KZTPowerState::State previous = 0;
    const auto type = static_cast<KZTCapture::StreamType>(streamId);
    const HRESULT hr = kiv::com::SafeExecuteEx2([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        // Read before the change, since afterwards the old state could no longer be asked for.
        previous = Device()->QueryPowerState(type);
        Device()->SetPowerState(clientId, type, state);
    });
    TQ_LOG(tqsdk::LOG_DEBUG, "CZt3dDevice::SetPowerState RETURN: %d", static_cast<int>(hr));
    // Tries to put the earlier state back: if the stream was in state 2 and the change to 3
    // failed, 2 is set again. The result of this second call is dropped, so the caller gets the
    // error of its own request.
    if (hr != S_OK) kiv::com::SafeExecuteEx2([&] { Device()->SetPowerState(clientId, type, previous); });
    return hr;
}

HRESULT CZt3dDevice::QueryPowerState(uint32_t streamId, uint32_t* state) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        KIV_CHECK_BODY_POINTER(state);
        *state = Device()->QueryPowerState(static_cast<KZTCapture::StreamType>(streamId));
    });
}

// All five outputs are required; one null pointer fails the call before the device is asked.
HRESULT CZt3dDevice::QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                                       int32_t* isAuto) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!min || !max || !step || !def || !isAuto) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg - some or all null");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        // The whole answer is fetched before the first output is written, so a failure leaves all
        // five as they were.
        const KZTCapture::Device::PropertyInfo info = Device()->QueryPropertyInfo(PropertyId(prop));
        *min = info.min;
        *max = info.max;
        *step = info.step;
        *def = info.defaultValue;
        *isAuto = info.isAutoCapable;
    });
}

HRESULT CZt3dDevice::QueryProperty(int32_t prop, float* value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!value) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] { *value = Device()->QueryProperty(PropertyId(prop)); });
}

HRESULT CZt3dDevice::SetPropertyAuto(int32_t prop, int32_t ifauto, float value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecute([&] { Device()->SetPropertyAuto(PropertyId(prop), ifauto, value); });
}

HRESULT CZt3dDevice::QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!ifauto || !value) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        // Both halves come from one call to the device, so the flag and the value belong together.
        const std::pair<bool, float> answer = Device()->QueryPropertyAuto(PropertyId(prop));
        *ifauto = answer.first ? 1 : 0;
        *value = answer.second;
    });
}

HRESULT CZt3dDevice::SetProperty(int32_t prop, float value) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecute([&] { Device()->SetProperty(PropertyId(prop), value); });
}

namespace {

// The caller's array for a projection blob: VT_ARRAY | VT_UI1 of one dimension, one byte an element.
SAFEARRAY* ByteArrayOf(const VARIANT& data) {
    // The null test has to come before the calls that read the array. The element size is checked
    // as well because vt is only the variant's statement about the array, and the copy relies on
    // one byte per element.
    if (data.vt != (VT_ARRAY | VT_UI1) || !data.parray || SafeArrayGetDim(data.parray) != 1 ||
        SafeArrayGetElemsize(data.parray) != 1)
        throw std::invalid_argument("projection data: not a one-dimensional byte array");
    return data.parray;
}

size_t ElementsOf(SAFEARRAY* array) {
    // The starting bounds describe an empty array, and a failed query or an upper bound below the
    // lower one counts as 0 elements.
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)) ||
        upper < lower)
        return 0;
    // Both bounds are inclusive, hence the 1: bounds 5 to 14 hold 10 elements. The arithmetic is
    // done in 64 bits because the span between a very low and a very high bound may not fit in a
    // LONG.
    return static_cast<size_t>(static_cast<int64_t>(upper) - lower + 1);
}

// Copies the blob `make` builds to the start of the caller's array and stores its length in `size`.
// The array keeps its bounds; one with too little room gets nothing, and `size` stays as it was.
void CopyBlob(int32_t* size, VARIANT* data, const std::function<std::vector<unsigned char>()>& make) {
    SAFEARRAY* array = ByteArrayOf(*data);
    void* bytes = nullptr;
    // Besides giving the address of the data, this locks the array, so that it cannot be resized
    // or destroyed while the blob is built and copied.
    HRESULT hr = SafeArrayAccessData(array, &bytes);
    if (FAILED(hr)) throw quorin::win32::Win32Exception("SafeArrayAccessData", static_cast<DWORD>(hr));
    bool accessed = true;
    // Covers the exits by exception, from make or from the size test. The flag is cleared before
    // the explicit release below, so the array is released once even when that release fails and
    // throws.
    kiv::ScopeGuard release([&] {
        if (accessed) SafeArrayUnaccessData(array);
    });
    const std::vector<unsigned char> blob = make();
    // An exact fit is accepted. With an array of 100 bytes, a blob of 96 sets size to 96 and
    // leaves the last 4 bytes alone, while a blob of 101 throws.
    if (blob.size() > ElementsOf(array))
        throw std::invalid_argument("projection data: the array is too short");
    *size = static_cast<int32_t>(blob.size());
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!blob.empty()) std::memcpy(bytes, blob.data(), blob.size());
    accessed = false;
    // Called by hand rather than left to the guard, so that a failure can be reported to the
    // caller.
    hr = SafeArrayUnaccessData(array);
    if (FAILED(hr)) throw quorin::win32::Win32Exception("SafeArrayUnaccessData", static_cast<DWORD>(hr));
}

}  // namespace

// The subscriber's handle. The client's callback is referenced by this object and by the forwarding
// callback inside the core's subscription; it is released once, when the later of the two goes.
//
// Threads: created on an RPC thread; its last Release may come on any thread.
class CZt3dClientStreamingUpdatesSubscription final
    : public kiv::UnknownBase<IZt3dClientStreamingUpdatesSubscription,
                              &IID_IZt3dClientStreamingUpdatesSubscription> {
  public:
    CZt3dClientStreamingUpdatesSubscription(
        std::shared_ptr<IZt3dClientsStreamingStatusCb> callback,
        std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> subscription)
        : m_callback(std::move(callback)), m_subscription(std::move(subscription)) {}

  private:
    // The core subscription ends first, then this object's reference on the callback goes.
    ~CZt3dClientStreamingUpdatesSubscription() override = default;

    // Must stay declared before m_subscription: members are destroyed in reverse order, and that
    // is what ends the subscription before this reference goes.
    std::shared_ptr<IZt3dClientsStreamingStatusCb> m_callback;
    std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> m_subscription;
};

namespace kiv::com {

_ZtDeviceStreamingInfo ConvertDeviceStreamingInfo(const ClientsNotification::DeviceStreamingInfo& info) {
    // The room is taken from the outgoing array itself, so the limit follows if the size of that
    // array changes.
    constexpr int32_t kRoom = static_cast<int32_t>(std::size(_ZtDeviceStreamingInfo{}.streams));
    // Zeroed as a whole, so that entries past the count carry zeros to the client and not leftover
    // memory.
    _ZtDeviceStreamingInfo out{};
    out.kztDeviceModel = info.deviceModel;
    // A negative count becomes 0, and one above the room is cut to it, so the loop stays inside
    // the outgoing array.
    const int32_t count = std::clamp(info.numOfStreams, 0, kRoom);
    for (int32_t i = 0; i < count; ++i) {
        out.streams[i].kztStreamType = static_cast<int32_t>(info.streams[i].streamType);
        out.streams[i].numOfClients = info.streams[i].numOfClients;
        out.streams[i].numSDKClient = info.streams[i].numSDKClient;
    }
    // The clamped count, not the core's: a reader that trusts it must not run past the entries
    // filled above.
    out.numOfStreams = count;
    return out;
}

}  // namespace kiv::com

HRESULT CZt3dDevice::GetSerializedProjectionSize(int32_t* size) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!size) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        // Builds the whole blob just to measure it. Nothing is kept for the later
        // GetSerializedProjectionData call, which builds it anew and checks the room again.
        const size_t length = Device()->GetSerializedProjectionData().size();
        *size = static_cast<int32_t>(length);
    });
}

// The caller provides the byte array inside data. The incoming value of size is not read; it only
// receives the length.
HRESULT CZt3dDevice::GetSerializedProjectionData(int32_t* size, VARIANT* data) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!size || !data) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute(
        [&] { CopyBlob(size, data, [this] { return Device()->GetSerializedProjectionData(); }); });
}

// Only 1 asks for the rectified form. GetSerializedProjectionSize measures the other blob, so its
// answer does not tell how much room is needed here.
HRESULT CZt3dDevice::GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width,
                                                               int32_t height, int32_t rectified) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    if (!size || !data) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        CopyBlob(size, data, [&] {
            return Device()->GetPlatformCameraSerializedProjectionData(width, height, rectified == 1);
        });
    });
}

HRESULT CZt3dDevice::GetName(uint32_t clientType, BSTR* name) {
    if (!name) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        const std::u16string text = Device()->Name(static_cast<kiv::ClientType>(clientType));
        // The argument is never null, so a null result can only mean that memory ran out. On
        // success the string belongs to the caller, who frees it with SysFreeString.
        BSTR made = SysAllocString(text.c_str());
        if (!made) throw std::bad_alloc();
        *name = made;
    });
}

HRESULT CZt3dDevice::GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) {
    if (!devInfo) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute(
        [&] { *devInfo = Device()->GetDeviceInfo(static_cast<kiv::ClientType>(clientType)); });
}

HRESULT CZt3dDevice::SubscribeClientStreamingUpdate(
    IZt3dClientsStreamingStatusCb* deviceDataHandler,
    IZt3dClientStreamingUpdatesSubscription** ppClientStreamingUpdatesSubscription) {
    if (!deviceDataHandler || !ppClientStreamingUpdatesSubscription) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute([&] {
        // One reference serves the lambda and the handle together: both hold copies of the same
        // shared_ptr, and the last to go releases it.
        deviceDataHandler->AddRef();
        std::shared_ptr<IZt3dClientsStreamingStatusCb> callback(deviceDataHandler, kiv::Releaser());
        std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        // The core calls this outside its locks, one call at a time per subscriber; a client's
        // failure is its own and never reaches the core.
        auto subscription = device->SubscribeClientStreamingUpdate(
            [callback](kiv::ClientsNotification::DeviceStreamingInfo info) {
                callback->OnClientStreamingUpdate(kiv::com::ConvertDeviceStreamingInfo(info));
            });
        // The handle needs only the callback and the subscription, so this method's hold on the
        // device ends before the handle is made.
        device.reset();
        *ppClientStreamingUpdatesSubscription =
            new CZt3dClientStreamingUpdatesSubscription(std::move(callback), std::move(subscription));
    });
}

HRESULT CZt3dDevice::QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) {
    if (!info) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Invalid arg");
        return E_POINTER;
    }
    return kiv::com::SafeExecute(
        [&] { *info = kiv::com::ConvertDeviceStreamingInfo(Device()->QueryDeviceStreamingInfo()); });
}

HRESULT CZt3dDevice::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        KIV_CHECK_BODY_POINTER(info);
        // Fetched before the record is cleared, so a failure here leaves the caller's memory as it
        // was.
        const std::shared_ptr<kiv::CaptureDeviceBase> device = Device();
        // The device leaves the record alone when it has no platform camera, and the answer is S_OK
        // all the same: what the caller gets back must not be whatever its memory held.
        std::memset(info, 0, sizeof *info);
        device->QueryPlatformCameraInfo(info);
    });
}

HRESULT CZt3dDevice::SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) {
    return kiv::com::SafeExecute([&] {
        kiv::ScopeLog trace(__PRETTY_FUNCTION__);
        // Only 1 selects the rectified form; any other value counts as no.
        Device()->SetPlatformCameraResolution(rectified == 1, resolution);
    });
}

// Does nothing while the constructor's attach still holds; it matters after a failed attach or a
// DetachClient.
HRESULT CZt3dDevice::AttachClient() {
    return kiv::com::SafeExecute([this] { AttachBody(); });
}

// After this the destructor finds m_attached false and does not detach a second time.
HRESULT CZt3dDevice::DetachClient() {
    return kiv::com::SafeExecute([this] { DetachBody(); });
}
