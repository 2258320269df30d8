// The frame provider base: construction, initialisation, start and stop, camera loss and return,
// availability, the work items and the teardown.

#include "sourceprovider/FrameProviderBase.h"

#include <chrono>
#include <string>

#include "Levels.h"
#include "ProviderKeys.h"
#include "platform/clock.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace level;
using platform::winrt::HString;

namespace {

constexpr char kFile[] = "FrameProviderBase";
const char16_t kManagerServiceClass[] = u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService";

// The provider whose work item this thread runs, so a teardown on it does not wait for itself.
thread_local const FrameProviderBase* tlsItemOwner = nullptr;

const char* YesNo(bool value) { return value ? "true" : "false"; }

ATL::CComPtr<IWeakReference> WeakOf(IWeakReferenceSource* source) {
    ATL::CComPtr<IWeakReference> weak;
    ThrowIfFailed(source->GetWeakReference(&weak));
    return weak;
}

// The provider, while it lives.
ATL::CComPtr<FrameProviderBase> Resolve(IWeakReference* weak) {
    ATL::CComPtr<IInspectable> object;
    if (FAILED(weak->Resolve(hx_uuidof<IFrameProviderBase>(), &object)) || !object) return nullptr;
    return ATL::CComPtr<FrameProviderBase>(FrameProviderBase::From(object));
}

}  // namespace

FrameProviderBase* FrameProviderBase::From(IUnknown* object) {
    if (!object) return nullptr;
    ATL::CComPtr<IFrameProviderBase> face;
    if (FAILED(object->QueryInterface(hx_uuidof<IFrameProviderBase>(), reinterpret_cast<void**>(&face))) || !face)
        return nullptr;
    return static_cast<FrameProviderBase*>(face.p);
}

FrameProviderBase::FrameProviderBase(HSTRING frameKind, const char16_t* className)
    : RuntimeObject(className), frameKind_(platform::winrt::View(frameKind)), calibrationData_(new _CalibrationData{}) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::FrameProviderBase");
    auto factory = GetFactory<IActivationFactory>(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo");
    ATL::CComPtr<IInspectable> made;
    ThrowIfFailed(factory->ActivateInstance(&made));
    ThrowIfFailed(made->QueryInterface(&frameProviderInfo_));
    ThrowIfFailed(frameProviderInfo_->put_FrameKind(frameKind_.Get()));
    ThrowIfFailed(frameProviderInfo_->put_Hidden(false));
    ThrowIfFailed(platform::winrt::MakeVector(&availableSourceDescriptions_));
    stoppedStreamingEvent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

FrameProviderBase::~FrameProviderBase() = default;

HRESULT FrameProviderBase::get_FrameProviderInfo(IPerceptionFrameProviderInfo** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (disposed_) return S_OK;
    return frameProviderInfo_.CopyTo(value);
}

// ---------------------------------------------------------------------------------------------
// The source's state: every transition of its started state and availability.

SourceState::Snapshot SourceState::Read() const {
    std::lock_guard lock(mutex_);
    return {active_, physical_, logical_, restartPending_};
}

bool SourceState::Active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool SourceState::Physical() const {
    std::lock_guard lock(mutex_);
    return physical_;
}

bool SourceState::Available(bool faceAuth) const {
    std::lock_guard lock(mutex_);
    return physical_ && (logical_ || faceAuth);
}

bool SourceState::Announced(bool faceAuth) const {
    std::lock_guard lock(mutex_);
    return physical_ && (logical_ || faceAuth) && !restartPending_;
}

uint64_t SourceState::Epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

bool SourceState::Current(uint64_t epoch) const {
    std::lock_guard lock(mutex_);
    return active_ && epoch_ == epoch;
}

bool SourceState::Start(uint64_t* epoch) {
    std::lock_guard lock(mutex_);
    if (active_) return false;
    active_ = true;
    restartedAfterLoss_ = false;
    restartPending_ = false;
    *epoch = ++epoch_;
    return true;
}

void SourceState::StartRefused(uint64_t epoch) {
    std::lock_guard lock(mutex_);
    if (epoch_ == epoch) active_ = false;
}

bool SourceState::Stop(bool* restartWasPending) {
    std::lock_guard lock(mutex_);
    *restartWasPending = false;
    if (!active_) return false;
    active_ = false;
    ++epoch_;
    // A restart that awaited its frame is over; the camera is still listed as it was.
    *restartWasPending = std::exchange(restartPending_, false);
    return true;
}

bool SourceState::SetLogical(bool logical) {
    std::lock_guard lock(mutex_);
    return std::exchange(logical_, logical) != logical;
}

bool SourceState::Lose() {
    std::lock_guard lock(mutex_);
    if (!physical_) return false;
    physical_ = false;
    restartPending_ = false;
    return true;
}

bool SourceState::MayRestart() const {
    std::lock_guard lock(mutex_);
    return active_ && !restartedAfterLoss_;
}

bool SourceState::TakeRestart(TimePoint now, size_t* failures) {
    std::lock_guard lock(mutex_);
    while (!restarts_.empty() && now - restarts_.front() >= kRestartWindow) restarts_.pop_front();
    if (restarts_.size() >= kRestartsPerWindow) {
        *failures = restarts_.size() + 1;
        return false;
    }
    restarts_.push_back(now);
    return true;
}

bool SourceState::BeginRestart(uint64_t epoch) {
    std::lock_guard lock(mutex_);
    // A stop that came while the listing was asked leaves the loss standing: a pending restart of a
    // stopped source would never see its frame, and would keep the source unannounced.
    if (!active_ || epoch_ != epoch) return false;
    restartedAfterLoss_ = true;
    restartPending_ = true;
    physical_ = true;
    return true;
}

void SourceState::RestartFailed() {
    std::lock_guard lock(mutex_);
    restartPending_ = false;
    physical_ = false;
}

bool SourceState::FrameCame() {
    std::lock_guard lock(mutex_);
    restartedAfterLoss_ = false;
    return std::exchange(restartPending_, false);
}

void SourceState::EndPendingRestart() {
    std::lock_guard lock(mutex_);
    restartPending_ = false;
}

bool SourceState::Return() {
    std::lock_guard lock(mutex_);
    // A stream that kept failing may restart again, and a loss read from the old service that is
    // handled only now restarts on the new one.
    restarts_.clear();
    restartedAfterLoss_ = false;
    const bool back = !physical_;
    physical_ = true;
    // One that was lost is announced with its first frame: the service may take a while to serve it.
    if (back && active_) restartPending_ = true;
    return back;
}

// ---------------------------------------------------------------------------------------------

HRESULT FrameProviderBase::get_Available(boolean* value) {
    if (!value) return E_POINTER;
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    const SourceState::Snapshot now = state_.Read();
    const bool available = now.physical && (now.logical || faceAuthSource_) && !now.restartPending;
    TQSDK_LOG(kInfo, kFile,
              "Available::get() : _physicalAvailable = %d, _logicalAvailable = %d, _faceAuthSource = %d, isAvailable() =  %d",
              int(now.physical), int(now.logical), int(faceAuthSource_), int(available));
    *value = available;
    return S_OK;
}

HRESULT FrameProviderBase::get_Properties(IPropertySet** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    TQSDK_LOG(kInfo, kFile, "Properties::get()");
    return PropertiesSet().CopyTo(value);
}

ATL::CComPtr<IPropertySet> FrameProviderBase::PropertiesSet() const {
    std::lock_guard lock(leafMutex_);
    return properties_;
}

ATL::CComPtr<VideoSourceDescription> FrameProviderBase::SourceDescription() const {
    std::lock_guard lock(leafMutex_);
    return sourceDescription_;
}

void FrameProviderBase::SetSourceDescription(ATL::CComPtr<VideoSourceDescription> description) {
    std::lock_guard lock(leafMutex_);
    std::swap(sourceDescription_, description);  // the old one goes after the lock
}

KZTCapture::Device* FrameProviderBase::Device() const { return deviceWrapper_ ? deviceWrapper_->Device() : nullptr; }

void FrameProviderBase::InsertProperty(std::u16string_view key, IInspectable* value) {
    auto set = PropertiesSet();
    if (set) keys::Put(set, key, value);
}

void FrameProviderBase::InsertProperty(HSTRING key, IInspectable* value) { InsertProperty(platform::winrt::View(key), value); }

void FrameProviderBase::Initialize(std::shared_ptr<DeviceWrapperBase> deviceWrapper, std::shared_ptr<std::mutex> sourcesMutex,
                                   TavrixSourcesManager* sourcesManager, bool faceAuthSource) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::Initialize", frameKind_.View());
    if (!deviceWrapper) throw platform::winrt::InvalidArgumentException(u"No device wrapper");
    sourcesMutex_ = std::move(sourcesMutex);
    deviceWrapper_ = std::move(deviceWrapper);
    faceAuthSource_ = faceAuthSource;
    {
        auto fresh = NewPropertySet();
        std::lock_guard lock(leafMutex_);
        std::swap(properties_, fresh);
    }
    sourcesManager_ = sourcesManager;

    KZTCapture::DeviceInfo info{};
    if (KZTCapture::Device* device = Device()) device->QueryDeviceInfo(&info);
    const KZTSession::ImplVersion version = deviceWrapper_->ModuleVersion();
    const std::u16string kind = std::u16string(frameKind_.View());
    const std::u16string deviceKind = DeviceModelName(info.deviceModel) +
                                      platform::toUtf16(std::to_string(version.major) + "." + std::to_string(version.minor) + " " +
                                                        std::to_string(info.firmware[0]) + "." + std::to_string(info.firmware[1]) +
                                                        "." + std::to_string(info.firmware[2]) + "." +
                                                        std::to_string(info.firmware[3]) + " ");
    ThrowIfFailed(frameProviderInfo_->put_DeviceKind(HString(deviceKind).Get()));
    ThrowIfFailed(frameProviderInfo_->put_DisplayName(HString(std::u16string(keys::Field(info.name)) + u" " + kind).Get()));
    ThrowIfFailed(frameProviderInfo_->put_Id(HString(std::u16string(keys::Field(info.did)) + u" " + kind).Get()));

    // The wrapper keeps the callbacks for the provider's life: they hold the provider weakly, so the
    // wrapper never keeps a provider alive, and a provider that is gone is simply not called.
    ATL::CComPtr<IWeakReference> weak = WeakOf(this);
    SourceCallbacks callbacks;
    callbacks.onStreamAvailabilityChanged = [weak](bool available) {
        if (auto self = Resolve(weak)) self->OnStreamAvailabilityChanged(available);
    };
    callbacks.onStreamProfileChanged = [weak](ATL::CComPtr<VideoSourceDescription> profile) {
        if (auto self = Resolve(weak)) self->OnStreamProfileChanged(std::move(profile));
    };
    callbacks.onDeviceConnect = [weak] {
        if (auto self = Resolve(weak)) self->OnDeviceConnectHandler();
    };
    callbacks.onDeviceLost = [weak] {
        if (auto self = Resolve(weak)) self->OnDeviceLostHandler();
    };
    callbacks.onProjectionChanged = [weak](HSTRING projection, _CalibrationData& calibration) {
        if (auto self = Resolve(weak)) self->OnProjectionChanged(projection, calibration);
    };
    deviceWrapper_->RegisterSourceCallbacks(frameKind_.Get(), &callbacks);

    UpdateSupportedSourceDescriptions();
    const bool subscribed = deviceWrapper_->SubscribeToAvailableProfilesChangedEvent(
        frameKind_.Get(), [weak](IVector<IVideoSourceDescription*>* profiles) {
            if (auto self = Resolve(weak)) self->OnAvailableProfilesChangedHandler(profiles);
        });
    if (!subscribed) TQSDK_LOG(kError, kFile, "Failed to Subscribe To Available Profiles Changed Event");

    ATL::CComPtr<IPropertySet> first;
    {
        std::lock_guard lock(listMutex_);
        UINT32 size = 0;
        ThrowIfFailed(availableSourceDescriptions_->get_Size(&size));
        if (size) ThrowIfFailed(availableSourceDescriptions_->GetAt(0, &first));
    }
    if (first) {
        TrySetVideoProfile(first);
    } else {
        TQSDK_LOG(kWarn, kFile, "Skipped TrySetVideoProfile since there are no available profiles");
        auto profiles = deviceWrapper_->GetSupportedProfiles(frameKind_.Get());
        if (!profiles) throw platform::winrt::OutOfBoundsException();  // an unsupported stream has no profile 0 either
        ATL::CComPtr<IPropertySet> supported;
        ThrowIfFailed(profiles->GetAt(0, &supported));
        auto description = VideoSourceDescription::FromProperties(supported);
        SetSourceDescription(description);
        InsertProperty(keys::Video(&keys::VideoKeys::get_VideoProfile).Get(), description->Properties());
    }
    UpdateProperties(info);
}

HRESULT FrameProviderBase::Start() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::Start", frameKind_.View());
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    try {
        TQSDK_LOG(kInfo, kFile, "Starting source %S", frameKind_.View());
        std::lock_guard lock(mutex_);
        uint64_t epoch = 0;
        if (!state_.Start(&epoch)) {
            TQSDK_LOG(kError, kFile, "Cannot start a source that is already started");
            throw platform::winrt::FailureException(u"Cannot start a source that is already started");
        }
        if (StartDevice()) {
            if (StillStarted(epoch)) StartStreamingThread(epoch);
            return S_OK;
        }
        if (state_.Physical() && deviceWrapper_ && deviceWrapper_->IsCameraPresent()) {
            // The camera is there and cannot run the stream beside the others: the host hears it
            // now, and the source can be started again later.
            state_.StartRefused(epoch);
            TQSDK_LOG(kError, kFile, "The camera cannot stream %S now", frameKind_.View());
            throw platform::winrt::FailureException(u"The camera cannot stream this source now");
        }
        // The camera is away: the source streams once it is back.
        MarkUnserved();
        return S_OK;
    } catch (...) {
        return platform::winrt::CurrentExceptionHResult();
    }
}

HRESULT FrameProviderBase::Stop() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::Stop", frameKind_.View());
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    try {
        // Without the provider's mutex: a recovery under it may be waiting on the device while the
        // service is slow or gone, and it stops again whatever it started once it sees the stop.
        bool restartWasPending = false;
        bool stopped = false;
        {
            std::lock_guard lock(streamingMutex_);
            stopped = state_.Stop(&restartWasPending);
        }
        if (stopped) {
            TQSDK_LOG(kInfo, kFile, "Stopping source %S", frameKind_.View());
            StopStreamingThread();
            StopDevice();
            if (restartWasPending) UpdateAvailability();
        }
        return S_OK;
    } catch (...) {
        return platform::winrt::CurrentExceptionHResult();
    }
}

bool FrameProviderBase::StillStarted(uint64_t epoch) {
    if (state_.Current(epoch)) return true;
    TQSDK_LOG(kInfo, kFile, "The source %S was stopped while its stream started, stopping it again", frameKind_.View());
    StopDevice();
    return false;
}

bool FrameProviderBase::StartDevice() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::StartDevice", frameKind_.View());
    bool changed = false;
    const bool ok = deviceWrapper_ && deviceWrapper_->StartStream(frameKind_.Get(), SourceDescription(), &changed);
    if (changed) {
        ATL::CComPtr<VideoSourceDescription> current = deviceWrapper_->GetCurrentProfile(frameKind_.Get());
        SetSourceDescription(current);
        UpdateVideoProfile();
        if (current) {
            InsertProperty(keys::Video(&keys::VideoKeys::get_VideoProfile).Get(), current->Properties());
            TQSDK_LOG(kDebug, kFile, "Set VideoProfile property to %S", VideoSourceDescriptionToString(current));
        }
    }
    return ok;
}

void FrameProviderBase::MarkUnserved() {
    if (state_.SetLogical(false)) UpdateAvailability();
}

void FrameProviderBase::ResumeStreaming() {
    const uint64_t epoch = state_.Epoch();
    if (StartDevice()) {
        if (!StillStarted(epoch)) return;
        // The stream runs again: whatever a failed start had told no longer holds.
        if (state_.SetLogical(true)) UpdateAvailability();
    } else {
        state_.EndPendingRestart();  // no frame will come
        MarkUnserved();
    }
    StartStreamingThread(epoch);
}

void FrameProviderBase::StopDevice() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::StopDevice", frameKind_.View());
    if (deviceWrapper_) deviceWrapper_->StopStream(frameKind_.Get());
}

bool FrameProviderBase::QueueWorkItem(const char* what, std::function<void(FrameProviderBase&)> body) {
    {
        std::lock_guard lock(itemsMutex_);
        if (closing_) {
            TQSDK_LOG(kDebug, kFile, "Not queuing %s: the source is being torn down", what);
            return false;
        }
        ++pendingItems_;
    }
    auto finished = [this] {
        std::lock_guard lock(itemsMutex_);
        --pendingItems_;
        itemsDone_.notify_all();
    };
    try {
        ATL::CComPtr<FrameProviderBase> self(this);
        ATL::CComPtr<ABI::Windows::System::Threading::IWorkItemHandler> handler;
        ThrowIfFailed(platform::winrt::MakeWorkItemHandler(
            [self, what, body = std::move(body), finished](IAsyncAction*) -> HRESULT {
                const FrameProviderBase* outer = std::exchange(tlsItemOwner, self.p);
                try {
                    body(*self);
                } catch (const platform::winrt::Exception& e) {
                    TQSDK_LOG(kError, kFile, "%s ended with an exception: %S", what, e.Message());
                } catch (const std::exception& e) {
                    TQSDK_LOG(kError, kFile, "%s ended with an exception: %s", what, e.what());
                } catch (...) {
                    TQSDK_LOG(kError, kFile, "%s ended with an exception", what);
                }
                tlsItemOwner = outer;
                finished();  // the reference held by the handler goes only after this
                return S_OK;
            },
            &handler));
        auto pool = GetFactory<ABI::Windows::System::Threading::IThreadPoolStatics>(u"Windows.System.Threading.ThreadPool");
        ATL::CComPtr<IAsyncAction> action;
        ThrowIfFailed(pool->RunAsync(handler, &action));
        return true;
    } catch (...) {
        TQSDK_LOG(kError, kFile, "Failed to queue %s", what);
        finished();
        return false;
    }
}

void FrameProviderBase::OnDeviceLostHandler() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnDeviceLostHandler", frameKind_.View());
    QueueWorkItem("OnDeviceLost", [](FrameProviderBase& self) { self.OnDeviceLost(); });
}

void FrameProviderBase::OnDeviceConnectHandler() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnDeviceConnectHandler", frameKind_.View());
    QueueWorkItem("OnDeviceConnect", [](FrameProviderBase& self) { self.OnDeviceConnect(); });
}

void FrameProviderBase::OnDeviceLost() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnDeviceLost", frameKind_.View());
    std::lock_guard lock(mutex_);
    if (!state_.Lose()) return;
    UpdateAvailability();
    StopStreamingThread();
    StopDevice();
    // A read can lose its stream while the camera stays listed, when the service ended this
    // client's stream: nothing would announce the camera again, so a source that stayed started
    // starts once more. A second loss before any frame came stays a loss. The listing may also be
    // stale (a removal fails the read before the device list hears of it), so the camera is
    // announced again only with the restart's first frame.
    // A stream that keeps failing restarts only a few times a window, whatever frames came between.
    const uint64_t epoch = state_.Epoch();
    if (state_.MayRestart() && deviceWrapper_ && deviceWrapper_->IsCameraPresent() && TakeRestart()) {
        // The listing may have waited for the service while the host stopped the source.
        if (!state_.BeginRestart(epoch)) {
            TQSDK_LOG(kInfo, kFile, "The source %S was stopped after its lost read, not starting again", frameKind_.View());
            return;
        }
        TQSDK_LOG(kInfo, kFile, "The camera is still listed after the lost read of %S, starting again", frameKind_.View());
        if (StartDevice()) {
            if (StillStarted(epoch)) StartStreamingThread(epoch);
        } else {
            // No frame will come: the loss stands until the camera or its service is back.
            state_.RestartFailed();
        }
        UpdateAvailability();
    }
}

bool FrameProviderBase::TakeRestart() {
    size_t failures = 0;
    if (state_.TakeRestart(platform::clock()->now(), &failures)) return true;
    TQSDK_LOG(kWarn, kFile, "The stream of %S failed %d times within %d s, it stays unavailable", frameKind_.View(), int(failures),
              int(std::chrono::duration_cast<std::chrono::seconds>(SourceState::kRestartWindow).count()));
    return false;
}

void FrameProviderBase::OnRestartedFrame() {
    // Queued by the streaming item, which must not wait for the provider's mutex; the availability
    // is read afresh, so a loss that came meanwhile is what is told.
    if (!state_.FrameCame()) return;
    TQSDK_LOG(kInfo, kFile, "The restarted stream of %S has its first frame", frameKind_.View());
    QueueWorkItem("OnRestartedFrame", [](FrameProviderBase& self) { self.UpdateAvailability(); });
}

void FrameProviderBase::OnDeviceConnect() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnDeviceConnect", frameKind_.View());
    std::lock_guard lock(mutex_);
    if (state_.Return()) WakeStreaming();
    // Every started source streams again, also one whose stream ended without a loss of its own
    // (another source's recovery, or a set the returning service did not take).
    if (state_.Active()) ResumeStreaming();
    UpdateAvailability();
}

void FrameProviderBase::UpdateAvailability() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateAvailability", frameKind_.View());
    std::lock_guard lock(announceMutex_);
    const SourceState::Snapshot now = state_.Read();
    const bool available = now.physical && (now.logical || faceAuthSource_) && !now.restartPending;
    if (announced_ == int(available)) {
        TQSDK_LOG(kDebug, kFile, "The camera availability is unchanged (%d), not announced", int(available));
        return;
    }
    TQSDK_LOG(kInfo, kFile,
              "updating MS Provider manager service on the camera availability : _physicalAvailable : %d, _logicalAvailable : "
              "%d, isAvailable : %d",
              int(now.physical), int(now.logical), int(available));
    try {
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(kManagerServiceClass);
        ThrowIfFailed(service->UpdateAvailabilityForProvider(static_cast<IPerceptionFrameProvider*>(this), available));
        announced_ = available;
    } catch (const platform::winrt::Exception& e) {
        TQSDK_LOG(kError, kFile, "Failed to UpdateAvailabilityForProvider : %S", e.Message());
    }
}

ATL::CComPtr<TavrixSourceTransform> FrameProviderBase::CreateSourceTransform() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::CreateSourceTransform", frameKind_.View());
    _CalibrationData data{};
    const bool ok = deviceWrapper_ && deviceWrapper_->QueryCalibrationData(frameKind_.Get(), &data);
    KZTCalibration::StreamTransform transform{};
    if (ok) {
        {
            std::lock_guard lock(leafMutex_);
            *calibrationData_ = data;
        }
        transform = data.transform;
    } else {
        // A zero record would be a rotation of 120 degrees; without calibration the stream sits at the origin.
        TQSDK_LOG(kWarn, kFile, "No calibration for the %S stream, its transform is the identity", frameKind_.View());
        transform.rotation[0] = transform.rotation[4] = transform.rotation[8] = 1.0f;
    }
    ATL::CComPtr<TavrixSourceTransform> made;
    made.Attach(new TavrixSourceTransform(transform));
    return made;
}

HRESULT FrameProviderBase::add_SourceDestructing(SourceDestructingEventHandler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    std::lock_guard lock(eventMutex_);
    token->value = ++lastToken_;
    sourceDestructing_.emplace_back(token->value, ATL::CComPtr<SourceDestructingEventHandler>(handler));
    return S_OK;
}

HRESULT FrameProviderBase::remove_SourceDestructing(EventRegistrationToken token) {
    ATL::CComPtr<SourceDestructingEventHandler> removed;  // released outside the lock
    std::lock_guard lock(eventMutex_);
    for (auto it = sourceDestructing_.begin(); it != sourceDestructing_.end(); ++it)
        if (it->first == token.value) {
            removed = std::move(it->second);
            sourceDestructing_.erase(it);
            break;
        }
    return S_OK;
}

HRESULT FrameProviderBase::Close() {
    if (!CloseOnce()) TQSDK_LOG(kInfo, kFile, "Is source Disposed : %s", YesNo(disposed_));
    return S_OK;
}

void FrameProviderBase::Teardown() noexcept {
    try {
        kiv::ScopeLog trace("TavrixCam::FrameProviderBase::~FrameProviderBase", frameKind_.View());
        TQSDK_LOG(kInfo, kFile, "Is source Disposed : %s", YesNo(disposed_));
        if (disposed_) return;
        {
            std::lock_guard lock(itemsMutex_);
            closing_ = true;
        }
        // Nothing streams for a provider that is gone: its stream and work item end here.
        {
            std::lock_guard lock(mutex_);
            bool restartWasPending = false;
            bool active = false;
            {
                std::lock_guard streaming(streamingMutex_);
                active = state_.Stop(&restartWasPending);
            }
            StopStreamingThread();
            if (active) StopDevice();
        }
        if (deviceWrapper_) {
            deviceWrapper_->UnSubscribeToAvailableProfilesChangedEvent(frameKind_.Get());
            deviceWrapper_->RegisterSourceCallbacks(frameKind_.Get(), nullptr);
        }
        {
            // Every item queued before closing_ has a reference to this provider and runs to its end.
            std::unique_lock lock(itemsMutex_);
            const int own = tlsItemOwner == this ? 1 : 0;
            itemsDone_.wait(lock, [&] { return pendingItems_ <= own; });
        }
        std::vector<ATL::CComPtr<SourceDestructingEventHandler>> handlers;
        {
            std::lock_guard lock(eventMutex_);
            for (auto& entry : sourceDestructing_) handlers.push_back(entry.second);
        }
        {
            std::unique_lock<std::mutex> sources;
            if (sourcesMutex_) sources = std::unique_lock(*sourcesMutex_);
            for (auto& handler : handlers) handler->Invoke(this);
        }
        TQSDK_LOG(kDebug, kFile, "Closing stoppedStreamingEvent");
        if (!CloseHandle(stoppedStreamingEvent_)) TQSDK_LOG(kError, kFile, "Failed to close stoppedStreamingEvent");
        stoppedStreamingEvent_ = nullptr;
        disposed_ = true;
    } catch (...) {
        // a teardown never throws
    }
}

}  // namespace TavrixCam
