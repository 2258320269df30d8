/*
 * Stands in for the camera and the pins beneath a kiv::CaptureDevice, so a test can check which
 * calls the device forwards, with which arguments and in what order. RecordingKind passes its
 * CallLog to the pin manager it makes, and the wrapper holds the same one, so entries from both
 * sides interleave in one sequence; those of the pin manager start with "pins.". A logging method
 * writes its name and arguments, then returns a fixed or preset value. ResumeDevice differs: it
 * can be held inside and logs only once let go. Tests set the answers first, make the call, then
 * read the log with Take.
 */
#pragma once
// A camera wrapper and a stream pin manager that write every call a capture device makes into one
// shared log, in order, answer from a script, and can throw from every call; and the camera kind that
// makes that pin manager.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CameraSeams.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "kiv/StreamPinManagerBase.h"

namespace kivtest {

// Ordered list of call texts shared by the fakes, with its own mutex so that calls from several
// threads can be written and read. The throw switch lives here too, so one ThrowAll reaches every
// method that logs, whichever fake it belongs to.
class CallLog {
public:
    void Add(std::string call) {
        std::lock_guard lock(m_mutex);
        // The entry goes in before the throw check, so a failed call still shows up in Take. The
        // exception leaves with the mutex locked, and the lock_guard frees it during unwinding, so
        // the log stays usable afterwards.
        m_calls.push_back(std::move(call));
        // Every forwarded call throws while set, after it was written down.
        if (m_throwAll) throw kiv::DeviceFailedException("camera gone", KZT_STATUS_DEVICE_FAILED);
    }
    // The calls since the last Take.
    std::vector<std::string> Take() {
        std::lock_guard lock(m_mutex);
        // Reading and emptying happen under one lock: a call logged at the same moment lands
        // either in this result or in the next one, never in both and never in neither.
        return std::exchange(m_calls, {});
    }
    // Stays in force until called with false; taking the entries does not reset it.
    void ThrowAll(bool on) {
        std::lock_guard lock(m_mutex);
        m_throwAll = on;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_throwAll = false;
};

// Camera wrapper with canned answers. Its m_mutex guards the resume gate and is also held while
// the preset answers are read. It is never held during a call to the log, which has a mutex of its
// own, so the two locks cannot deadlock against each other.
class RecordingWrapper final : public kiv::ICameraWrapper {
public:
    explicit RecordingWrapper(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo*) override {
        m_log->Add("QueryPlatformCameraInfo");
        // Differs from the 8 that SetPlatformCameraResolution returns, so a test can tell which
        // call a passed-on status came from.
        return 7;
    }
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution r) override {
        m_log->Add("SetPlatformCameraResolution(" + B(rectified) + "," + std::to_string(r.width) + "x" +
                   std::to_string(r.height) + ")");
        return 8;
    }
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int w, int h, bool rectified) override {
        m_log->Add("GetPlatformCameraSerializedProjectionData(" + std::to_string(w) + "," + std::to_string(h) + "," +
                   B(rectified) + ")");
        return {9};
    }
    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet&, kiv::IStreamWrapper::StreamCallbacks&,
                                                           KZTPowerState::State) override {
        m_log->Add("CreateVideoStream");
        return nullptr;
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType type) override {
        m_log->Add("GetDeviceInfo(" + std::to_string(type) + ")");
        // Taken only after the log entry is written; when the log throws, the preset answer is not
        // read at all.
        std::lock_guard lock(m_mutex);
        return info;
    }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType type) override {
        m_log->Add("DeviceModel(" + std::to_string(type) + ")");
        return KZTCapture::DEVICE_MODEL_M710;
    }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property p) override {
        m_log->Add("QueryPropertyInfo(" + std::to_string(p) + ")");
        KZTCapture::Device::PropertyInfo result{};
        result.max = 10;
        return result;
    }
    float QueryProperty(KZTCapture::Device::Property p) override {
        m_log->Add("QueryProperty(" + std::to_string(p) + ")");
        return 2.5f;
    }
    std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property p) override {
        m_log->Add("QueryPropertyAuto(" + std::to_string(p) + ")");
        return {true, 3.5f};
    }
    void SetPropertyAuto(KZTCapture::Device::Property p, int isAuto, float value) override {
        m_log->Add("SetPropertyAuto(" + std::to_string(p) + "," + std::to_string(isAuto) + "," + F(value) + ")");
    }
    void SetProperty(KZTCapture::Device::Property p, float value) override {
        m_log->Add("SetProperty(" + std::to_string(p) + "," + F(value) + ")");
    }
    uint32_t GetSerializedProjectionSize() override {
        m_log->Add("GetSerializedProjectionSize");
        return 1234;
    }
    std::vector<unsigned char> GetSerializedProjectionData() override {
        m_log->Add("GetSerializedProjectionData");
        return {1, 2, 3};
    }
    std::u16string Name(kiv::ClientType type) override {
        m_log->Add("Name(" + std::to_string(type) + ")");
        std::lock_guard lock(m_mutex);
        return name;
    }
    // Writes no entry, and so does not throw under ThrowAll either. The same goes for the other
    // methods here that return without touching m_log.
    bool IsMatchingFirmwareVersion(std::string&, std::string&) override { return true; }
    void RestoreProperties(bool open) override { m_log->Add("RestoreProperties(" + B(open) + ")"); }
    void PrepareSuspend() override { m_log->Add("PrepareSuspend"); }
    std::vector<KZTCapture::Device::Property> SupportedProperties() override { return {}; }
    std::vector<kiv::ProfileInfo> Profiles() override { return m_profiles; }
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override { return m_types; }
    bool IsStreamProfileSetValid(const kiv::ProfileSet& set) override {
        m_log->Add("IsStreamProfileSetValid(" + std::to_string(set.profiles.size()) + ")");
        return true;
    }
    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper>) override {}
    kztStatus SuspendDevice() override {
        m_log->Add("SuspendDevice");
        std::lock_guard lock(m_mutex);
        return suspendStatus;
    }
    // Counts the entry, waits while the gate is held, picks the status and only then logs. A test
    // that holds the gate therefore finds no ResumeDevice entry in the log until after
    // ReleaseResume.
    kztStatus ResumeDevice(bool open) override {
        std::unique_lock lock(m_mutex);
        ++m_resumesEntered;
        // Has to come before the wait: AwaitResumeEntered sleeps on the same condition variable
        // and must see the new count while this call is still held.
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_holdResume; });
        kztStatus status = 0;
        // Each call uses up one status. With {5, 0} queued, the first call returns 5, the second
        // 0, and later ones 0 because the queue is empty. Under ThrowAll the status is used up as
        // well, since the log throws after this step.
        if (!resumeStatuses.empty()) {
            status = resumeStatuses.front();
            resumeStatuses.pop_front();
        }
        // Released before logging so that m_mutex and the log's mutex are not held together.
        lock.unlock();
        m_log->Add("ResumeDevice(" + B(open) + ")");
        return status;
    }
    std::vector<kiv::ProfileInfo> DriverProfiles() override { return {}; }
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() override {
        return {};
    }
    std::vector<kiv::ProfileInfo> ColorProfiles() override { return {}; }

    // ResumeDevice waits inside until ReleaseResume.
    void HoldResume() {
        std::lock_guard lock(m_mutex);
        // Affects only calls that have yet to pass the wait, so it must be set before the resume
        // that is to be caught.
        m_holdResume = true;
    }
    // Lets go every call waiting at the gate, and the gate stays open until the next HoldResume.
    void ReleaseResume() {
        std::lock_guard lock(m_mutex);
        m_holdResume = false;
        m_cv.notify_all();
    }
    // Waits for a ResumeDevice to be entered; the long guard only turns a hang into a failure.
    bool AwaitResumeEntered(int count) {
        // The count runs over the wrapper's whole life and is never reset: after two earlier
        // resumes, waiting for a third takes count 3, and a count already reached returns true at
        // once.
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return m_resumesEntered >= count; });
    }

    // Set before the calls that read them.
    std::deque<kztStatus> resumeStatuses;  // one per ResumeDevice; 0 when empty
    // Returned by every SuspendDevice call, unlike the resume statuses, which are used up one by
    // one.
    kztStatus suspendStatus = 0;
    std::u16string name = u"camera";
    _DeviceBaseInfo info{};

private:
    static std::string B(bool b) { return b ? "1" : "0"; }
    // Cuts the trailing zeros from the six decimals of std::to_string but keeps the point: 2.5
    // gives "2.500000" and then "2.5", while 3 gives "3.". Expected log texts for whole values
    // need that final point.
    static std::string F(float f) {
        std::string s = std::to_string(f);
        return s.substr(0, s.find_last_not_of('0') + 1);
    }

    std::shared_ptr<CallLog> m_log;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holdResume = false;
    int m_resumesEntered = 0;
    std::vector<kiv::ProfileInfo> m_profiles;
    std::vector<KZTCapture::StreamType> m_types;
};

// Writes each forwarded call down instead of running pins.
class RecordingPinManager final : public kiv::StreamPinManagerBase {
public:
    RecordingPinManager(const std::shared_ptr<kiv::ICameraWrapper>& camera, std::shared_ptr<CallLog> log)
        : StreamPinManagerBase(camera), m_log(std::move(log)) {}
    // Called here because m_log and this class's overrides still exist at this point; by the time
    // the base destructor runs, both are gone.
    ~RecordingPinManager() override { StopQueues(); }

    std::shared_ptr<kiv::ActiveStreamClientBase> AddClient(const kiv::StreamStartParameters& request) override {
        m_log->Add("pins.AddClient(" + std::to_string(request.clientId) + ")");
        return nullptr;
    }
    bool IsStreamProfileSetValid(const kiv::ProfileSet& set) override {
        m_log->Add("pins.IsStreamProfileSetValid(" + std::to_string(set.profiles.size()) + ")");
        return true;
    }
    std::vector<kiv::ProfileInfo> Profiles(bool adaptive, kiv::ClientPriorityType priority,
                                           kiv::ClientType type) override {
        // The bool prints as 1 or 0, so an adaptive request with priority 2 and type 1 reads
        // "pins.Profiles(1,2,1)".
        m_log->Add("pins.Profiles(" + std::to_string(adaptive) + "," + std::to_string(priority) + "," +
                   std::to_string(type) + ")");
        return {kiv::ProfileInfo{0x10000, 1, 640, 480, 30, 0, kiv::ClientType{1}}};
    }
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override {
        m_log->Add("pins.SetPowerState(" + std::to_string(clientId) + "," + std::to_string(type) + "," +
                   std::to_string(state) + ")");
    }
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override {
        m_log->Add("pins.QueryPowerState(" + std::to_string(type) + ")");
        return 5;
    }
    std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        StreamingUpdateHandler update) override {
        // Logs only whether a callable handler came along, "f" for one and "-" for an empty one.
        // The handler is neither kept nor called, so no updates ever reach the subscriber.
        m_log->Add(std::string("pins.SubscribeClientStreamingUpdate(") + (update ? "f" : "-") + ")");
        return nullptr;
    }
    kiv::ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override {
        m_log->Add("pins.QueryDeviceStreamingInfo");
        kiv::ClientsNotification::DeviceStreamingInfo info{};
        info.deviceModel = 42;
        return info;
    }
    void Pause() override { m_log->Add("pins.Pause"); }
    void Resume() override { m_log->Add("pins.Resume"); }
    void Resumed() override { m_log->Add("pins.Resumed"); }
    void BuildStreamPins(std::vector<kiv::ProfileSet>) override {}
    void ReleaseStreamPins(std::vector<kiv::ProfileSet>) override {}
    bool PinServesStreamType(KZTCapture::StreamType, KZTCapture::StreamType, KZTCapture::StreamType) override {
        return false;
    }

private:
    std::shared_ptr<CallLog> m_log;
};

// Camera kind whose one working part is CreateStreamPinManager; the rest return empty, zero or
// null answers and leave no trace in the log.
class RecordingKind final : public kiv::ICamera {
public:
    explicit RecordingKind(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

    std::unique_ptr<kiv::ICameraWrapper> CreateCameraWrapper() override { return nullptr; }
    KZTBase* CreateProjection(std::weak_ptr<kiv::CaptureDeviceBase>, uint64_t, bool, bool) override { return nullptr; }
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string) override { return nullptr; }
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist() override { return nullptr; }
    bool IsCameraDevice(std::u16string) override { return false; }
    GUID ClassId() override { return {}; }
    uint32_t ImplementationId() override { return 0; }
    GUID DeviceInterfaceClass() override { return {}; }
    std::map<uint32_t, std::vector<std::vector<kiv::ProfileInfo>>> GetStreamProfileSets(
        std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>>) override {
        return {};
    }
    std::unique_ptr<kiv::StreamPinManagerBase> CreateStreamPinManager(
        const std::shared_ptr<kiv::ICameraWrapper>& camera) override {
        // Neither outcome is logged, so a test sees the new manager only through its later "pins."
        // entries.
        if (makeNoManager) return nullptr;
        return std::make_unique<RecordingPinManager>(camera, m_log);
    }
    std::u16string DeviceTag() override { return u"test"; }

    // Must be set before CreateStreamPinManager runs. RecordedDevice keeps no handle to the kind
    // it creates, so a test of the null case has to build its own kind and device.
    bool makeNoManager = false;

private:
    std::shared_ptr<CallLog> m_log;
};

// One capture device over the recording wrapper, with the log they share.
struct RecordedDevice {
    // Must stay the first member: initialisers run in declaration order, and both the wrapper and
    // the kind copy this pointer. Declared later, it would not yet be constructed when they read
    // it.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<RecordingWrapper> wrapper = std::make_shared<RecordingWrapper>(log);
    std::shared_ptr<kiv::CaptureDevice> device =
        std::make_shared<kiv::CaptureDevice>(wrapper, std::make_shared<RecordingKind>(log));
};

}  // namespace kivtest
