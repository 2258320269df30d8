/*
 * Implements the service's COM interfaces in memory, steered and observed through two script
 * objects. The factory makes numbered cameras over one CameraScript, and a camera makes devices
 * over that script's DeviceScript; streams, enumerators and subscriptions come from the device.
 * Nearly every call goes through Answer, which records it and picks the result. Answer takes the
 * script's mutex itself, so methods call it before they lock that mutex for the script's values.
 */
#include "ScriptedService.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "service/com/ZtDataEnum.h"

namespace clienttest {

namespace {

// Counts itself in liveStreams from construction to destruction, so a test can see whether the
// client let go of its stream.
class ScriptedStream final : public platform::com::Object<IZt3dActiveStream> {
  public:
    explicit ScriptedStream(std::shared_ptr<DeviceScript> script) : m_script(std::move(script)) {
        ++m_script->liveStreams;
    }
    HRESULT Shutdown() override {
        // Counted before the answer is looked up, so a Shutdown scripted to fail counts as well.
        ++m_script->shutdowns;
        return m_script->Answer("Shutdown");
    }

  private:
    ~ScriptedStream() override { --m_script->liveStreams; }
    std::shared_ptr<DeviceScript> m_script;
};

// Holds the subscriber's callback for as long as the subscription lasts, as the service does.
class ScriptedSubscription final : public platform::com::Object<IZt3dClientStreamingUpdatesSubscription> {
  public:
    ScriptedSubscription(std::shared_ptr<DeviceScript> script, IZt3dClientsStreamingStatusCb* callback)
        : m_script(std::move(script)), m_callback(callback) {
        // The callback must not be null. This reference is the subscription's own and is given
        // back in the destructor.
        m_callback->AddRef();
        ++m_script->liveSubscriptions;
    }

  private:
    ~ScriptedSubscription() override {
        // Released before the count drops: once liveSubscriptions reads zero, the callback's
        // reference has been returned.
        m_callback->Release();
        --m_script->liveSubscriptions;
    }
    std::shared_ptr<DeviceScript> m_script;
    IZt3dClientsStreamingStatusCb* m_callback;
};

// Walks a copy of the profiles taken when it was made, so later changes to the script do not reach
// it.
class ScriptedEnum final : public platform::com::Object<IZt3dDataEnum> {
  public:
    ScriptedEnum(std::shared_ptr<DeviceScript> script, std::vector<_ZtProfileInfo> profiles)
        : m_script(std::move(script)), m_profiles(std::move(profiles)) {}
    HRESULT GetNext(_ZtProfileInfo* record) override {
        const HRESULT hr = m_script->Answer("GetNext");
        // Any scripted answer but S_OK, S_FALSE included, returns before the position moves; the
        // walk resumes at the same record once the answer is S_OK again.
        if (hr != S_OK) return hr;
        std::lock_guard lock(m_mutex);
        // With the two default profiles, the third call gets here.
        if (m_next == m_profiles.size()) return S_FALSE;  // the record is left as it was
        *record = m_profiles[m_next++];
        return S_OK;
    }

  private:
    std::shared_ptr<DeviceScript> m_script;
    const std::vector<_ZtProfileInfo> m_profiles;
    std::mutex m_mutex;
    size_t m_next = 0;  // GUARDED_BY(m_mutex)
};

// The methods that hand out an interface stop at a failing answer and leave the out-pointer alone.
// The plain value queries write their values whatever the answer, so a test can also see what a
// client does with values that come with a failure.
class ScriptedDevice final : public platform::com::Object<IZt3dDevice> {
  public:
    explicit ScriptedDevice(std::shared_ptr<DeviceScript> script) : m_script(std::move(script)) {}

    HRESULT GetDataEnum(int32_t, uint32_t, uint32_t, IZt3dDataEnum** ppDataEnum) override {
        const HRESULT hr = m_script->Answer("GetDataEnum");
        if (FAILED(hr)) return hr;
        std::lock_guard lock(m_script->mutex);
        *ppDataEnum = new ScriptedEnum(m_script, m_script->profiles);
        return hr;
    }
    HRESULT AddClient(uint64_t, int32_t, int32_t sync, VARIANT profiles, IZt3dBufferCb* callback, uint32_t,
                      uint32_t, IZt3dActiveStream** stream) override {
        // Decoded ahead of the answer, so the profile set is noted even when the call is scripted
        // to fail.
        Decode(profiles, sync);
        const HRESULT hr = m_script->Answer("AddClient");
        if (FAILED(hr)) return hr;
        // The script keeps its own reference, through which a test can play the service and
        // deliver buffers.
        callback->AddRef();
        {
            std::lock_guard lock(m_script->mutex);
            // Only the latest client's callback is kept. Shutdown does not drop it; it stays until
            // the next AddClient or the script's end.
            if (m_script->bufferCallback) m_script->bufferCallback->Release();
            m_script->bufferCallback = callback;
        }
        *stream = new ScriptedStream(m_script);
        return hr;
    }
    HRESULT IsStreamProfileSetValid(VARIANT profiles, int32_t sync, int32_t* isValid) override {
        Decode(profiles, sync);
        const HRESULT hr = m_script->Answer("IsStreamProfileSetValid");
        *isValid = 1;
        return hr;
    }
    HRESULT SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) override {
        // The arguments become part of the recorded text: client 7, stream 1 and state 2 give
        // "SetPowerState 7 1 2".
        return m_script->Answer("SetPowerState " + std::to_string(clientId) + " " + std::to_string(streamId) +
                                " " + std::to_string(state));
    }
    HRESULT QueryPowerState(uint32_t, uint32_t* state) override {
        *state = 7;
        return m_script->Answer("QueryPowerState");
    }
    // The four floats differ from one another, so out-parameters mixed up on the way to the client
    // would show.
    HRESULT QueryPropertyInfo(int32_t, float* min, float* max, float* step, float* def,
                              int32_t* isAuto) override {
        *min = 1;
        *max = 2;
        *step = 3;
        *def = 4;
        *isAuto = 1;
        return m_script->Answer("QueryPropertyInfo");
    }
    HRESULT QueryProperty(int32_t prop, float* value) override {
        // Ends the whole process in the middle of the call, with no reply and no destructors run,
        // so the caller meets a server that died. Use it only where the service runs in a process
        // of its own.
        if (prop == 666 && m_script->dieOnProperty666) ::_exit(0);
        const HRESULT hr = m_script->Answer("QueryProperty");
        std::lock_guard lock(m_script->mutex);
        *value = m_script->propertyValue;
        return hr;
    }
    HRESULT SetPropertyAuto(int32_t prop, int32_t ifauto, float value) override {
        // std::to_string writes a float with six decimals, so an expected text reads
        // "SetPropertyAuto 3 1 0.500000".
        return m_script->Answer("SetPropertyAuto " + std::to_string(prop) + " " + std::to_string(ifauto) +
                                " " + std::to_string(value));
    }
    HRESULT QueryPropertyAuto(int32_t, int32_t* ifauto, float* value) override {
        *ifauto = 5;
        *value = 1.5f;
        return m_script->Answer("QueryPropertyAuto");
    }
    HRESULT SetProperty(int32_t prop, float value) override {
        const HRESULT hr = m_script->Answer("SetProperty " + std::to_string(prop));
        // A refused value is not kept. There is one value for all properties: whatever was set
        // last is what QueryProperty returns for any of them.
        if (SUCCEEDED(hr)) {
            std::lock_guard lock(m_script->mutex);
            m_script->propertyValue = value;
        }
        return hr;
    }
    HRESULT GetSerializedProjectionSize(int32_t* size) override {
        // This size and the one Fill reports are separate fields, so a test can let the announced
        // and the delivered size disagree.
        const HRESULT hr = m_script->Answer("GetSerializedProjectionSize");
        std::lock_guard lock(m_script->mutex);
        *size = m_script->projectionSize;
        return hr;
    }
    HRESULT GetSerializedProjectionData(int32_t* size, VARIANT* data) override {
        const HRESULT hr = m_script->Answer("GetSerializedProjectionData");
        if (FAILED(hr)) return hr;
        return Fill(size, data, hr);
    }
    HRESULT GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width,
                                                      int32_t height, int32_t rectified) override {
        // Recorded with its arguments, for example "GetPlatformCameraSerializedProjectionData 1280
        // 720 1"; SetAnswer still goes by the name alone.
        const HRESULT hr =
            m_script->Answer("GetPlatformCameraSerializedProjectionData " + std::to_string(width) + " " +
                             std::to_string(height) + " " + std::to_string(rectified));
        if (FAILED(hr)) return hr;
        return Fill(size, data, hr);
    }
    HRESULT GetName(uint32_t, BSTR* name) override {
        // The string is newly allocated for each call, and the caller frees it with SysFreeString.
        const HRESULT hr = m_script->Answer("GetName");
        std::lock_guard lock(m_script->mutex);
        *name = SysAllocString(m_script->name.c_str());
        return hr;
    }
    HRESULT GetDeviceInfo(uint32_t, _DeviceBaseInfo* info) override {
        const HRESULT hr = m_script->Answer("GetDeviceInfo");
        std::lock_guard lock(m_script->mutex);
        *info = m_script->info;
        return hr;
    }
    HRESULT SubscribeClientStreamingUpdate(IZt3dClientsStreamingStatusCb* callback,
                                           IZt3dClientStreamingUpdatesSubscription** subscription) override {
        const HRESULT hr = m_script->Answer("SubscribeClientStreamingUpdate");
        // A failing answer means neither a first report nor a subscription.
        if (FAILED(hr)) return hr;
        _ZtDeviceStreamingInfo current;
        {
            std::lock_guard lock(m_script->mutex);
            // Copied out so that the callback below runs without the script's mutex and may itself
            // call back into this device.
            current = m_script->streaming;
        }
        callback->OnClientStreamingUpdate(current);  // the first report, as the service makes it
        *subscription = new ScriptedSubscription(m_script, callback);
        return hr;
    }
    HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) override {
        const HRESULT hr = m_script->Answer("QueryDeviceStreamingInfo");
        std::lock_guard lock(m_script->mutex);
        *info = m_script->streaming;
        return hr;
    }
    HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override {
        const HRESULT hr = m_script->Answer("QueryPlatformCameraInfo");
        std::lock_guard lock(m_script->mutex);
        *info = m_script->platformInfo;
        return hr;
    }
    HRESULT SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) override {
        // Width and height are joined by an x: "SetPlatformCameraResolution 1 1920x1080".
        return m_script->Answer("SetPlatformCameraResolution " + std::to_string(rectified) + " " +
                                std::to_string(resolution.width) + "x" + std::to_string(resolution.height));
    }
    HRESULT AttachClient() override { return m_script->Answer("AttachClient"); }
    HRESULT DetachClient() override { return m_script->Answer("DetachClient"); }

  private:
    // Notes what the client sent. A VARIANT that cannot be decoded leaves an empty list, and the
    // exception is stopped here instead of crossing the COM interface; the sync value is noted
    // either way.
    void Decode(const VARIANT& profiles, int32_t sync) {
        std::vector<kiv::ProfileInfo> decoded;
        try {
            decoded = kiv::com::ProfileInfoListFromVariant(profiles);
        } catch (...) {
        }
        std::lock_guard lock(m_script->mutex);
        m_script->lastProfileSet = decoded;
        m_script->lastSync = sync;
    }
    // Fills the array offered with byte i = i & 0xFF, or hands back another shape.
    HRESULT Fill(int32_t* size, VARIANT* data, HRESULT hr) {
        std::lock_guard lock(m_script->mutex);
        *size = m_script->writtenSize;
        // VariantClear frees the array the caller offered before the VARIANT is turned into a
        // plain integer. The size has been written by then, so only the shape is wrong.
        if (m_script->wrongShape) {
            VariantClear(data);
            data->vt = VT_I4;
            data->lVal = 5;
            return hr;
        }
        // A VARIANT that holds no byte array is left as it came, and just the size is reported.
        if (data->vt == (VT_ARRAY | VT_UI1) && data->parray) {
            void* bytes = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(data->parray, &bytes))) {
                // The bound is the array's own length, not writtenSize, so a larger scripted size
                // cannot cause a write past its end. Byte 300 gets 300 & 0xFF, which is 44.
                for (ULONG i = 0; i < data->parray->rgsabound[0].cElements; ++i)
                    static_cast<unsigned char*>(bytes)[i] = static_cast<unsigned char>(i & 0xFF);
                SafeArrayUnaccessData(data->parray);
            }
        }
        return hr;
    }

    std::shared_ptr<DeviceScript> m_script;
};

// Its number goes in front of every recorded call, so a test can tell the calls made before a
// reconnect from those made on the new object.
class ScriptedCamera final : public platform::com::Object<IZt3dCamera> {
  public:
    ScriptedCamera(std::shared_ptr<CameraScript> script, int object)
        : m_script(std::move(script)), m_object(object) {}

    HRESULT QueryDeviceNum(int32_t oem, int32_t* num) override {
        const HRESULT hr = m_script->Answer(m_object, "QueryDeviceNum " + std::to_string(oem));
        std::lock_guard lock(m_script->mutex);
        *num = m_script->count;
        return hr;
    }
    HRESULT GetDevice(uint32_t index, int32_t oem, IZt3dDevice** device) override {
        const HRESULT hr =
            m_script->Answer(m_object, "GetDevice " + std::to_string(index) + " " + std::to_string(oem));
        if (FAILED(hr)) return hr;
        *device = NewScriptedDevice(m_script->device);
        return hr;
    }
    HRESULT GetDeviceInfo(uint32_t index, int32_t oem, uint32_t clientType, _DeviceBaseInfo* info) override {
        const HRESULT hr =
            m_script->Answer(m_object, "GetDeviceInfo " + std::to_string(index) + " " + std::to_string(oem) +
                                           " " + std::to_string(clientType));
        std::lock_guard lock(m_script->mutex);
        *info = m_script->info;
        return hr;
    }
    HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* callback) override {
        // Id is evaluated first, so the client's callback is called once before the subscription
        // is recorded. The script stores no callback here; a test sees just the text.
        return m_script->Answer(m_object, "Subscribe " + Id(callback));
    }
    HRESULT UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* callback) override {
        return m_script->Answer(m_object, "Unsubscribe " + Id(callback));
    }

  private:
    // Callbacks are told apart by what they answer, which survives marshalling.
    static std::string Id(IZt3dDeviceListChangedCallback* callback) {
        if (!callback) return "null";
        // This is a real call into the client for every Subscribe and Unsubscribe, which a
        // callback that counts its calls has to allow for. A callback that answers 7 is recorded
        // as "Subscribe 7".
        return std::to_string(callback->OnDeviceListChanged());
    }

    std::shared_ptr<CameraScript> m_script;
    const int m_object;
};

class ScriptedFactory final : public platform::com::Object<IClassFactory> {
  public:
    explicit ScriptedFactory(std::shared_ptr<CameraScript> script) : m_script(std::move(script)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Numbers start at 1, and a refused creation uses one up: if the first is refused, the
        // next camera is number 2.
        const int n = ++m_script->created;
        if (m_script->create) {
            const HRESULT refused = m_script->create(n);
            if (FAILED(refused)) return refused;
        }
        IZt3dCamera* camera = NewScriptedCamera(m_script, n);
        const HRESULT hr = camera->QueryInterface(riid, ppv);
        // Gives up the reference from NewScriptedCamera, so the one from QueryInterface is left to
        // the caller; if that failed, the camera is destroyed here.
        camera->Release();
        // Runs once the camera exists, and not at all for a refused creation.
        if (m_script->onCreate) m_script->onCreate(n);
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    std::shared_ptr<CameraScript> m_script;
};

}  // namespace

// Sets up a device with two streams and two profiles, which a test may overwrite before use.
DeviceScript::DeviceScript() {
    const char16_t serial[] = u"1000001";
    // sizeof takes in the terminator: seven digits and a zero make eight char16_t, 16 bytes.
    std::memcpy(info.serial, serial, sizeof serial);
    info.deviceModel = 0x20000F;
    streaming.kztDeviceModel = 0x20000F;
    streaming.numOfStreams = 2;
    streaming.streams[0] = {2, 1, 1};
    streaming.streams[1] = {1, 2, 1};
    profiles = {{640, 480, 30, ZT_VIDEO_FORMAT_DEPTH, 2, 0, 1},
                {1920, 1080, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 1}};
}

DeviceScript::~DeviceScript() {
    // Gives back the reference taken by the last AddClient.
    if (bufferCallback) bufferCallback->Release();
}

HRESULT DeviceScript::Answer(const std::string& method) {
    std::lock_guard lock(mutex);
    calls.push_back(method);
    // Looks up by the name before the first space: "SetProperty 3" is recorded whole but found
    // under "SetProperty". Without a space, find returns npos and the whole text is the key. A
    // method with no entry succeeds.
    const auto found = answers.find(method.substr(0, method.find(' ')));
    return found == answers.end() ? S_OK : found->second;
}

// The method is the bare name; a key with arguments in it would never match. The answer holds for
// every later call until it is replaced.
void DeviceScript::SetAnswer(const std::string& method, HRESULT hr) {
    std::lock_guard lock(mutex);
    answers[method] = hr;
}

// Returns a copy, so a test can read it while further calls come in on other threads.
std::vector<std::string> DeviceScript::Calls() {
    std::lock_guard lock(mutex);
    return calls;
}

HRESULT CameraScript::Answer(int object, const std::string& method) {
    std::function<HRESULT(int, const std::string&)> chosen;
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::to_string(object) + ":" + method);
        // Copied under the lock but called after it is released, so the function may block or use
        // the script, Calls() included, without a deadlock. For "GetDevice 0 1" on object 2 it
        // receives 2 and "GetDevice", while "2:GetDevice 0 1" is recorded.
        chosen = answer;
    }
    return chosen ? chosen(object, method.substr(0, method.find(' '))) : S_OK;
}

std::vector<std::string> CameraScript::Calls() {
    std::lock_guard lock(mutex);
    return calls;
}

// The caller owns the returned reference and releases it, as the fixture does once the class is
// registered.
IClassFactory* NewScriptedFactory(std::shared_ptr<CameraScript> script) {
    return new ScriptedFactory(std::move(script));
}

IZt3dDevice* NewScriptedDevice(std::shared_ptr<DeviceScript> script) {
    return new ScriptedDevice(std::move(script));
}

IZt3dCamera* NewScriptedCamera(std::shared_ptr<CameraScript> script, int object) {
    return new ScriptedCamera(std::move(script), object);
}

}  // namespace clienttest
