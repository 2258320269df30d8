/*
 * Turns operations on a capture device into COM calls on an interface fetched from the device
 * holder for each call, and turns the results into C++ values or exceptions. Plain queries and
 * settings go through Forward; profile sets and projection data travel as VARIANT arrays built and
 * unpacked by the helpers. Streams need more: AddClient runs the service call on a task that then
 * stays parked on a shared context until the stream's last owner lets go. The destructor wakes the
 * tasks of streams still in use and joins every kept task.
 */
#include "client/service/CaptureDeviceClient.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "DeviceRecords.h"
#include "VideoFormats.h"
#include "client/service/ActiveStreamClient.h"
#include "kiv/LocationText.h"
#include "kiv/ScopeLog.h"
#include "platform/comsafearray.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

namespace kiv::com {

namespace {

using quorin::win32::Win32Exception;

constexpr const char* kSource = "CaptureDeviceClient";
// These texts go into the exceptions, and in one case the log records, of the operation they name,
// so a failure can be traced to its call.
constexpr const char* kQueryPlatformCameraInfo =
    "kztStatus kiv::com::CaptureDeviceClient::QueryPlatformCameraInfo(_ZtPlatformCameraInfo *)";
constexpr const char* kSetPlatformCameraResolution =
    "kztStatus kiv::com::CaptureDeviceClient::SetPlatformCameraResolution(bool, _ZtResolution)";
constexpr const char* kPlatformProjection =
    "std::vector<unsigned char, std::allocator<unsigned char>> "
    "kiv::com::CaptureDeviceClient::GetPlatformCameraSerializedProjectionData(int, int, bool)";
constexpr const char* kName =
    "std::basic_string<__wchar_t, std::char_traits<__wchar_t>, std::allocator<__wchar_t>> "
    "kiv::com::CaptureDeviceClient::Name(kiv::ClientType) const";
constexpr const char* kAddClient =
    "std::shared_ptr<kiv::ActiveStreamClientBase> kiv::com::CaptureDeviceClient::AddClient(const "
    "kiv::StreamStartParameters &)";
constexpr const char* kStartTask = "lambda []()-><unknown-type>::operator()()-><unknown-type>";
constexpr const char* kIsValid =
    "bool kiv::com::CaptureDeviceClient::IsStreamProfileSetValid(const kiv::ProfileSet &)";
constexpr const char* kSubscribe =
    "std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> "
    "kiv::com::CaptureDeviceClient::SubscribeClientStreamingUpdate(std::function<void "
    "(kiv::ClientsNotification::DeviceStreamingInfo)>)";
constexpr const char* kQueryStreaming =
    "kiv::ClientsNotification::DeviceStreamingInfo kiv::com::CaptureDeviceClient::QueryDeviceStreamingInfo()";
constexpr const char* kGetDeviceInfo =
    "_DeviceBaseInfo kiv::com::CaptureDeviceClient::GetDeviceInfo(kiv::ClientType) const";
constexpr const char* kSetPowerState =
    "void kiv::com::CaptureDeviceClient::SetPowerState(unsigned __int64, KZTCapture::StreamType, "
    "KZTPowerState::State)";
constexpr const char* kQueryPowerState =
    "KZTPowerState::State kiv::com::CaptureDeviceClient::QueryPowerState(KZTCapture::StreamType)";
constexpr const char* kAttach = "kztStatus kiv::com::CaptureDeviceClient::AttachClient()";
constexpr const char* kDetach = "kztStatus kiv::com::CaptureDeviceClient::DetachClient()";
constexpr const char* kQueryPropertyInfo =
    "KZTCapture::Device::PropertyInfo kiv::com::CaptureDeviceClient::QueryPropertyInfo(unsigned int)";
constexpr const char* kQueryProperty = "float kiv::com::CaptureDeviceClient::QueryProperty(unsigned int)";
constexpr const char* kQueryPropertyAuto =
    "std::pair<bool, float> kiv::com::CaptureDeviceClient::QueryPropertyAuto(unsigned int)";
constexpr const char* kSetPropertyAuto =
    "void kiv::com::CaptureDeviceClient::SetPropertyAuto(unsigned int, int, float)";
constexpr const char* kSetProperty = "void kiv::com::CaptureDeviceClient::SetProperty(unsigned int, float)";
constexpr const char* kProjectionSize =
    "unsigned __int64 kiv::com::CaptureDeviceClient::GetSerializedProjectionSize()";
constexpr const char* kProjection =
    "std::vector<unsigned char, std::allocator<unsigned char>> "
    "kiv::com::CaptureDeviceClient::GetSerializedProjectionData()";
constexpr const char* kDestructor = "kiv::com::CaptureDeviceClient::~CaptureDeviceClient()";

// No camera offers this many profiles: an enumerator that never ends is the service's fault.
constexpr size_t kMaxProfiles = 65536;

using DeviceHolder = CaptureDeviceClient::DeviceHolder;

// One service call on an interface fetched for it; anything but S_OK throws `text`.
template <class Call>
void Forward(const DeviceHolder& holder, const std::string& text, Call&& call) {
    // The inner block releases the interface and its apartment guard before a failure is thrown.
    // S_FALSE throws as well, so a call with a meaningful second success code cannot go through
    // here.
    HRESULT hr;
    {
        auto device = holder.get();
        hr = call(device.first.get());
    }
    if (hr != S_OK) throw Win32Exception(text, hr);
}

// The profile set VARIANT: an array of VARIANT, each the 28 bytes of one _ZtProfileInfo, in list
// order. Unknown formats throw before anything is built; array failures throw ATL::CAtlException.
void ToVariant(const std::vector<ProfileInfo>& profiles, VARIANT* out, const std::string& text) {
    // The braces below fill the record by position, so their order has to follow the fields of
    // _ZtProfileInfo.
    std::vector<_ZtProfileInfo> records;
    records.reserve(profiles.size());
    for (const ProfileInfo& p : profiles)
        records.push_back({p.width, p.height, p.fps, WireFormatOf(p.format), p.streamType, p.options,
                           static_cast<int32_t>(p.clientType)});
    ATL::CComSafeArray<VARIANT> set(static_cast<ULONG>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        // Two profiles give an outer array of two elements, each with its own 28-byte array.
        ATL::CComSafeArray<BYTE> bytes(sizeof(_ZtProfileInfo));
        std::memcpy(&bytes.GetAt(0), &records[i], sizeof(_ZtProfileInfo));
        VARIANT element;
        VariantInit(&element);
        element.vt = VT_ARRAY | VT_UI1;
        // The element only borrows the array, which `bytes` destroys at the end of the pass;
        // clearing the element too would free it twice. SetAt stores a copy.
        element.parray = bytes.m_psa;
        set.SetAt(static_cast<LONG>(i), element);
    }
    VARIANT finished;
    VariantInit(&finished);
    finished.vt = VT_ARRAY | VT_VARIANT;
    finished.parray = set.m_psa;
    // Makes a deep copy, since `set` destroys its own array on return. VariantCopy clears the
    // target first, so `out` must already be an initialised VARIANT, as VariantOwner provides.
    const HRESULT hr = VariantCopy(out, &finished);
    if (FAILED(hr)) throw Win32Exception(text, hr);
}

// Clears a VARIANT the operation owns on every way out.
struct VariantOwner {
    VARIANT value;
    // Without this the destructor would clear whatever type and pointer happened to be in memory.
    VariantOwner() { VariantInit(&value); }
    ~VariantOwner() { VariantClear(&value); }
    // Two owners of one VARIANT would clear the same array twice.
    VariantOwner(const VariantOwner&) = delete;
    VariantOwner& operator=(const VariantOwner&) = delete;
};

// Offers the service a byte array of `capacity` elements and copies back what it says it wrote,
// never more than the array it returned holds.
template <class Call>
std::vector<unsigned char> ProjectionBytes(size_t capacity, const char* text, Call&& call) {
    // A negative size from the service is a count no array can have: the array library refuses it.
    if (capacity > static_cast<size_t>(INT32_MAX)) ATL::AtlThrow(E_OUTOFMEMORY);
    VariantOwner data;
    data.value.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(capacity));
    if (!data.value.parray) ATL::AtlThrow(E_OUTOFMEMORY);
    // The type is set only once the array exists: until then the VARIANT is empty and its
    // destructor frees nothing.
    data.value.vt = VT_ARRAY | VT_UI1;
    int32_t size = 0;
    // The service gets the VARIANT itself and may put something else in it, so type, dimension and
    // element type are checked afresh below.
    call(&size, &data.value);
    // A reported size of zero or less is an empty result, not an error, and the array is not
    // looked at.
    if (size <= 0) return {};
    VARTYPE type = VT_EMPTY;
    SAFEARRAY* array = data.value.vt == (VT_ARRAY | VT_UI1) ? data.value.parray : nullptr;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)) || type != VT_UI1)
        throw Win32Exception(text, DISP_E_TYPEMISMATCH);
    // If the service reports 500 bytes but the array holds 400, 400 are copied.
    const size_t count = std::min<size_t>(static_cast<size_t>(size), array->rgsabound[0].cElements);
    void* bytes = nullptr;
    const HRESULT hr = SafeArrayAccessData(array, &bytes);
    if (FAILED(hr)) ATL::AtlThrow(hr);
    std::vector<unsigned char> result(static_cast<const unsigned char*>(bytes),
                                      static_cast<const unsigned char*>(bytes) + count);
    // Access locks the array, and a locked array cannot be destroyed, so this has to come before
    // the VARIANT is cleared.
    SafeArrayUnaccessData(array);
    return result;
}

// The handle of one streaming-status subscription: releasing its registration releases the
// client's last reference to the service's subscription object, which ends it.
class ClientStreamingUpdatesSubscription final
    : public CaptureDeviceBase::IClientStreamingUpdatesSubscription {
  public:
    ~ClientStreamingUpdatesSubscription() override {
        ScopeLog trace(
            "<unnamed>::ClientStreamingUpdatesSubscription::~ClientStreamingUpdatesSubscription()");
    }
    // As a member it is released after the destructor's body, so the scope trace has already ended
    // by then.
    CComGitPtr<IZt3dClientStreamingUpdatesSubscription, IID_IZt3dClientStreamingUpdatesSubscription> holder;
};

// Lets the task parked in AddClient end. Setting the flag under the mutex keeps the task from
// testing it, missing the notification and then sleeping for good. The flag stays set, so a mark
// made before the task starts to wait still counts, and marking twice does no harm.
void MarkDone(CaptureDeviceClient::ClientContext& context) {
    {
        std::lock_guard lock(context.mutex);
        context.done = true;
    }
    context.condition.notify_all();
}

// The attribute lets the compiler check the arguments against the format. It has a declaration of
// its own because GCC does not take it in this place on a definition.
void LogDestructorError(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogDestructorError(int line, const char* format, ...) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(tqsdk::LOG_ERROR)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Cuts longer messages to 1023 characters and the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, kSource, line, kDestructor, "%s", text);
}

}  // namespace

CaptureDeviceClient::CaptureDeviceClient(DeviceHolder device) : m_device(device) {}

CaptureDeviceClient::~CaptureDeviceClient() {
    ScopeLog trace(kDestructor);
    try {
        for (const auto& context : m_contexts) {
            // A stream still in use gets its task woken here. An expired one needs no mark,
            // because its deleter has set the flag or is about to.
            if (!context->streamClient.expired()) MarkDone(*context);
            // Waits for the task to end while m_contexts still owns the context. If the task
            // dropped the last reference instead, it would destroy its own future and wait for
            // itself.
            if (context->task.valid()) context->task.get();
        }
    } catch (const std::future_error& e) {
        // This handler has to stand before the one for std::exception, from which future_error
        // derives and which would otherwise catch it.
        LogDestructorError(65, "std::future_error %d", e.code().value());
    } catch (const std::exception& e) {
        LogDestructorError(68, "%s", e.what());
    }
}

kztStatus CaptureDeviceClient::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    Forward(m_device, kQueryPlatformCameraInfo,
            [&](IZt3dDevice* d) { return d->QueryPlatformCameraInfo(info); });
    // A failure has already left as an exception, so callers see no other status than this one.
    return KZT_STATUS_NO_ERROR;
}

kztStatus CaptureDeviceClient::SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) {
    Forward(m_device, kSetPlatformCameraResolution,
            [&](IZt3dDevice* d) { return d->SetPlatformCameraResolution(rectified ? 1 : 0, resolution); });
    return KZT_STATUS_NO_ERROR;
}

std::vector<unsigned char> CaptureDeviceClient::GetPlatformCameraSerializedProjectionData(int width,
                                                                                          int height,
                                                                                          bool rectified) {
    // Takes two service calls: the first gives the capacity of the array offered to the second. A
    // failure in either one throws, and no partial data is returned.
    return ProjectionBytes(GetSerializedProjectionSize(), kPlatformProjection,
                           [&](int32_t* size, VARIANT* data) {
                               Forward(m_device, kPlatformProjection, [&](IZt3dDevice* d) {
                                   return d->GetPlatformCameraSerializedProjectionData(
                                       size, data, width, height, rectified ? 1 : 0);
                               });
                           });
}

std::u16string CaptureDeviceClient::Name(ClientType clientType) const {
    BSTR name = nullptr;
    struct Free {
        // A reference, not a copy: the string is allocated later, inside the call, and is freed
        // here even if Forward throws.
        BSTR& text;
        ~Free() { SysFreeString(text); }
    } free{name};
    Forward(m_device, kName,
            [&](IZt3dDevice* d) { return d->GetName(static_cast<uint32_t>(clientType), &name); });
    // A missing name becomes an empty one. The copy stops at the first null character, whatever
    // length the BSTR carries.
    return name ? std::u16string(name) : std::u16string();
}

// Reads the service's enumerator to its end and returns the records in the order they come. Any
// failure on the way throws, so a caller never gets a partial list.
std::vector<ProfileInfo> CaptureDeviceClient::Profiles(bool adaptive, ClientPriorityType priority,
                                                       ClientType clientType) {
    IZt3dDataEnum* raw = nullptr;
    HRESULT hr;
    {
        auto device = m_device.get();
        hr = device.first->GetDataEnum(adaptive ? 1 : 0, static_cast<uint32_t>(priority),
                                       static_cast<uint32_t>(clientType), &raw);
    }
    // Takes ownership before the result is checked, so an enumerator handed over along with an
    // unexpected code is still released.
    const std::shared_ptr<IZt3dDataEnum> enumerator(raw, Releaser{});
    if (hr != S_OK) throw Win32Exception("GetDataEnum", hr);
    if (!enumerator) throw Win32Exception("GetDataEnum", E_POINTER);
    std::vector<ProfileInfo> profiles;
    _ZtProfileInfo record{};
    for (;;) {
        hr = enumerator->GetNext(&record);
        // S_FALSE is the normal end of the list, which is why these calls do not use Forward.
        if (hr == S_FALSE) break;
        if (hr != S_OK) throw Win32Exception("pDataEnum->GetNext", hr);
        // Checked before the append: 65536 profiles are accepted, and one more record throws.
        if (profiles.size() == kMaxProfiles) throw Win32Exception("pDataEnum->GetNext", E_UNEXPECTED);
        // ProfileInfo starts with format and stream type, while the wire record starts with width
        // and height. The braces fill by position, so keep this order in step with the struct.
        profiles.push_back({PixelFormatOf(record.format), record.streamType, record.width, record.height,
                            record.fps, record.options, static_cast<ClientType>(record.clientType)});
    }
    return profiles;
}

// Starts a stream on a task of its own and waits for the outcome. The task settles the promise
// with the client or with the failure, which is rethrown here. After success this function returns
// while the task stays parked on the context. The task borrows `profiles` and `promise` from this
// frame, so it must not use them once the promise is settled; `request` is copied for it.
std::shared_ptr<ActiveStreamClientBase> CaptureDeviceClient::AddClient(const StreamStartParameters& request) {
    const ProfileSet profileSet = request.profileSet;
    VariantOwner profiles;
    ToVariant(profileSet.profiles, &profiles.value, LocationText(kAddClient, kSource, 235));

    std::promise<std::shared_ptr<ActiveStreamClient>> promise;
    std::future<std::shared_ptr<ActiveStreamClient>> started = promise.get_future();
    const auto context = std::make_shared<ClientContext>();
    // The context owns the task's future, so the lambda captures it weakly and no cycle arises.
    // The lock in the task's first line succeeds because AddClient holds the context while it
    // waits for the promise.
    context->task = std::async(std::launch::async, [this, weakContext = std::weak_ptr<ClientContext>(context),
                                                    request, &profiles, &promise]() {
        const std::shared_ptr<ClientContext> context = weakContext.lock();
        try {
            const std::shared_ptr<StreamClientHandler> handler = request.handler.lock();
            // A handler that is already gone fails the start before the service is called.
            if (!handler) throw std::bad_weak_ptr();
            const std::shared_ptr<IZt3dBufferCb> callback(new CZt3dBufferCb(handler), Releaser{});
            IZt3dActiveStream* raw = nullptr;
            HRESULT hr;
            {
                auto device = m_device.get();
                // The service learns only whether the stream is adaptive, as 1 or 0; the exact
                // type is kept in the client object made below.
                hr = device.first->AddClient(request.clientId, request.adaptiveness != NOT_ADAPTIVE ? 1 : 0,
                                             request.profileSet.sync ? 1 : 0, profiles.value, callback.get(),
                                             static_cast<uint32_t>(request.priority),
                                             static_cast<uint32_t>(request.clientType), &raw);
            }
            std::shared_ptr<IZt3dActiveStream> stream(raw, Releaser{});
            // Unlike in Forward, other success codes than S_OK pass. A success without a stream
            // object is caught by the next check.
            if (FAILED(hr)) throw Win32Exception(LocationText(kStartTask, kSource, 259), hr);
            if (!stream) throw Win32Exception(LocationText(kStartTask, kSource, 259), E_POINTER);
            ActiveStreamClient::StreamHolder holder;
            // Registers the stream with the holder, so that later calls can fetch it from other
            // threads.
            holder.reset(std::move(stream));
            // The owner's last release lets this task end.
            std::shared_ptr<ActiveStreamClient> client(
                new ActiveStreamClient(callback, holder, request.adaptiveness, request.priority,
                                       request.profileSet),
                [weakContext](ActiveStreamClient* streamClient) {
                    // The client may outlive the device and its contexts; then there is no task
                    // left to wake and only the delete remains. Otherwise the task is let go
                    // before the stream shuts down.
                    if (const auto owner = weakContext.lock()) MarkDone(*owner);
                    delete streamClient;
                });
            // Hands over the task's own reference: a parked task that still owned the client would
            // keep the deleter, and so its own wake-up, from running.
            promise.set_value(std::move(client));
        } catch (...) {
            promise.set_exception(std::current_exception());
            return;
        }
        std::unique_lock lock(context->mutex);
        // The predicate covers a client released before this wait begins, and wake-ups without a
        // notification.
        context->condition.wait(lock, [&] { return context->done; });
    });

    std::shared_ptr<ActiveStreamClient> client;
    try {
        client = started.get();
    } catch (...) {
        context->task.get();  // ended with the failure: nothing stays parked
        throw;
    }
    // Must be set before the context is listed. An unset weak pointer counts as expired, so the
    // destructor would skip the mark and wait forever for a task nobody wakes.
    context->streamClient = client;
    {
        // Concurrent AddClient calls append to the same list.
        std::lock_guard lock(m_contextsMutex);
        m_contexts.push_back(context);
    }
    return client;
}

// The verdict comes back in `valid`, not in the result code: S_OK with 0 means false, while any
// other code throws. A profile with an unknown format also throws, in ToVariant, before the
// service is asked.
bool CaptureDeviceClient::IsStreamProfileSetValid(const ProfileSet& profiles) {
    VariantOwner set;
    ToVariant(profiles.profiles, &set.value, LocationText(kIsValid, kSource, 300));
    int32_t valid = 0;
    Forward(m_device, LocationText(kIsValid, kSource, 305), [&](IZt3dDevice* d) {
        return d->IsStreamProfileSetValid(set.value, profiles.sync ? 1 : 0, &valid);
    });
    return valid != 0;
}

// The subscription lasts as long as the returned handle, so a caller that drops the handle gets no
// further updates.
std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription>
CaptureDeviceClient::SubscribeClientStreamingUpdate(
    std::function<void(ClientsNotification::DeviceStreamingInfo)> update) {
    IZt3dClientStreamingUpdatesSubscription* raw = nullptr;
    HRESULT hr;
    {
        auto device = m_device.get();
        auto* callback = new CZt3dClientsStreamingStatusCb(std::move(update));
        hr = device.first->SubscribeClientStreamingUpdate(callback, &raw);
        // Runs whether the call worked or not. If the service kept no reference, this destroys the
        // callback together with the `update` function it was given.
        callback->Release();  // from here the service's proxy alone keeps it
    }
    // Owned before the checks, so that an object returned with an unexpected code is released too.
    std::shared_ptr<IZt3dClientStreamingUpdatesSubscription> subscription(raw, Releaser{});
    if (hr != S_OK) throw Win32Exception(kSubscribe, hr);
    if (!subscription) throw Win32Exception(kSubscribe, E_POINTER);
    auto handle = std::make_shared<ClientStreamingUpdatesSubscription>();
    handle->holder.reset(std::move(subscription));
    return handle;
}

ClientsNotification::DeviceStreamingInfo CaptureDeviceClient::QueryDeviceStreamingInfo() {
    _ZtDeviceStreamingInfo info{};
    Forward(m_device, kQueryStreaming, [&](IZt3dDevice* d) { return d->QueryDeviceStreamingInfo(&info); });
    return FromZtDeviceStreamingInfo(info);
}

_DeviceBaseInfo CaptureDeviceClient::GetDeviceInfo(ClientType clientType) const {
    _DeviceBaseInfo info{};
    Forward(m_device, kGetDeviceInfo,
            [&](IZt3dDevice* d) { return d->GetDeviceInfo(static_cast<uint32_t>(clientType), &info); });
    // The texts come from another process; this makes each end within its field before callers
    // treat them as strings.
    TerminateTexts(info);
    return info;
}

void CaptureDeviceClient::SetPowerState(uint64_t clientId, KZTCapture::StreamType type,
                                        KZTPowerState::State state) {
    Forward(m_device, kSetPowerState,
            [&](IZt3dDevice* d) { return d->SetPowerState(clientId, type, state); });
}

KZTPowerState::State CaptureDeviceClient::QueryPowerState(KZTCapture::StreamType type) {
    uint32_t state = 0;
    Forward(m_device, kQueryPowerState, [&](IZt3dDevice* d) { return d->QueryPowerState(type, &state); });
    return state;
}

// No count of attaches is kept here: each call goes to the service, and pairing it with
// DetachClient is up to the caller.
kztStatus CaptureDeviceClient::AttachClient() {
    Forward(m_device, kAttach, [](IZt3dDevice* d) { return d->AttachClient(); });
    return KZT_STATUS_NO_ERROR;
}

kztStatus CaptureDeviceClient::DetachClient() {
    Forward(m_device, kDetach, [](IZt3dDevice* d) { return d->DetachClient(); });
    return KZT_STATUS_NO_ERROR;
}

// Answers 0 instead of throwing when the device cannot be reached, unlike GetDeviceInfo. The
// result code is not examined: the record starts zeroed, so a call that writes nothing also gives
// 0.
KZTCapture::DeviceModel CaptureDeviceClient::DeviceModel(ClientType clientType) const {
    _DeviceBaseInfo info{};
    try {
        auto device = m_device.get();
        device.first->GetDeviceInfo(static_cast<uint32_t>(clientType), &info);
    } catch (const std::exception&) {
        return static_cast<KZTCapture::DeviceModel>(0);
    }
    return static_cast<KZTCapture::DeviceModel>(info.deviceModel);
}

KZTCapture::Device::PropertyInfo CaptureDeviceClient::QueryPropertyInfo(uint32_t property) {
    KZTCapture::Device::PropertyInfo info{};
    Forward(m_device, kQueryPropertyInfo, [&](IZt3dDevice* d) {
        // The service writes straight into the fields of the result, so the arguments must keep
        // the order minimum, maximum, step, default, auto capability. The id is passed as a signed
        // number: 0xFFFFFFFF arrives as -1.
        return d->QueryPropertyInfo(static_cast<int32_t>(property), &info.min, &info.max, &info.step,
                                    &info.defaultValue, &info.isAutoCapable);
    });
    return info;
}

float CaptureDeviceClient::QueryProperty(uint32_t property) {
    float value = 0;
    Forward(m_device, kQueryProperty,
            [&](IZt3dDevice* d) { return d->QueryProperty(static_cast<int32_t>(property), &value); });
    return value;
}

std::pair<bool, float> CaptureDeviceClient::QueryPropertyAuto(uint32_t property) {
    int32_t isAuto = 0;
    float value = 0;
    Forward(m_device, kQueryPropertyAuto, [&](IZt3dDevice* d) {
        return d->QueryPropertyAuto(static_cast<int32_t>(property), &isAuto, &value);
    });
    // The first value tells whether automatic control is on, the second is the property's value.
    return {isAuto != 0, value};
}

void CaptureDeviceClient::SetPropertyAuto(uint32_t property, int isAuto, float value) {
    Forward(m_device, kSetPropertyAuto, [&](IZt3dDevice* d) {
        // `isAuto` is passed on as the caller gave it, not reduced to 0 or 1.
        return d->SetPropertyAuto(static_cast<int32_t>(property), isAuto, value);
    });
}

void CaptureDeviceClient::SetProperty(uint32_t property, float value) {
    Forward(m_device, kSetProperty,
            [&](IZt3dDevice* d) { return d->SetProperty(static_cast<int32_t>(property), value); });
}

size_t CaptureDeviceClient::GetSerializedProjectionSize() {
    int32_t size = 0;
    Forward(m_device, kProjectionSize, [&](IZt3dDevice* d) { return d->GetSerializedProjectionSize(&size); });
    // Widening through 64 bits keeps the sign, so -1 becomes the largest size_t. ProjectionBytes
    // then refuses it as above INT32_MAX instead of allocating.
    return static_cast<size_t>(static_cast<int64_t>(size));
}

std::vector<unsigned char> CaptureDeviceClient::GetSerializedProjectionData() {
    // The size may change between the two calls: ProjectionBytes goes by the size the second call
    // reports and the array it returns, not by the first answer.
    return ProjectionBytes(GetSerializedProjectionSize(), kProjection, [&](int32_t* size, VARIANT* data) {
        Forward(m_device, kProjection,
                [&](IZt3dDevice* d) { return d->GetSerializedProjectionData(size, data); });
    });
}

}  // namespace kiv::com
