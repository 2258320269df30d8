/*
 * Presents one capture device by forwarding to two parts: the camera wrapper answers for device
 * information, properties and projection data, the stream pin manager for profiles, clients,
 * streaming updates and power states. The device itself adds the attach count, which opens the
 * camera for the first client and suspends it after the last, and the order in which both parts
 * are paused and resumed. The mutex covers the count together with the wrapper calls that depend
 * on it.
 */
#include "kiv/CaptureDevice.h"

#include <algorithm>
#include <iterator>

#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "kiv/StreamPinManagerBase.h"
#include "platform/strings.h"
#include "zpk/zpk.h"

namespace kiv {

namespace {

// Called from the constructor's initializer list, so a missing part makes construction fail before
// the body runs. The forwarding methods rely on this and use both pointers without a null test.
std::unique_ptr<StreamPinManagerBase> MakePinManager(const std::shared_ptr<ICameraWrapper>& cameraWrapper,
                                                     const std::shared_ptr<ICamera>& camera) {
    if (!cameraWrapper) throw nullptr_exception("CaptureDevice: no camera wrapper");
    if (!camera) throw nullptr_exception("CaptureDevice: no camera");
    std::unique_ptr<StreamPinManagerBase> manager = camera->CreateStreamPinManager(cameraWrapper);
    if (!manager) throw nullptr_exception("CaptureDevice: the camera made no stream pin manager");
    return manager;
}

}  // namespace

// MakePinManager gets the parameters and not the members, so its result does not depend on the
// order in which the members are initialized.
CaptureDevice::CaptureDevice(const std::shared_ptr<ICameraWrapper>& cameraWrapper,
                             const std::shared_ptr<ICamera>& camera)
    : m_cameraWrapper(cameraWrapper), m_camera(camera), m_streamPinManager(MakePinManager(cameraWrapper, camera)) {
    // Shared by the trace and the warning below, so that both name the same function.
    constexpr const char* kSignature =
        "kiv::CaptureDevice::CaptureDevice(const std::shared_ptr<kiv::ICameraWrapper> &, const "
        "std::shared_ptr<kiv::ICamera> &)";
    ScopeLog trace(kSignature);
    // The primitives work either way; a warning only says they are not tuned for this processor.
    const int32_t status = zpkInit();
    if (status != 0) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
            tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "CaptureDevice", 18, kSignature, "zpkInit failed: %d", status);
    }
}

CaptureDevice::~CaptureDevice() {
    ScopeLog trace("kiv::CaptureDevice::~CaptureDevice()");
    // The explicit reset fixes this order whatever the order of the member declarations.
    m_streamPinManager.reset();  // stops the pins and queues while the wrapper is still held
}

kztStatus CaptureDevice::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    return m_cameraWrapper->QueryPlatformCameraInfo(info);
}

kztStatus CaptureDevice::SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) {
    return m_cameraWrapper->SetPlatformCameraResolution(rectified, resolution);
}

std::vector<unsigned char> CaptureDevice::GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                                    bool rectified) {
    ScopeLog trace(
        "std::vector<unsigned char, std::allocator<unsigned char>> "
        "kiv::CaptureDevice::GetPlatformCameraSerializedProjectionData(int, int, bool)");
    return m_cameraWrapper->GetPlatformCameraSerializedProjectionData(width, height, rectified);
}

std::u16string CaptureDevice::Name(ClientType clientType) const {
    ScopeLog trace(
        "std::basic_string<__wchar_t, std::char_traits<__wchar_t>, std::allocator<__wchar_t>> "
        "kiv::CaptureDevice::Name(kiv::ClientType) const");
    return m_cameraWrapper->Name(clientType);
}

std::vector<ProfileInfo> CaptureDevice::Profiles(bool adaptive, ClientPriorityType priority, ClientType clientType) {
    ScopeLog trace(
        "std::vector<kiv::ProfileInfo, std::allocator<kiv::ProfileInfo>> kiv::CaptureDevice::Profiles(bool, "
        "kiv::ClientPriorityType, kiv::ClientType)");
    return m_streamPinManager->Profiles(adaptive, priority, clientType);
}

// The attach count is not touched here; a client is counted through AttachClient, a separate call.
std::shared_ptr<ActiveStreamClientBase> CaptureDevice::AddClient(const StreamStartParameters& request) {
    ScopeLog trace(
        "std::shared_ptr<kiv::ActiveStreamClientBase> kiv::CaptureDevice::AddClient(const "
        "kiv::StreamStartParameters &)");
    return m_streamPinManager->AddClient(request);
}

bool CaptureDevice::IsStreamProfileSetValid(const ProfileSet& profiles) {
    ScopeLog trace("bool kiv::CaptureDevice::IsStreamProfileSetValid(const kiv::ProfileSet &)");
    return m_streamPinManager->IsStreamProfileSetValid(profiles);
}

std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription> CaptureDevice::SubscribeClientStreamingUpdate(
    std::function<void(ClientsNotification::DeviceStreamingInfo)> update) {
    ScopeLog trace(
        "std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> "
        "kiv::CaptureDevice::SubscribeClientStreamingUpdate(std::function<void "
        "(kiv::ClientsNotification::DeviceStreamingInfo)>)");
    return m_streamPinManager->SubscribeClientStreamingUpdate(std::move(update));
}

ClientsNotification::DeviceStreamingInfo CaptureDevice::QueryDeviceStreamingInfo() {
    ScopeLog trace("kiv::ClientsNotification::DeviceStreamingInfo kiv::CaptureDevice::QueryDeviceStreamingInfo()");
    return m_streamPinManager->QueryDeviceStreamingInfo();
}

// Takes the wrapper's record but replaces its name with the one Name gives for the same client
// type, so the two cannot differ except by the cut to the field's size.
_DeviceBaseInfo CaptureDevice::GetDeviceInfo(ClientType clientType) const {
    ScopeLog trace("_DeviceBaseInfo kiv::CaptureDevice::GetDeviceInfo(kiv::ClientType) const");
    _DeviceBaseInfo info = m_cameraWrapper->GetDeviceInfo(clientType);
    const std::u16string name = Name(clientType);
    // Up to the first NUL, cut to the field with its terminator; nothing of the wrapper's name stays.
    std::fill(std::begin(info.name), std::end(info.name), u'\0');
    // Going through c_str() makes the view end at the first NUL: a string of 8 units with a NUL at
    // index 3 gives a view of 3. The field was zeroed first, so the tail of a longer earlier name
    // cannot remain behind a shorter one.
    platform::copyString(info.name, std::size(info.name), std::u16string_view(name.c_str()));
    return info;
}

// Power state is set per client and stream type but queried by stream type alone; the pin manager
// settles how the clients' wishes combine.
void CaptureDevice::SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) {
    ScopeLog trace(
        "void kiv::CaptureDevice::SetPowerState(unsigned __int64, KZTCapture::StreamType, KZTPowerState::State)");
    m_streamPinManager->SetPowerState(clientId, type, state);
}

KZTPowerState::State CaptureDevice::QueryPowerState(KZTCapture::StreamType type) {
    ScopeLog trace("KZTPowerState::State kiv::CaptureDevice::QueryPowerState(KZTCapture::StreamType)");
    return m_streamPinManager->QueryPowerState(type);
}

// Only the step from 0 to 1 opens the camera. With one client attached, the next call finds
// previous at 1, leaves the count at 2 and reports success without calling the wrapper.
kztStatus CaptureDevice::AttachClient() {
    ScopeLog trace("kztStatus kiv::CaptureDevice::AttachClient()");
    // Held while the camera opens, so a second client waits for the outcome. Otherwise it could
    // see a count of 1 and report success for a camera that then fails to open.
    std::lock_guard lock(m_mutex);
    const uint32_t previous = m_attachCount++;
    if (previous != 0) return KZT_STATUS_NO_ERROR;
    // A camera that did not open, by status or by exception, leaves the device detached, so that
    // the next attach tries again.
    ScopeGuard undo([this] { m_attachCount = 0; });
    const kztStatus result = m_cameraWrapper->ResumeDevice(true);
    // Without the dismissal the guard sets the count back to 0 on the way out. It was declared
    // after the lock and is destroyed before it, so the reset still happens under the mutex. A
    // failed first attach thus takes the count from 0 to 1 and back.
    if (result == KZT_STATUS_NO_ERROR) undo.Dismiss();
    return result;
}

kztStatus CaptureDevice::DetachClient() {
    ScopeLog trace("kztStatus kiv::CaptureDevice::DetachClient()");
    std::lock_guard lock(m_mutex);
    // A surplus detach is ignored; decrementing from 0 would spoil the count for later attaches.
    if (m_attachCount == 0) return KZT_STATUS_NO_ERROR;
    // With two clients the count drops to 1 and the camera stays open; the next detach reaches 0
    // and suspends it. The count stays 0 whatever status the wrapper returns, so the next attach
    // opens the camera again.
    if (--m_attachCount != 0) return KZT_STATUS_NO_ERROR;
    return m_cameraWrapper->SuspendDevice();
}

KZTCapture::DeviceModel CaptureDevice::DeviceModel(ClientType clientType) const {
    ScopeLog trace("KZTCapture::DeviceModel kiv::CaptureDevice::DeviceModel(kiv::ClientType) const");
    return m_cameraWrapper->DeviceModel(clientType);
}

// Like the property calls below, this takes no lock and does not look at the attach count; what a
// detached camera answers is up to the wrapper.
KZTCapture::Device::PropertyInfo CaptureDevice::QueryPropertyInfo(uint32_t property) {
    ScopeLog trace("KZTCapture::Device::PropertyInfo kiv::CaptureDevice::QueryPropertyInfo(unsigned int)");
    return m_cameraWrapper->QueryPropertyInfo(property);
}

float CaptureDevice::QueryProperty(uint32_t property) {
    ScopeLog trace("float kiv::CaptureDevice::QueryProperty(unsigned int)");
    return m_cameraWrapper->QueryProperty(property);
}

std::pair<bool, float> CaptureDevice::QueryPropertyAuto(uint32_t property) {
    ScopeLog trace("std::pair<bool, float> kiv::CaptureDevice::QueryPropertyAuto(unsigned int)");
    return m_cameraWrapper->QueryPropertyAuto(property);
}

void CaptureDevice::SetPropertyAuto(uint32_t property, int isAuto, float value) {
    ScopeLog trace("void kiv::CaptureDevice::SetPropertyAuto(unsigned int, int, float)");
    m_cameraWrapper->SetPropertyAuto(property, isAuto, value);
}

void CaptureDevice::SetProperty(uint32_t property, float value) {
    ScopeLog trace("void kiv::CaptureDevice::SetProperty(unsigned int, float)");
    m_cameraWrapper->SetProperty(property, value);
}

size_t CaptureDevice::GetSerializedProjectionSize() {
    ScopeLog trace("unsigned int kiv::CaptureDevice::GetSerializedProjectionSize()");
    return m_cameraWrapper->GetSerializedProjectionSize();
}

std::vector<unsigned char> CaptureDevice::GetSerializedProjectionData() {
    ScopeLog trace(
        "std::vector<unsigned char, std::allocator<unsigned char>> kiv::CaptureDevice::GetSerializedProjectionData()");
    return m_cameraWrapper->GetSerializedProjectionData();
}

// The wrapper is told before the pins pause, and the camera is suspended only after them. The
// attach count stays as it is, so that ResumeStreams still knows whether clients are attached.
void CaptureDevice::PauseStreams() {
    ScopeLog trace("void kiv::CaptureDevice::PauseStreams()");
    m_cameraWrapper->PrepareSuspend();
    m_streamPinManager->Pause();
    static_cast<void>(m_cameraWrapper->SuspendDevice());  // the camera closes whatever it answers
}

void CaptureDevice::ResumeStreams() {
    ScopeLog trace("void kiv::CaptureDevice::ResumeStreams()");
    {
        // Keeps AttachClient and DetachClient out until both wrapper calls are done, so both get
        // the same answer. The count is read now and not at the pause: if the last client detached
        // in between, both get false.
        std::lock_guard lock(m_mutex);
        const bool attached = m_attachCount != 0;
        static_cast<void>(m_cameraWrapper->ResumeDevice(attached));  // the pins find out on resume
        m_cameraWrapper->RestoreProperties(attached);
    }
    // Comes after the wrapper has resumed and its properties are restored, and outside the lock,
    // so attaching and detaching are not held up while the pins resume.
    m_streamPinManager->Resume();
}

// Unlike ResumeStreams, this only informs the pin manager and leaves the wrapper alone.
void CaptureDevice::Resumed() {
    ScopeLog trace("void kiv::CaptureDevice::Resumed()");
    m_streamPinManager->Resumed();
}

}  // namespace kiv
