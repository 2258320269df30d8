// The recording test object of the contract's proxies and stubs.

#include "proxystub_objects.h"

#include <spawn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace remote = platform::com::remote;

namespace {

// The number given to Call selects the remote method, so it must agree with the receiving side.
// Live is number 2 here although it is defined last below.
class ControlProxy final : public remote::InterfaceProxy<IZtTestControl> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT TakeLog(BSTR* log) override { return Call<0>(log); }
    HRESULT Deliver(int32_t frames, int32_t flag) override { return Call<1>(frames, flag); }
    HRESULT Live(int32_t* objects) override { return Call<2>(objects); }
    HRESULT SetLogging(int32_t on) override { return Call<3>(on); }
};

std::mutex g_logMutex;
// Notified after each appended line, so WaitForLocalLines can sleep between its counts.
std::condition_variable g_logChanged;
std::vector<std::string> g_log;  // GUARDED_BY(g_logMutex)
// Atomic because it is read without g_logMutex. Relaxed reads are enough, since the flag does not
// publish other data.
std::atomic<bool> g_logging{true};

void Log(const std::string& line) {
    if (!g_logging.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(g_logMutex);
        g_log.push_back(line);
    }
    // The lock is already gone here, so a woken waiter does not block on it at once.
    g_logChanged.notify_all();
}

// The arguments go to a C variadic function, so text has to be passed as a char pointer, not as a
// std::string.
template <class... A>
std::string Format(const char* format, A... args) {
    char text[512];
    // Output is cut at 511 characters plus the terminator. Callers therefore append the unbounded
    // text of Describe with + instead of passing it through here.
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Constructed minus destroyed objects in this process, reported by Live.
std::atomic<int32_t> g_live{0};

std::mutex g_streamMutex;
// AddClient replaces it, Shutdown clears it and Deliver picks its target from it. A stream
// therefore outlives its client's last release until one of the first two drops this reference.
RecordingObject* g_newestStream = nullptr;  // GUARDED_BY(g_streamMutex); holds a reference

// COM promises the same IUnknown pointer for one object whichever interface is asked, so two
// results can be compared for identity. The reference is given back before returning: compare the
// result, don't call through it. Null in gives null out.
IUnknown* IdentityOf(IUnknown* p) {
    IUnknown* id = nullptr;
    if (p) p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
    if (id) id->Release();
    return id;
}

// Copies at most capacity - 1 UTF-16 units and terminates: a field of 256 takes 255. Capacity must
// be at least 1, or the subtraction wraps. Units after the terminator are left as they were.
void CopyText(char16_t* field, size_t capacity, const std::u16string& text) {
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(field, text.data(), n * 2);
    field[n] = 0;
}

// Widens char by char without decoding, which is right for ASCII input.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Byte i is i * 7 + seed, modulo 256. With seed 1 the bytes run 1, 8, 15 and wrap at i = 37, where
// 260 becomes 4. A receiver can recompute the content from size and seed.
VARIANT Pattern(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return Bytes(bytes.data(), static_cast<ULONG>(size));
}

}  // namespace

// One class plays every role, so an object uses just the part that fits: a camera listCb, a stream
// streamCb and delivery, a subscription statusCb, an enumerator next. Each non-null callback
// pointer owns a reference, which the destructor releases if nothing did so before.
struct RecordingObject::State {
    std::mutex mutex;
    IZt3dDeviceListChangedCallback* listCb = nullptr;  // GUARDED_BY(mutex)
    IZt3dBufferCb* streamCb = nullptr;                 // GUARDED_BY(mutex)
    IZt3dClientsStreamingStatusCb* statusCb = nullptr;  // GUARDED_BY(mutex)
    std::thread delivery;                               // GUARDED_BY(mutex)
    size_t next = 0;                                    // GUARDED_BY(mutex), the enumerator's place
};

extern char** environ;

// Starts the peer with fd as its descriptor 3 and "3" as its first argument. Returns the child's
// pid, which the caller has to reap, or -1. The path is used as given, without a PATH search.
int SpawnPeer(const char* path, int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);  // dup2 clears close-on-exec
    char* argv[] = {const_cast<char*>(path), const_cast<char*>("3"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so zero is the success case.
    return rc == 0 ? pid : -1;
}

void RegisterProxyStubTestInterfaces() {
    RegisterZtServiceMavoProxyStubs();
    // A function-local static is built on the first call and kept until exit, so repeated calls do
    // not register the interface again.
    static remote::InterfaceRegistration<IZtTestControl, ControlProxy> control;
}

std::vector<std::string> TakeLocalLog() {
    std::lock_guard lock(g_logMutex);
    // The exchange leaves an empty log behind, so a line is handed out once.
    return std::exchange(g_log, {});
}

// Returns true once at least count lines now in the log start with prefix, false after 30 seconds.
// Lines logged before the call count too, but those removed by TakeLocalLog don't.
bool WaitForLocalLines(const std::string& prefix, size_t count) {
    std::unique_lock lock(g_logMutex);
    return g_logChanged.wait_for(lock, std::chrono::seconds(30), [&] {
        size_t n = 0;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        for (const std::string& line : g_log) n += line.rfind(prefix, 0) == 0;
        return n >= count;
    });
}

// The list GetNext walks, in this order. The two cast formats lie on either side of the largest
// signed 16-bit value, so an enum narrowed to that width would bring 32768 back as -32768.
std::vector<_ZtProfileInfo> EnumeratedProfiles() {
    return {
        {640, 480, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 2},
        {480, 360, 60, ZT_VIDEO_FORMAT_GRAY16, 2, 1, 2},
        {320, 240, 15, static_cast<_ZtVideoFormat>(32767), 4, -1, 3},
        {320, 240, 15, static_cast<_ZtVideoFormat>(32768), 4, 0, 3},
        {640, 480, 30, ZT_VIDEO_FORMAT_ZELTA_YUY2, 1, 0, 2},
        {480, 360, 30, ZT_VIDEO_FORMAT_DEPTH, 8, 0, 2},
    };
}

// The caller owns the result and frees it with VariantClear. Size 0 gives an array without
// elements, while a failed allocation gives VT_EMPTY.
VARIANT Bytes(const void* data, ULONG size) {
    VARIANT v;
    VariantInit(&v);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, size);
    if (!psa) return v;
    if (size) std::memcpy(psa->pvData, data, size);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = psa;
    return v;
}

// Takes over the elements: on success the new array owns their contents, and one VariantClear on
// the result frees the whole tree.
VARIANT List(std::vector<VARIANT> elements) {
    VARIANT v;
    VariantInit(&v);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
    if (!psa) return v;
    // A bitwise copy moves ownership without duplicating the inner arrays, so the source VARIANTs
    // must not be cleared afterwards.
    if (!elements.empty()) std::memcpy(psa->pvData, elements.data(), elements.size() * sizeof(VARIANT));
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    return v;
}

// Fills meta with nested arrays the caller must clear. Planes become 40-byte records, and groups
// gives the number of 8-byte entries in each property list. For 2 planes, Describe shows
// [bytes(40,780) bytes(40,820)]: the bytes 0 to 39 add up to 780, and plane 1 adds one to each.
void MakeMetaData(_ZtSampleMetaData* meta, int32_t bufId, int planes, const std::vector<int>& groups) {
    // Whatever meta held is overwritten without being freed, so it must not own arrays on entry.
    std::memset(static_cast<void*>(meta), 0, sizeof *meta);
    meta->bufId = bufId;
    meta->ctxId = 7;
    meta->dataOffset = 0;
    meta->streamTypeScope = 0x15;
    std::vector<VARIANT> items;
    for (int p = 0; p < planes; ++p) {
        unsigned char record[40];
        for (int i = 0; i < 40; ++i) record[i] = static_cast<unsigned char>(p + i);
        items.push_back(Bytes(record, 40));
    }
    meta->planes = List(std::move(items));
    std::vector<VARIANT> lists;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<VARIANT> entries;
        for (int e = 0; e < groups[g]; ++e) {
            unsigned char entry[8];
            // Group 2, entry 1 starts at 16 * 2 + 1 = 33, so entries differ by group as well as by
            // position.
            for (int i = 0; i < 8; ++i) entry[i] = static_cast<unsigned char>(16 * g + e + i);
            entries.push_back(Bytes(entry, 8));
        }
        lists.push_back(List(std::move(entries)));
    }
    meta->frameProperties = List(std::move(lists));
}

// Turns a value into short text for the log, with byte arrays reduced to their length and byte
// sum. An array type whose pointer is null falls through to the plain vt form.
std::string Describe(const VARIANT& v) {
    if (v.vt == VT_EMPTY) return "empty";
    if (v.vt == VT_I4) return Format("i4:%d", v.lVal);
    if (v.vt == VT_BSTR) return Format("bstr:%u", SysStringLen(v.bstrVal));
    if (!(v.vt & VT_ARRAY) || !v.parray) return Format("vt:0x%x", v.vt);
    SAFEARRAY* psa = v.parray;
    const ULONG count = psa->rgsabound[0].cElements;
    // A lower bound other than zero is shown as @n, so a shifted array reads differently from an
    // ordinary one.
    std::string lb = psa->rgsabound[0].lLbound ? Format("@%d", psa->rgsabound[0].lLbound) : "";
    if (v.vt == (VT_ARRAY | VT_UI1)) {
        unsigned sum = 0;
        for (ULONG i = 0; i < count; ++i) sum += static_cast<const unsigned char*>(psa->pvData)[i];
        return Format("bytes%s(%u,%u)", lb.c_str(), count, sum);
    }
    // Recurses into the elements, so a list of lists prints with nested brackets and an empty list
    // as [].
    if (v.vt == (VT_ARRAY | VT_VARIANT)) {
        std::string text = "[" + lb;
        for (ULONG i = 0; i < count; ++i)
            text += (i ? " " : "") + Describe(static_cast<const VARIANT*>(psa->pvData)[i]);
        return text + "]";
    }
    return Format("array:0x%x(%u)", v.vt, count);
}

std::string Describe(const _ZtSampleMetaData& meta) {
    return Format("bufId=%d ctxId=%d offset=%d scope=0x%x ", meta.bufId, meta.ctxId, meta.dataOffset,
                  meta.streamTypeScope) +
           "planes=" + Describe(meta.planes) + " props=" + Describe(meta.frameProperties);
}

// Both GetDeviceInfo methods answer with this, so camera and device agree for the same index and
// client type.
_DeviceBaseInfo ExpectedDeviceInfo(uint32_t index, uint32_t clientType) {
    _DeviceBaseInfo info;
    // Clears the text fields past their terminators too, which CopyText does not touch.
    std::memset(&info, 0, sizeof info);
    CopyText(info.name, 256, Wide(Format("HX7 camera %u for client type %u", index, clientType)));
    CopyText(info.serial, 32, Wide(Format("10000%02u", index)));
    CopyText(info.did, 256, u"\\\\?\\usb#vid_8086&pid_0ad2&mi_00#6&1e34&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}");
    // This lies behind the terminator of the text above, so it arrives only if the whole array is
    // carried, not just the string.
    info.did[200] = u'\u00e9';  // beyond ASCII
    // Index 1 gives 10, 11, 12, 13.
    for (int i = 0; i < 4; ++i) info.firmware[i] = static_cast<int32_t>(index) * 10 + i;
    info.oemID = static_cast<int32_t>(clientType);
    info.panel = 1;
    info.deviceModel = 0x20000F;
    info.orientation = 2;
    info.rotation = 180;
    info.offsetX = -12;
    info.offsetY = 34;
    info.streamTypes = 0x1F;
    return info;
}

// The tag travels in streams[0], from where OnClientStreamingUpdate takes it to rebuild the same
// structure.
_ZtDeviceStreamingInfo ExpectedStreamingInfo(int32_t tag) {
    _ZtDeviceStreamingInfo info{};
    info.kztDeviceModel = 0x20000F;
    info.numOfStreams = 3;
    info.streams[0] = {1, tag, 0};
    info.streams[1] = {2, 1, 1};
    info.streams[2] = {4, 0, 0};
    info.streams[3] = {-1, -2, -3};  // unused, but copied whole
    return info;
}

_ZtPlatformCameraInfo ExpectedPlatformCameraInfo() {
    _ZtPlatformCameraInfo info{};
    info.numOfSupportedRectifiedResolutions = 10;
    // The entries run from 640x480 to 649x489, so a lost or swapped one is noticeable.
    for (int i = 0; i < 10; ++i) info.rectifiedResolutions[i] = {640 + i, 480 + i};
    info.numOfSupportedNonRectifiedResolutions = 2;
    info.nonRectifiedResolutions[0] = {1920, 1080};
    info.nonRectifiedResolutions[1] = {1280, 720};
    info.supportedFocus = 1;
    return info;
}

// The code below treats a new object as already holding one reference, which goes to whoever
// receives the pointer.
RecordingObject::RecordingObject(int32_t tag, bool nested) : tag_(tag), nested_(nested), state_(new State) {
    g_live.fetch_add(1);
}

RecordingObject::~RecordingObject() {
    // A std::thread destroyed while still joinable ends the process, so the delivery thread must
    // be joined or detached first.
    std::thread delivery = std::move(state_->delivery);
    if (delivery.joinable()) {
        // A thread cannot join itself. This case arises when the Release at the end of the
        // delivery thread drops the last reference.
        if (delivery.get_id() == std::this_thread::get_id())
            delivery.detach();  // the last reference went with the delivery thread
        else
            delivery.join();
    }
    if (state_->listCb) state_->listCb->Release();
    if (state_->streamCb) state_->streamCb->Release();
    // Set only on subscription objects, so this line in the log marks the moment the subscriber's
    // subscription was released.
    if (state_->statusCb) {
        Log(Format("SubscriptionEnded(%d)", tag_));
        state_->statusCb->Release();
    }
    delete state_;
    g_live.fetch_sub(1);
}

// ---- IZt3dCamera ----

HRESULT RecordingObject::QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) {
    Log(Format("QueryDeviceNum(%d)", unblockOEMid));
    *pNum = 2;
    return S_OK;
}

HRESULT RecordingObject::GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) {
    Log(Format("GetDevice(%u,%d)", index, unblockOEMid));
    // Must match the count reported by QueryDeviceNum. Index 1 becomes tag 101, and the device's
    // own GetDeviceInfo subtracts 100 to get the index back.
    if (index >= 2) return E_INVALIDARG;
    *device = new RecordingObject(100 + static_cast<int32_t>(index));
    return S_OK;
}

HRESULT RecordingObject::GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                                       _DeviceBaseInfo* devInfo) {
    // The prefix tells this call from the device method of the same name, as both write to one
    // log.
    Log(Format("Camera::GetDeviceInfo(%u,%d,%u)", index, unblockOEMid, clientType));
    *devInfo = ExpectedDeviceInfo(index, clientType);
    return S_OK;
}

HRESULT RecordingObject::SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) {
    if (!cb) return E_POINTER;
    cb->AddRef();  // the receiver that keeps an [in] pointer takes its own reference
    IZt3dDeviceListChangedCallback* old = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->listCb, cb);
    }
    // Released outside the lock, because the last Release can run foreign code.
    if (old) old->Release();
    // The subscriber is called before its own call returns, so it must be able to serve a call
    // while waiting. A failure is logged but does not undo the subscription.
    const HRESULT hr = cb->OnDeviceListChanged();  // a change right away, back across
    Log(Format("SubscribeToDeviceListChanged -> 0x%x", static_cast<unsigned>(hr)));
    return S_OK;
}

// Succeeds only for the object that is currently subscribed, compared by COM identity because it
// may come in through a different pointer. Any other object, or null, leaves the subscription in
// place and gets E_INVALIDARG.
HRESULT RecordingObject::UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) {
    IZt3dDeviceListChangedCallback* kept = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->listCb && IdentityOf(state_->listCb) == IdentityOf(cb)) kept = std::exchange(state_->listCb, nullptr);
    }
    Log(Format("UnsubscribeToDeviceListChanged(%s)", kept ? "same" : "other"));
    if (!kept) return E_INVALIDARG;
    // The exchange passed the stored reference to kept, so this ends the one taken on subscribing.
    kept->Release();
    return S_OK;
}

// ---- IZt3dDevice ----

HRESULT RecordingObject::GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                                     IZt3dDataEnum** ppDataEnum) {
    Log(Format("GetDataEnum(%d,%u,%u)", isAdaptive, clientPriority, clientType));
    *ppDataEnum = new RecordingObject(200);
    return S_OK;
}

HRESULT RecordingObject::AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT streamsProfileInfo,
                                   IZt3dBufferCb* pBufCb, uint32_t clientPriority, uint32_t clientType,
                                   IZt3dActiveStream** ppActiveStream) {
    Log(Format("AddClient(0x%llx,%d,%d,", static_cast<unsigned long long>(clientId), isAdaptive, sync) +
        Describe(streamsProfileInfo) + Format(",%s,%u,%u)", pBufCb ? "cb" : "null", clientPriority, clientType));
    // Checked after logging, so a refused call still leaves its line.
    if (!pBufCb) return E_POINTER;
    auto* stream = new RecordingObject(300);
    pBufCb->AddRef();
    // Needs no lock, as no other thread can reach the stream before it is put in g_newestStream.
    stream->state_->streamCb = pBufCb;
    // The second reference is for g_newestStream; the first goes to the caller.
    stream->AddRef();
    RecordingObject* old = nullptr;
    {
        std::lock_guard lock(g_streamMutex);
        old = std::exchange(g_newestStream, stream);
    }
    if (old) old->Release();
    *ppActiveStream = stream;
    return S_OK;
}

// Looks at the array bit alone: any array counts as valid, whatever it contains.
HRESULT RecordingObject::IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) {
    Log("IsStreamProfileSetValid(" + Describe(streamsProfileInfo) + Format(",%d)", sync));
    *isValid = (streamsProfileInfo.vt & VT_ARRAY) ? 1 : 0;
    return S_OK;
}

HRESULT RecordingObject::SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) {
    Log(Format("SetPowerState(0x%llx,%u,%u)", static_cast<unsigned long long>(clientId), streamId, state));
    return S_OK;
}

HRESULT RecordingObject::QueryPowerState(uint32_t streamId, uint32_t* state) {
    Log(Format("QueryPowerState(%u)", streamId));
    *state = streamId + 1;
    return S_OK;
}

// The answers are computed from prop, so mixed-up outputs show. Property 3 gives min -3, max 4.5,
// step 0.125, default 1.5 and auto 1, which float holds exactly.
HRESULT RecordingObject::QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                                           int32_t* isAuto) {
    Log(Format("QueryPropertyInfo(%d)", prop));
    *min = -static_cast<float>(prop);
    *max = prop * 1.5f;
    *step = 0.125f;
    *def = prop * 0.5f;
    *isAuto = prop % 2;
    return S_OK;
}

HRESULT RecordingObject::QueryProperty(int32_t prop, float* value) {
    Log(Format("QueryProperty(%d)", prop));
    *value = prop + 0.25f;
    return S_OK;
}

HRESULT RecordingObject::SetPropertyAuto(int32_t prop, int32_t ifauto, float value) {
    Log(Format("SetPropertyAuto(%d,%d,%g)", prop, ifauto, value));
    return S_OK;
}

// Property 3 gives auto 0 and value -3.5, property 4 gives 1 and -4.5.
HRESULT RecordingObject::QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) {
    Log(Format("QueryPropertyAuto(%d)", prop));
    *ifauto = 1 - prop % 2;
    *value = -prop - 0.5f;
    return S_OK;
}

HRESULT RecordingObject::SetProperty(int32_t prop, float value) {
    Log(Format("SetProperty(%d,%g)", prop, value));
    // A negative property is logged and then refused, which gives callers a failing result to
    // carry back.
    return prop < 0 ? E_INVALIDARG : S_OK;
}

HRESULT RecordingObject::GetSerializedProjectionSize(int32_t* size) {
    Log("GetSerializedProjectionSize()");
    *size = 2424;
    return S_OK;
}

// Both parameters carry values in and out, so the incoming ones are logged before they are
// replaced.
HRESULT RecordingObject::GetSerializedProjectionData(int32_t* size, VARIANT* data) {
    Log(Format("GetSerializedProjectionData(%d,", *size) + Describe(*data) + ")");
    // -1 asks for a blob too large for one message.
    const size_t n = *size == -1 ? 1024 * 1024 : 2424;
    // Frees the array the caller passed in; overwriting it directly would leak it.
    VariantClear(data);
    *data = Pattern(n, 1);
    *size = static_cast<int32_t>(n);
    return S_OK;
}

// The content depends on the three arguments: 1920, 1080 and 1 give seed 3001, so the first byte
// is 185.
HRESULT RecordingObject::GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width,
                                                                   int32_t height, int32_t rectified) {
    Log(Format("GetPlatformCameraSerializedProjectionData(%d,", *size) + Describe(*data) +
        Format(",%d,%d,%d)", width, height, rectified));
    VariantClear(data);
    *data = Pattern(2424, static_cast<unsigned>(width + height + rectified));
    *size = 2424;
    return S_OK;
}

// Covers three kinds of string: null for client type 0, an empty but allocated one for 1, and text
// beyond ASCII for the rest. The caller frees it.
HRESULT RecordingObject::GetName(uint32_t clientType, BSTR* name) {
    Log(Format("GetName(%u)", clientType));
    if (clientType == 0) return S_OK;  // stays null
    *name = SysAllocString(clientType == 1 ? u"" : u"HX7 Depth Camera \u00e9\u4e2d");
    return S_OK;
}

HRESULT RecordingObject::GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) {
    Log(Format("Device::GetDeviceInfo(%u)", clientType));
    *devInfo = ExpectedDeviceInfo(static_cast<uint32_t>(tag_ - 100), clientType);
    return S_OK;
}

HRESULT RecordingObject::SubscribeClientStreamingUpdate(IZt3dClientsStreamingStatusCb* deviceDataHandler,
                                                        IZt3dClientStreamingUpdatesSubscription** pp) {
    if (!deviceDataHandler) return E_POINTER;
    // Device 101 gets subscription 1101, the number later seen in SubscriptionEnded. The
    // notification itself carries the device's tag.
    auto* subscription = new RecordingObject(tag_ + 1000);
    deviceDataHandler->AddRef();
    subscription->state_->statusCb = deviceDataHandler;
    // The first notification runs on the subscriber's own call.
    const HRESULT hr = deviceDataHandler->OnClientStreamingUpdate(ExpectedStreamingInfo(tag_));
    Log(Format("SubscribeClientStreamingUpdate -> 0x%x", static_cast<unsigned>(hr)));
    *pp = subscription;
    return S_OK;
}

HRESULT RecordingObject::QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) {
    Log("QueryDeviceStreamingInfo()");
    *info = ExpectedStreamingInfo(tag_);
    return S_OK;
}

HRESULT RecordingObject::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    Log("QueryPlatformCameraInfo()");
    *info = ExpectedPlatformCameraInfo();
    return S_OK;
}

HRESULT RecordingObject::SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) {
    Log(Format("SetPlatformCameraResolution(%d,%dx%d)", rectified, resolution.width, resolution.height));
    return S_OK;
}

HRESULT RecordingObject::AttachClient() {
    Log("AttachClient()");
    return S_OK;
}

HRESULT RecordingObject::DetachClient() {
    Log("DetachClient()");
    return S_OK;
}

// ---- IZt3dDataEnum ----

HRESULT RecordingObject::GetNext(_ZtProfileInfo* pDataDesc) {
    // The list is shared by all enumerators, while the place in it belongs to the object, so a new
    // enumerator starts at the beginning.
    static const std::vector<_ZtProfileInfo> profiles = EnumeratedProfiles();
    std::lock_guard lock(state_->mutex);
    Log(Format("GetNext(%zu)", state_->next));
    // The seventh call finds next at 6 and returns S_FALSE, leaving the output untouched.
    if (state_->next >= profiles.size()) return S_FALSE;
    *pDataDesc = profiles[state_->next++];
    return S_OK;
}

// ---- IZt3dActiveStream ----

HRESULT RecordingObject::Shutdown() {
    Log("Shutdown()");
    std::thread delivery;
    IZt3dBufferCb* cb = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        delivery = std::move(state_->delivery);
        cb = std::exchange(state_->streamCb, nullptr);
    }
    // Joined outside the lock, so other calls that need the stream's mutex are not held up
    // meanwhile.
    if (delivery.joinable()) delivery.join();
    if (cb) cb->Release();
    RecordingObject* newest = nullptr;
    {
        std::lock_guard lock(g_streamMutex);
        // A later AddClient may have put another stream here and released this one already, so the
        // reference is dropped only if it is still ours.
        if (g_newestStream == this) newest = std::exchange(g_newestStream, nullptr);
    }
    if (newest) newest->Release();
    return S_OK;
}

// ---- IZt3dBuffer ----

HRESULT RecordingObject::GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize,
                                    uint32_t* ctxCount) {
    // The tag is the frame number and equals the bufId in the frame's metadata, which
    // OnBufferAvailable checks as match.
    Log(Format("GetContext(%d)", tag_));
    *bufId = tag_;
    *ctxId = 7;
    *ctxName = SysAllocString(u"Local\\ZtPool-7");
    *ctxSize = 4096 + 2112;
    *ctxCount = 4;
    return S_OK;
}

HRESULT RecordingObject::Lock() {
    Log(Format("Lock(%d)", tag_));
    return S_OK;
}

HRESULT RecordingObject::UnLock() {
    Log(Format("UnLock(%d)", tag_));
    return S_OK;
}

// ---- Callbacks ----

HRESULT RecordingObject::OnBufferAvailable(IZt3dBuffer* pBuf, _ZtSampleMetaData* pMetaData) {
    if (!pBuf || !pMetaData) return E_POINTER;
    // Log would test the flag too, but checking first saves describing the metadata when logging
    // is off.
    if (g_logging.load(std::memory_order_relaxed)) Log("OnBufferAvailable(" + Describe(*pMetaData) + ")");
    // Nested objects call back into the buffer while the sender still waits for this callback.
    if (!nested_) return S_OK;
    // What a client does with a frame: lock, read where the frame lies, unlock.
    HRESULT hr = pBuf->Lock();
    // No delivered frame has the number -1, so a failed GetContext shows up as match=0.
    int32_t bufId = -1, ctxId = -1;
    BSTR name = nullptr;
    uint32_t size = 0, count = 0;
    if (SUCCEEDED(hr)) hr = pBuf->GetContext(&bufId, &ctxId, &name, &size, &count);
    const HRESULT unlocked = pBuf->UnLock();
    Log(Format("Frame(bufId=%d match=%d ctx=%d size=%u count=%u name=%u hr=0x%x unlock=0x%x)", bufId,
               bufId == pMetaData->bufId, ctxId, size, count, SysStringLen(name), static_cast<unsigned>(hr),
               static_cast<unsigned>(unlocked)));
    // The string belongs to the caller of GetContext; null is allowed here.
    SysFreeString(name);
    return hr;
}

HRESULT RecordingObject::OnServiceMessage(_Zt3dBufferFlag flag) {
    Log(Format("OnServiceMessage(%d)", static_cast<int>(flag)));
    return S_OK;
}

HRESULT RecordingObject::OnDeviceListChanged() {
    Log("OnDeviceListChanged()");
    return S_OK;
}

HRESULT RecordingObject::OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) {
    const _ZtDeviceStreamingInfo expected = ExpectedStreamingInfo(info.streams[0].numOfClients);
    // Compares every byte, including the stream entry beyond numOfStreams.
    const bool same = std::memcmp(&info, &expected, sizeof info) == 0;
    Log(Format("OnClientStreamingUpdate(model=0x%x streams=%d tag=%d expected=%d)", info.kztDeviceModel,
               info.numOfStreams, info.streams[0].numOfClients, same));
    return S_OK;
}

// ---- IZtTestControl ----

HRESULT RecordingObject::TakeLog(BSTR* log) {
    std::string all;
    for (const std::string& line : TakeLocalLog()) all += line + "\n";
    *log = SysAllocStringLen(nullptr, static_cast<UINT>(all.size()));
    // The cast keeps bytes above 127 from being sign-extended when widened to 16 bits.
    for (size_t i = 0; i < all.size(); ++i) (*log)[i] = static_cast<unsigned char>(all[i]);
    return S_OK;
}

// Starts the frames on a thread of their own and returns at once; the outcome appears in the log
// as Delivered and Messaged lines. Without a newest stream it returns E_UNEXPECTED.
HRESULT RecordingObject::Deliver(int32_t frames, int32_t flag) {
    RecordingObject* stream = nullptr;
    {
        std::lock_guard lock(g_streamMutex);
        stream = g_newestStream;
        // Taken under the lock, so Shutdown or AddClient cannot free the stream in between. The
        // thread inherits this reference and releases it last.
        if (stream) stream->AddRef();
    }
    if (!stream) return E_UNEXPECTED;
    std::unique_lock lock(stream->state_->mutex);
    // A finished thread stays joinable until Shutdown, which also removes the callback, so a
    // stream delivers once.
    if (!stream->state_->streamCb || stream->state_->delivery.joinable()) {
        // The mutex lives in the stream's State, which the Release below may destroy, so it has to
        // be unlocked first.
        lock.unlock();
        stream->Release();
        return E_UNEXPECTED;
    }
    IZt3dBufferCb* cb = stream->state_->streamCb;
    cb->AddRef();
    // The frame thread of the service: frames, then a stream message.
    stream->state_->delivery = std::thread([stream, cb, frames, flag] {
        // A new thread must enter COM before it calls interfaces, and leaves again after releasing
        // the callback.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int32_t i = 0; i < frames; ++i) {
            auto* buffer = new RecordingObject(i);
            _ZtSampleMetaData meta;
            // Three property lists with 3, 0 and 2 entries, so an empty list travels between
            // filled ones.
            MakeMetaData(&meta, i, 2, {3, 0, 2});
            const HRESULT hr = cb->OnBufferAvailable(buffer, &meta);
            Log(Format("Delivered(%d) -> 0x%x", i, static_cast<unsigned>(hr)));
            // The callback only borrows the metadata, so the arrays, nested ones included, are
            // freed here after each frame.
            VariantClear(&meta.planes);
            VariantClear(&meta.frameProperties);
            buffer->Release();
        }
        // Sent even if frames failed; with frames at 0 it is the only call made.
        const HRESULT hr = cb->OnServiceMessage(static_cast<_Zt3dBufferFlag>(flag));
        Log(Format("Messaged(%d) -> 0x%x", flag, static_cast<unsigned>(hr)));
        cb->Release();
        CoUninitialize();
        stream->Release();
    });
    return S_OK;
}

HRESULT RecordingObject::SetLogging(int32_t on) {
    // Affects the whole process, and lines already logged stay until taken.
    g_logging.store(on != 0);
    return S_OK;
}

// The count includes the object being asked.
HRESULT RecordingObject::Live(int32_t* objects) {
    *objects = g_live.load();
    return S_OK;
}
