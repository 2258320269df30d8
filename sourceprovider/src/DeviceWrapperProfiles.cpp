// The wrapper's profiles, calibration, serialized projection and notifications to the sources.
#include <cstring>

#include "kzt/KZTCameraExtensions.h"
#include "ClientNotificationsManager.h"
#include "DeviceWrapperInternal.h"
#include "Levels.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"
#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/TqsdkLog.h"
#include "sourceprovider/TqsdkUtils.h"

namespace TavrixCam {

using namespace level;
using Set = KZTCapture::Device::StreamProfileSet;
using ABI::Windows::Foundation::Collections::IPropertySet;
using ABI::Windows::Foundation::Collections::IVector;

namespace {
// The same log tag as in DeviceWrapper.cpp, so both halves of the class log under one name.
constexpr char kFile[] = "DeviceWrapperBase";
constexpr int32_t kHighestPriority = 4;

// Null for a null projection, so callers can pass on a failed CreateProjection unchecked. The
// callers here release only the projection, and they do so after their last use of the
// calibration.
KZTCalibration* CalibrationOf(KZTProjection* projection) {
    return projection ? static_cast<KZTCalibration*>(projection->QueryInstance(KZTCalibration::CUID)) : nullptr;
}
}  // namespace

// Keeps one record per stream type: a second registration replaces the first, and null callbacks
// remove it. The map has its own mutex, so registering does not wait for the wrapper lock.
void DeviceWrapperBase::RegisterSourceCallbacks(HSTRING frameKind, const SourceCallbacks* callbacks) {
    const KZTCapture::StreamType t = StreamTypeOf(frameKind);
    std::lock_guard lock(m_sourceCallbacksMutex);
    if (callbacks)
        m_sourceCallbacks[t] = *callbacks;
    else
        m_sourceCallbacks.erase(t);
}

// The notifications call sources from this copy, with the mutex already let go, so a callback may
// itself register or unregister without deadlock. A removal does not reach a copy taken earlier.
std::map<KZTCapture::StreamType, SourceCallbacks> DeviceWrapperBase::SourceCallbacksCopy() {
    std::lock_guard lock(m_sourceCallbacksMutex);
    return m_sourceCallbacks;
}

// Null means the type has no entry in the supported map. An entry whose profiles were all filtered
// out gives an empty vector instead. A failed vector or append call throws.
ATL::CComPtr<IVector<IPropertySet*>> DeviceWrapperBase::GetSupportedProfiles(HSTRING frameKind) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::GetSupportedProfiles");
    const KZTCapture::StreamType t = StreamTypeOf(frameKind);
    TQSDK_LOG(kDebug, kFile, "Querying supported profile for type: %S", StreamTypeName(t));
    std::vector<StreamProfile> profiles;
    {
        // Held only for the lookup and the copy; the conversion to descriptions below then runs
        // without keeping reads and stops waiting.
        TqAutoLock lock(&m_lock);
        const auto entry = m_supportedProfiles.find(t);
        if (entry == m_supportedProfiles.end()) {
            TQSDK_LOG(kError, kFile, "StreamType %S is not supported", StreamTypeName(t));
            return nullptr;
        }
        profiles = entry->second;
    }
    ATL::CComPtr<IVector<IPropertySet*>> vector;
    ThrowIfFailed(platform::winrt::MakeVector(&vector));
    for (const StreamProfile& profile : profiles) {
        ATL::CComPtr<VideoSourceDescription> description = ToVideoSourceDescription(profile);
        TQSDK_LOG(kDebug, kFile, "Supported profile %S converted to VideoSourceDEscription: %S", StreamProfileToString(profile),
                  VideoSourceDescriptionToString(description));
        ThrowIfFailed(vector->Append(description->Properties()));
    }
    return vector;
}

// Fills the supported map by raising this client's priority for the length of the query and then
// putting the old one back. ConnectToCamera calls it with the wrapper lock held; the lock is a
// critical section, so taking it again on the same thread is fine.
bool DeviceWrapperBase::UpdateSupportedProfiles(KZTCapture::Device* device) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::UpdateSupportedProfiles");
    auto* priority = device ? static_cast<kiv::IClientPriority*>(device->QueryInstance(kiv::IClientPriority::CUID)) : nullptr;
    if (!priority) {
        TQSDK_LOG(kError, kFile, "Unable to Get IClientPriority handle");
        return false;
    }
    // Read before the raise, because it is the value restored at the end.
    const kiv::ClientPriorityType previous = priority->QueryClientPriority();
    TQSDK_LOG(kDebug, kFile, "prevClientPriorityType = %d", previous);
    // At the highest priority the module lists every profile of the camera, whoever else streams.
    kztStatus status = priority->SetClientPriority(kHighestPriority);
    if (status < 0) {
        TQSDK_LOG(kError, kFile, "Couldn't set to max priority, status = %d", status);
        return false;
    }
    TQSDK_LOG(kDebug, kFile, "current ClientPriorityType = %d", priority->QueryClientPriority());
    TqAutoLock lock(&m_lock);
    // Stream types are single bits, so j from 0 to 7 walks the types 1 to 128; j = 3 gives 8. A
    // type without profile sets is skipped and its map entry is left as it was.
    for (int j = 0; j < 8; ++j) {
        const KZTCapture::StreamType t = 1 << j;
        const int32_t count = device->QueryStreamProfileSetCount(t);
        if (count <= 0) continue;
        std::vector<StreamProfile> list;
        for (int32_t i = 0; i < count; ++i) {
            Set set{};
            // The first index that fails ends the list for this type; the profiles read before it
            // are kept.
            if (device->QueryStreamProfileSet(t, i, &set) < 0) break;
            const StreamProfile& profile = Entry(set, t);
            if (UsableFormat(profile.format))
                list.push_back(profile);
            else
                TQSDK_LOG(kInfo, kFile, "Ignoring invalid/unsupported profile: %S for stream type : %S",
                          StreamProfileToString(profile), StreamTypeName(t));
        }
        TQSDK_LOG(kDebug, kFile, "Added %zu profiles of stream type %S to supported map", list.size(), StreamTypeName(t));
        // Assigned, not appended, so connecting again does not duplicate profiles.
        m_supportedProfiles[t] = std::move(list);
    }
    // The map is already filled here, so a failed restore returns false with the new lists in
    // place, and ConnectToCamera gives up the connection on it.
    status = priority->SetClientPriority(previous);
    if (status < 0) {
        TQSDK_LOG(kError, kFile, "Couldn't restore priority handle, status = %d", status);
        return false;
    }
    return true;
}

// The manager has no lock of its own, so the wrapper lock guards it. The new subscriber is called
// with the current list before this returns, hence with the lock held: the callback must not wait
// for another thread that needs the lock.
bool DeviceWrapperBase::SubscribeToAvailableProfilesChangedEvent(HSTRING frameKind, AvailableProfilesCallback callback) {
    TqAutoLock lock(&m_lock);
    return m_clientNotifications->SubscribeToAvailableProfilesChangedEvent(StreamTypeOf(frameKind), std::move(callback));
}

// Updates call subscribers under this same lock, so an unsubscription from another thread first
// waits for an update under way, and later updates no longer find the subscriber.
void DeviceWrapperBase::UnSubscribeToAvailableProfilesChangedEvent(HSTRING frameKind) {
    TqAutoLock lock(&m_lock);
    m_clientNotifications->UnSubscribeToAvailableProfilesChangedEvent(StreamTypeOf(frameKind));
}

// Does the work item's refresh on the caller's thread, but leaves the completed event alone, so it
// does not end the wait in ConnectToCamera.
void DeviceWrapperBase::ImplicitlyUpdateAvailableProfiles() {
    TqAutoLock lock(&m_lock);
    if (!m_device) {
        TQSDK_LOG(kError, kFile, "m_device is null, this should not happen!");
        return;
    }
    m_clientNotifications->UpdateAvailableProfiles(m_device);
}

UpdateGate::UpdateGate(DeviceWrapperBase* wrapper) : wrapper_(wrapper) {}

void UpdateGate::Run() {
    DeviceWrapperBase* wrapper;
    {
        std::lock_guard lock(mutex_);
        if (!(wrapper = wrapper_)) return;
        // Counted in the same hold of the mutex that read the pointer. Otherwise Close could see a
        // count of 0 between the two and let the wrapper go while this call was about to use it.
        ++running_;
    }
    // A destructor lowers the count, so it also drops when the update throws; a count left
    // standing would make Close wait forever.
    struct Done {
        UpdateGate& gate;
        ~Done() {
            std::lock_guard lock(gate.mutex_);
            if (--gate.running_ == 0) gate.idle_.notify_all();
        }
    } done{*this};
    // Runs without the gate's mutex, so several items can be counted at once; the wrapper lock
    // puts their updates in order.
    wrapper->UpdateAvailableProfilesWork();
}

// Clearing the pointer first turns new runs away, so the count can only fall. With two items under
// way it goes from 2 to 0 and the last one wakes this wait; with none it returns at once. An
// update calling this would wait for its own count.
void UpdateGate::Close() {
    std::unique_lock lock(mutex_);
    wrapper_ = nullptr;
    idle_.wait(lock, [&] { return running_ == 0; });
}

// Arrives on the module's thread through the forwarder, whose mutex is held meanwhile. The refresh
// needs the wrapper lock, so it is only queued here and the module's thread does not wait for that
// lock.
void DeviceWrapperBase::OnClientStreamingUpdate() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::OnClientStreamingUpdate");
    TQSDK_LOG(kTrace, kFile, "Creating thread to update available profiles");
    // Failures are logged and go no further, since the caller is a module callback. No update then
    // sets the completed event, so a ConnectToCamera waiting for this one runs into its timeout.
    try {
        auto pool = GetFactory<ABI::Windows::System::Threading::IThreadPoolStatics>(u"Windows.System.Threading.ThreadPool");
        ATL::CComPtr<ABI::Windows::System::Threading::IWorkItemHandler> handler;
        // The handler holds a share of the gate, which keeps the gate alive for an item that runs
        // after the wrapper is gone.
        ThrowIfFailed(platform::winrt::MakeWorkItemHandler(
            [gate = m_updateGate](ABI::Windows::Foundation::IAsyncAction*) -> HRESULT {
                gate->Run();
                return S_OK;
            },
            &handler));
        ATL::CComPtr<ABI::Windows::Foundation::IAsyncAction> action;
        ThrowIfFailed(pool->RunAsync(handler, &action));
    } catch (const platform::winrt::Exception& e) {
        TQSDK_LOG(kError, kFile, "Failed to start the available profiles update: %S", e.Message());
    } catch (const std::exception& e) {
        TQSDK_LOG(kError, kFile, "Failed to start the available profiles update: %s", e.what());
    }
}

void DeviceWrapperBase::UpdateAvailableProfilesWork() {
    TQSDK_LOG(kTrace, kFile, "Thread to update available profiles started.");
    TqAutoLock lock(&m_lock);
    if (!m_device) {
        TQSDK_LOG(kError, kFile, "m_device is null, this should not happen!");
        return;
    }
    // The lists are refreshed before the event is set, so a ConnectToCamera woken by it finds them
    // current. The event is manual-reset: an update that finishes before the wait begins still
    // ends it.
    m_clientNotifications->UpdateAvailableProfiles(m_device);
    TQSDK_LOG(kDebug, kFile, "Triggering AvailableProfilesUpdateCompletedEvent");
    // ConnectToCamera closes and replaces this handle under the same lock, so it cannot change
    // between the test and the call.
    if (!m_availableProfilesUpdateCompletedEvent || !SetEvent(m_availableProfilesUpdateCompletedEvent))
        TQSDK_LOG(kError, kFile, "Failed to SetEvent for Available Profiles updated");
}

bool DeviceWrapperBase::QueryCalibrationData(HSTRING frameKind, _CalibrationData* data) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::QueryCalibrationData");
    // Under the lock: a stream change may release and replace the device meanwhile.
    TqAutoLock lock(&m_lock);
    if (!m_device || !data) return false;
    KZTProjection* projection = m_device->CreateProjection();
    if (!projection) {
        TQSDK_LOG(kError, kFile, "Proj is NULL - return !");
        return false;
    }
    bool ok = false;
    if (KZTCalibration* calibration = CalibrationOf(projection)) {
        if (calibration->QueryStreamProjectionParameters(StreamTypeOf(frameKind), &data->calibration, &data->transform) >= 0) {
            TQSDK_LOG(kInfo, kFile, "QueryCalibrationData OK");
            ok = true;
        }
    }
    // Reached on success and failure alike once a projection was created.
    projection->Release();
    return ok;
}

platform::winrt::HString DeviceWrapperBase::QuerySerializedProjection() {
    TqAutoLock lock(&m_lock);
    if (!m_device || !m_session) return {};
    float id = 0.0f;
    if (m_device->QueryProperty(KZTCapture::Device::PROPERTY_PROJECTION_SERIALIZABLE, &id) < 0) return {};
    // The bound is 2 to the power 31: converting a float outside the int32_t range is undefined,
    // so this test must come before the cast below. A value of 7.0 passes as id 7, while -1.0 is
    // turned away.
    if (!(id >= 0.0f && id < 2147483648.0f)) return {};  // no metadata id (NaN included)
    auto* metadata = static_cast<KZTMetadataInternal*>(m_session->QueryInstance(KZTMetadataInternal::CUID));
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!metadata || metadata->QueryInternalBuffer(static_cast<uint32_t>(static_cast<int32_t>(id)), &bytes, &size) < 0)
        return {};
    TQSDK_LOG(kTrace, kFile, "SerializedProjection: buffeSize = %d", size);
    if (!bytes || size <= 0) return {};
    // Two bytes a code unit; an odd last byte is kept with a zero byte after it.
    std::u16string text((static_cast<size_t>(size) + 1) / 2, u'\0');
    // The string serves as a byte container, not as text. For a size of 5 it has (5 + 1) / 2 = 3
    // units, which is 6 bytes: 5 are copied and the last stays zero. A size of 4 fills 2 units
    // exactly.
    std::memcpy(text.data(), bytes, static_cast<size_t>(size));
    return platform::winrt::HString(text);
}

// The mask may combine several types: 5 notifies the sources of types 1 and 4, in that order, each
// with its own profile out of the set. This function takes no wrapper lock around the callbacks.
void DeviceWrapperBase::notifyStreamsConfigChanged(KZTCapture::StreamType mask, Set set) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::notifyStreamsConfigChanged");
    const auto sources = SourceCallbacksCopy();
    for (int j = 0; j < 8; ++j) {
        const KZTCapture::StreamType b = 1 << j;
        if (!(mask & b)) continue;
        ATL::CComPtr<VideoSourceDescription> description = DescriptionAtMaxRate(Entry(set, b));
        const auto entry = sources.find(b);
        if (entry != sources.end() && entry->second.onStreamProfileChanged) {
            TQSDK_LOG(kInfo, kFile, "calling the registered %S source callback", StreamTypeName(b));
            entry->second.onStreamProfileChanged(description);
        }
    }
}

// Unlike the other two notifications, this one calls the sources with the wrapper lock held, which
// keeps the device and its projection in place throughout the loop.
void DeviceWrapperBase::notifyProjectionChanged(KZTCapture::StreamType mask) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::notifyProjectionChanged");
    // Copied before the wrapper lock is taken, so the callbacks mutex is not held while waiting
    // for that lock.
    const auto sources = SourceCallbacksCopy();
    TqAutoLock lock(&m_lock);
    // Takes the wrapper lock a second time on this thread, which a critical section allows. Read
    // once, as the same projection goes to each source.
    const platform::winrt::HString serialized = QuerySerializedProjection();
    KZTProjection* projection = m_device ? m_device->CreateProjection() : nullptr;
    KZTCalibration* calibration = nullptr;
    if (!projection) {
        TQSDK_LOG(kError, kFile, "Projection is NULL, not updating");
    } else if (!(calibration = CalibrationOf(projection))) {
        TQSDK_LOG(kError, kFile, "Calibration is NULL, not updating");
    }
    for (int j = 0; j < 8; ++j) {
        const KZTCapture::StreamType b = 1 << j;
        if (!(mask & b)) continue;
        _CalibrationData data;
        // Cleared for each type, so one stream's calibration does not carry over to the next.
        std::memset(&data, 0, sizeof data);
        if (calibration && calibration->QueryStreamProjectionParameters(b, &data.calibration, &data.transform) < 0)
            TQSDK_LOG(kError, kFile, "QueryStreamProjectionParameters returned bad status, skipping");
        const auto entry = sources.find(b);
        if (entry != sources.end() && entry->second.onProjectionChanged) {
            // Each source gets a string of its own, which goes at the end of this block; a source
            // that keeps the handle must duplicate it during the call.
            const platform::winrt::HString copy(serialized);
            entry->second.onProjectionChanged(copy.Get(), data);
        }
    }
    // Only after the loop, because the calibration used in it was obtained from this projection.
    if (projection) projection->Release();
}

// Goes through the mask like notifyStreamsConfigChanged, lowest type first and without taking the
// wrapper lock; types with no registered callback are passed over silently.
void DeviceWrapperBase::notifyStreamsAvailblilityChanged(KZTCapture::StreamType mask, bool available) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::notifyStreamsAvailblilityChanged");
    const auto sources = SourceCallbacksCopy();
    for (int j = 0; j < 8; ++j) {
        const KZTCapture::StreamType b = 1 << j;
        if (!(mask & b)) continue;
        const auto entry = sources.find(b);
        if (entry == sources.end() || !entry->second.onStreamAvailabilityChanged) continue;
        TQSDK_LOG(kDebug, kFile, "Raising event onStreamAvailabilityChanged. streamAvailble = %s, current stream = %S",
                  available ? "true" : "false", StreamTypeName(b));
        entry->second.onStreamAvailabilityChanged(available);
    }
}

}  // namespace TavrixCam
