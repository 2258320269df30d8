// The wrapper's session, capture module, capture-callback task and camera connection.
#include "sourceprovider/DeviceWrapper.h"

#include <cctype>
#include <cstring>

#include "ClientNotificationsManager.h"
#include "DeviceWrapperInternal.h"
#include "Levels.h"
#include "sourceprovider/TqsdkLog.h"
#include "sourceprovider/TqsdkUtils.h"

namespace TavrixCam {

using namespace level;

namespace {
constexpr char kFile[] = "DeviceWrapperBase";
constexpr uint32_t kCaptureGroup = 4;
constexpr uint32_t kCaptureSubgroup = 2;

// A byte of a four-character code as the log shows it; a byte that would end or garble the line
// shows as '?'.
int Printable(uint32_t code, int byte) {
    const unsigned char c = static_cast<unsigned char>(code >> (8 * byte));
    return std::isprint(c) ? c : '?';
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Callback objects the camera module holds by plain pointer. Each keeps a back pointer that the
// wrapper clears, under the object's mutex, before it goes: a notification under way finishes
// first and a late one does nothing.

TqsdkWrapperCallbackHandler::TqsdkWrapperCallbackHandler(DeviceWrapperBase* wrapper) : wrapper_(wrapper) {}

void TqsdkWrapperCallbackHandler::OnDeviceListChanged() {
    kiv::ScopeLog trace("TavrixCam::TqsdkWrapperCallbackHandler::OnDeviceListChanged");
    std::lock_guard lock(mutex_);
    TQSDK_LOG(kDebug, kFile, "Got device list changed callback");
    if (wrapper_) wrapper_->onDeviceListChanged();
}

void TqsdkWrapperCallbackHandler::Detach() {
    std::lock_guard lock(mutex_);
    wrapper_ = nullptr;
}

StreamingStatusForwarder::StreamingStatusForwarder(DeviceWrapperBase* wrapper) : wrapper_(wrapper) {}

void StreamingStatusForwarder::OnClientStreamingUpdate(kiv::ClientsNotification::DeviceStreamingInfo) {
    std::lock_guard lock(mutex_);
    // Not through the vtable: the wrapper's destruction may have begun (the detach waits for this
    // call), and its members are still there but its dynamic type is changing.
    if (wrapper_) wrapper_->DeviceWrapperBase::OnClientStreamingUpdate();
}

void StreamingStatusForwarder::Detach() {
    std::lock_guard lock(mutex_);
    wrapper_ = nullptr;
}

// ---------------------------------------------------------------------------------------------

DeviceWrapperBase::DeviceWrapperBase() : m_wantedImplementationId(KZTFourCC("HX7C")) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::DeviceWrapperBase");
    m_clientNotifications = std::make_unique<ClientNotificationsManager>();
    InitializeCriticalSection(&m_lock);
    std::memset(&m_currentConfig, 0, sizeof m_currentConfig);
    m_streamingForwarder = std::make_shared<StreamingStatusForwarder>(this);
    m_updateGate = std::make_shared<UpdateGate>(this);

    if (KZTSession_Create(&m_session) < 0 || !m_session) {
        m_session = nullptr;
        TQSDK_LOG(kError, kFile, "Failed to create session");
        return;
    }
    {
        DeviceLife life(*this);
        KZTCapture* capture = CreateSdkCapture();
        if (!capture) TQSDK_LOG(kError, kFile, "Failed to find ZELTA IO Module");
        TqAutoLock lock(&m_lock);
        m_capture = capture;
    }
    m_callbackHandler = std::make_shared<TqsdkWrapperCallbackHandler>(this);
    // Unnamed: a named event would be shared with every other wrapper and process.
    m_closeCaptureCallbacksHandle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    StartCaptureCallbackTask();
}

DeviceWrapperBase::~DeviceWrapperBase() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::~DeviceWrapperBase");
    m_streamingForwarder->Detach();
    // No update is queued after the detach; one under way ends before anything goes, and a queued
    // one finds the gate closed. Before the wrapper lock: the update holds it.
    m_updateGate->Close();
    // The task subscribes; it has ended before the handler is unsubscribed, so no subscription
    // can come after the unsubscription.
    if (m_captureCallbackTask.joinable()) {
        if (!SetEvent(m_closeCaptureCallbacksHandle))
            TQSDK_LOG(kError, kFile, "Failed to SetEvent for capture callback thread");
        m_captureCallbackTask.join();
    }
    if (m_capture && m_callbackHandler) {
        const kztStatus status = m_capture->UnsubscribeCaptureCallbacks(m_callbackHandler.get());
        if (status < 0)
            TQSDK_LOG(kError, kFile, "Failed to unsubscribe To Capture Callbacks, status : %d", status);
        else
            TQSDK_LOG(kInfo, kFile, "Unsubscribed successfully from Capture callbacks");
    }
    if (m_callbackHandler) m_callbackHandler->Detach();
    {
        TqAutoLock lock(&m_lock);
        if (m_device) {
            m_clientNotifications->UnSubscribeClientStreamingUpdate(m_device, m_streamingForwarder.get());
            m_device->Release();
            m_device = nullptr;
        }
        // The module ends a released device's pending reads.
        ReapAbandonedReads(kReadTimeoutMs);
        if (m_capture) m_capture->Release();
        m_capture = nullptr;
    }
    if (m_session) m_session->Release();
    m_session = nullptr;
    if (m_closeCaptureCallbacksHandle) CloseHandle(m_closeCaptureCallbacksHandle);
    if (m_availableProfilesUpdateCompletedEvent) CloseHandle(m_availableProfilesUpdateCompletedEvent);
    DeleteCriticalSection(&m_lock);
}

KZTCapture* DeviceWrapperBase::CreateSdkCapture() {
    KZTSession::ImplDesc templat{};
    templat.group = kCaptureGroup;
    templat.subgroup = kCaptureSubgroup;
    for (int32_t index = 0;; ++index) {
        KZTSession::ImplDesc desc{};
        if (m_session->QueryImpl(&templat, index, &desc) < 0) {
            TQSDK_LOG(kError, kFile, "QueryImpl(capture%d) returned error", index);
            return nullptr;
        }
        if (!(desc.version.major > 1 || desc.version.minor > 2)) {
            TQSDK_LOG(kError, kFile, "Unsupported camera module version %d.%d", desc.version.major, desc.version.minor);
            continue;
        }
        m_moduleVersion = desc.version;
        if (m_wantedImplementationId != 0 && m_wantedImplementationId != desc.iuid) {
            TQSDK_LOG(kDebug, kFile, "Skipping camera module by iuid: %c%c%c%c vs %c%c%c%c", Printable(desc.iuid, 0),
                      Printable(desc.iuid, 1), Printable(desc.iuid, 2), Printable(desc.iuid, 3),
                      Printable(m_wantedImplementationId, 0), Printable(m_wantedImplementationId, 1),
                      Printable(m_wantedImplementationId, 2), Printable(m_wantedImplementationId, 3));
            continue;
        }
        void* made = nullptr;
        if (m_session->CreateImpl(&desc, 0, KZTCapture::CUID, &made) >= 0 && made) return static_cast<KZTCapture*>(made);
        TQSDK_LOG(kError, kFile, "CreateImpl failed");
    }
}

void DeviceWrapperBase::StartCaptureCallbackTask() {
    m_captureCallbackTask = std::thread([this] { SubscribeToCaptureCallbacks(); });
}

void DeviceWrapperBase::SubscribeToCaptureCallbacks() {
    TQSDK_LOG(kTrace, kFile, "Task to wait for capture callbacks started.");
    {
        // Under the lock: the capture is replaced only under it.
        TqAutoLock lock(&m_lock);
        if (m_capture && m_callbackHandler) {
            const kztStatus status = m_capture->SubscribeCaptureCallbacks(m_callbackHandler.get());
            if (status < 0)
                TQSDK_LOG(kError, kFile, "Failed to Subscribe To Capture Callbacks, status : %d", status);
            else
                TQSDK_LOG(kInfo, kFile, "Subscribed successfully to Capture callbacks");
        }
    }
    WaitForSingleObject(m_closeCaptureCallbacksHandle, INFINITE);
    TQSDK_LOG(kTrace, kFile, "Task to wait for capture callbacks finished.");
}

// Caller holds the device's life (the capture stays). The index of the first device with the
// colour bit, or -1.
int32_t DeviceWrapperBase::FindColourDevice(KZTCapture::DeviceInfo* info) {
    if (!m_capture) return -1;
    for (int32_t i = 0;; ++i) {
        std::memset(info, 0, sizeof *info);
        if (m_capture->QueryDeviceInfo(i, info) < 0) return -1;
        if (info->streamTypes & KZTCapture::STREAM_TYPE_COLOR) return i;
    }
}

bool DeviceWrapperBase::ConnectToCamera() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::ConnectToCamera");
    HANDLE updated = nullptr;
    {
        DeviceLife life(*this);
        if (!m_session || !m_capture) {
            TQSDK_LOG(kError, kFile, "Failed to create connect to camera - session or capture is nullptr");
            return false;
        }
        KZTCapture::DeviceInfo info;
        const int32_t index = FindColourDevice(&info);
        if (index >= 0) {
            TQSDK_LOG(kInfo, kFile, "Found IR device: %S", info.name);
            KZTCapture::Device* old = TakeDeviceOut();
            if (old && !m_clientNotifications->UnSubscribeClientStreamingUpdate(old, m_streamingForwarder.get())) {
                TQSDK_LOG(kError, kFile, "Failed to UnSubscribeClientStreamingUpdate");
                PutDeviceIn(old);
                return false;
            }
            if (old) old->Release();
            PutDeviceIn(m_capture->CreateDevice(index));
            TqAutoLock lock(&m_lock);
            if (!m_device) {
                TQSDK_LOG(kError, kFile, "Failed to create the device");
                return false;
            }
            KZTCapture::DeviceInfo own;
            std::memset(&own, 0, sizeof own);
            m_device->QueryDeviceInfo(&own);
            m_deviceModel = own.deviceModel;
            if (!UpdateSupportedProfiles(m_device)) {
                TQSDK_LOG(kError, kFile, "Failed to update supported profiles");
                return false;
            }
            if (m_availableProfilesUpdateCompletedEvent) {
                const BOOL closed = CloseHandle(m_availableProfilesUpdateCompletedEvent);
                m_availableProfilesUpdateCompletedEvent = nullptr;
                if (!closed) {
                    TQSDK_LOG(kError, kFile, "Failed to close handle for m_availableProfilesUpdateCompletedEvent");
                    return false;
                }
            }
            // Unnamed: a stale signal of another wrapper or process must not end the wait.
            m_availableProfilesUpdateCompletedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!m_availableProfilesUpdateCompletedEvent) {
                TQSDK_LOG(kError, kFile, "Failed to Subscribe To Available Profiles ChangedEvent");
                return false;
            }
            if (!m_clientNotifications->SubscribeClientStreamingUpdate(m_device, m_streamingForwarder.get())) {
                TQSDK_LOG(kError, kFile, "Failed to SubscribeClientStreamingUpdate");
                return false;
            }
            m_device->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, 1.0f);
            m_connected = true;
        }
        TqAutoLock lock(&m_lock);
        updated = m_availableProfilesUpdateCompletedEvent;
    }
    TQSDK_LOG(kDebug, kFile, "Started waiting for m_availableProfilesUpdateCompletedEvent");
    // Without the lock: the update's work item takes it before it sets the event.
    const DWORD waited = updated ? WaitForSingleObject(updated, kProfilesUpdateTimeoutMs) : static_cast<DWORD>(-1);
    if (waited == WAIT_OBJECT_0) {
        TQSDK_LOG(kInfo, kFile, "Successful triggering of available profiles event");
        TqAutoLock lock(&m_lock);
        return m_device != nullptr;
    }
    TQSDK_LOG(kError, kFile, "Timeout while waiting for available profiles to be updated, waitResult = %d",
              static_cast<int>(waited));
    return false;
}

KZTCapture::Device* DeviceWrapperBase::TakeDeviceOut() {
    TqAutoLock lock(&m_lock);
    m_replacing = true;
    ++m_deviceGeneration;
    return std::exchange(m_device, nullptr);
}

void DeviceWrapperBase::PutDeviceIn(KZTCapture::Device* device) {
    TqAutoLock lock(&m_lock);
    m_device = device;
}

void DeviceWrapperBase::EndReplacement() {
    if (!m_replacing.exchange(false)) return;
    { std::lock_guard lock(m_replacedMutex); }
    m_replaced.notify_all();
}

bool DeviceWrapperBase::RecreateDevice(int32_t index, bool lenient) {
    DeviceLife life(*this);
    KZTCapture::Device* old = TakeDeviceOut();
    if (old) {
        if (!m_clientNotifications->UnSubscribeClientStreamingUpdate(old, m_streamingForwarder.get())) {
            TQSDK_LOG(kError, kFile, "Failed to UnSubscribeClientStreamingUpdate");
            if (!lenient) {
                PutDeviceIn(old);
                return false;
            }
        }
        TQSDK_LOG(kInfo, kFile, "Releasing device");
        old->Release();
    }
    TQSDK_LOG(kInfo, kFile, "Creating device");
    // Off the wrapper lock: the old service may take long to answer, or never.
    KZTCapture::Device* made = m_capture ? m_capture->CreateDevice(index) : nullptr;
    if (!made) {
        PutDeviceIn(nullptr);
        TQSDK_LOG(kError, kFile, "Failed to recreate the device");
        return false;
    }
    made->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, 1.0f);
    const bool subscribed = m_clientNotifications->SubscribeClientStreamingUpdate(made, m_streamingForwarder.get());
    PutDeviceIn(made);
    if (!subscribed) {
        TQSDK_LOG(kError, kFile, "Failed to SubscribeClientStreamingUpdate");
        return false;
    }
    return true;
}

bool DeviceWrapperBase::RestartDevice() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::RestartDevice");
    DeviceLife life(*this);
    KZTCapture::DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    {
        TqAutoLock lock(&m_lock);
        if (!m_device) {
            TQSDK_LOG(kError, kFile, "Failed to recreate the device");
            return false;
        }
        m_device->QueryDeviceInfo(&info);
    }
    return RecreateDevice(info.deviceIndex, false);
}

bool DeviceWrapperBase::IsCameraPresent() {
    // The capture of a killed service may wait for a new one to listen: asked under the wrapper
    // lock, that wait would hold every stop and read of the other sources.
    std::shared_lock query(m_captureQueries);
    KZTCapture* capture = nullptr;
    {
        TqAutoLock lock(&m_lock);
        capture = m_capture;
    }
    if (!capture) return false;
    for (int32_t i = 0;; ++i) {
        KZTCapture::DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        if (capture->QueryDeviceInfo(i, &info) < 0) return false;
        if (static_cast<uint32_t>(info.deviceUniqueId) == m_wantedImplementationId) return true;
    }
}

void DeviceWrapperBase::onDeviceListChanged() { onDeviceListChanged(false); }

void DeviceWrapperBase::onDeviceListChanged(bool serviceRestarted) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::onDeviceListChanged");
    std::lock_guard lock(m_deviceListMutex);
    const bool connected = m_connected;
    const bool present = IsCameraPresent();
    // Each source with a copy of its record, in ascending stream-type order.
    auto callSources = [this](std::function<void()> SourceCallbacks::*target) {
        for (const auto& [type, callbacks] : SourceCallbacksCopy())
            if (callbacks.*target) (callbacks.*target)();
    };
    if (connected && present && serviceRestarted) {
        // The sources may have seen the old service go through their reads and published the loss;
        // nothing else tells them that the camera is back. A source that saw nothing ignores this.
        TQSDK_LOG(kDebug, kFile, "Was connected & Still present after a service restart, call sources onDeviceConnect");
        callSources(&SourceCallbacks::onDeviceConnect);
    } else if (connected && present) {
        TQSDK_LOG(kDebug, kFile, "Was connected & Still present, nothing to do");
    } else if (connected) {
        TQSDK_LOG(kDebug, kFile, "Was connected & Disappeared, call sources onDeviceLost");
        callSources(&SourceCallbacks::onDeviceLost);
        m_connected = false;
        if (const std::function<void()> lost = m_onDeviceDisconnected) lost();
    } else if (present) {
        TQSDK_LOG(kDebug, kFile, "Was NOT connected & appeared, call sources onDeviceConnect");
        if (const std::function<void()> connect = m_onDeviceConnected) connect();
        callSources(&SourceCallbacks::onDeviceConnect);
        m_connected = true;
    } else {
        TQSDK_LOG(kDebug, kFile, "Was NOT connected & NOT present, nothing to do");
    }
}

void DeviceWrapperBase::ReinitializeDueToServiceRestart() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::ReinitializeDueToServiceRestart");
    // The old task ends first, outside the lock: it may still be about to subscribe under it.
    if (m_captureCallbackTask.joinable()) {
        if (!SetEvent(m_closeCaptureCallbacksHandle))
            TQSDK_LOG(kError, kFile, "Failed to SetEvent for capture callback task");
        m_captureCallbackTask.join();
    }
    {
        // The capture and device are made off the wrapper lock: reads and stops go on meanwhile.
        DeviceLife life(*this);
        KZTCapture* old = nullptr;
        {
            TqAutoLock lock(&m_lock);
            old = std::exchange(m_capture, nullptr);
        }
        // Queries that took the old capture end first; later ones find none. Not held across the
        // release, which may wait for the module's callback thread, itself perhaps about to query.
        { std::unique_lock queries(m_captureQueries); }
        if (old) old->Release();
        KZTCapture* capture = m_session ? CreateSdkCapture() : nullptr;
        {
            TqAutoLock lock(&m_lock);
            m_capture = capture;
        }
        if (!capture) {
            TQSDK_LOG(kError, kFile, "Failed to find ZELTA IO Module");
            return;
        }
        StartCaptureCallbackTask();
        // The device of the released capture belongs to the old service: make it anew from the new
        // capture and give it back its streams, so reads go on without a camera loss. A stop during
        // the outage may have left no device at all while the camera stayed connected.
        bool had = false;
        {
            TqAutoLock lock(&m_lock);
            had = m_device || m_connected;
        }
        KZTCapture::DeviceInfo info;
        const int32_t index = had ? FindColourDevice(&info) : -1;
        if (index >= 0 && RecreateDevice(index, true)) {
            TqAutoLock lock(&m_lock);
            if (ActiveStreams(m_currentConfig) != 0 && StartDeviceStreaming() < 0) {
                // Nothing runs: each started source applies its stream again when told of the camera.
                std::memset(&m_currentConfig, 0, sizeof m_currentConfig);
                m_wantedStreams = 0;
            }
            // The old service's last answers may have listed no profile at all.
            m_clientNotifications->UpdateAvailableProfiles(m_device);
        }
    }
    onDeviceListChanged(true);
}

void DeviceWrapperBase::SetConnectionCallbacks(std::function<void()> onConnected, std::function<void()> onDisconnected) {
    m_onDeviceConnected = std::move(onConnected);
    m_onDeviceDisconnected = std::move(onDisconnected);
}

kztStatus DeviceWrapperBase::EnableFaceAutenticationProperties() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::EnableFaceAutenticationProperties");
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

kztStatus DeviceWrapperBase::DisableFaceAutenticationProperties() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::DisableFaceAutenticationProperties");
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

void DeviceWrapperBase::SetFaceAutenticationProfileSet(KZTCapture::Device::StreamProfileSet&) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::SetFaceAutenticationProfileSet");
}

M710DeviceWrapper::M710DeviceWrapper() { kiv::ScopeLog trace("TavrixCam::M710DeviceWrapper::M710DeviceWrapper"); }

M710DeviceWrapper::~M710DeviceWrapper() { kiv::ScopeLog trace("TavrixCam::M710DeviceWrapper::~M710DeviceWrapper"); }

}  // namespace TavrixCam
