// The enhanced module's service side: the capture device over the service and the platform camera,
// its stream client, the gated platform client and the camera object.
#include "PlatformCameraCaptureDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ServiceSide.h"
#include "kiv/Exceptions.h"
#include "platformcam/CameraDetector.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/common/Win32Exception.h"

namespace kiv {

namespace {

constexpr uint32_t kColour = 1;  // KZTCapture::STREAM_TYPE_COLOR
constexpr char16_t kEnhancedName[] = u"Quorin(R) Tavrix(TM) 3D Camera M710 Enhanced";
constexpr int32_t kEnhancedModel = 0x0020001F;
constexpr char kAddClientText[] =
    "std::shared_ptr<kiv::ActiveStreamClientBase> kiv::PlatformCameraCaptureDevice::AddClient(const "
    "kiv::StreamStartParameters &) @ \"PlatformCameraCaptureDevice\" (108) ";

// FromCore and ToCore fill their results by position, so a field added to or moved in either
// structure must be matched in both functions.
camera::Profile FromCore(const ProfileInfo& p) {
    return {p.format, p.streamType, p.width, p.height, p.fps, p.options, static_cast<int32_t>(p.clientType)};
}

ProfileInfo ToCore(const camera::Profile& p) {
    return {static_cast<KZTImage::PixelFormat>(p.format), p.streamType, p.width, p.height, p.fps, p.options,
            static_cast<ClientType>(p.clientType)};
}

// The first profile with the colour bit, when it describes anything.
std::optional<ProfileInfo> ColourProfile(const std::vector<ProfileInfo>& profiles) {
    // Only the first profile with the colour bit is judged. If its size, rate, format and the
    // upper 16 bits of its options are all zero, the set counts as having no colour, and later
    // entries are not looked at. Options of 0x0000FFFF alone still count as empty, 0x00010000 does
    // not.
    for (const ProfileInfo& p : profiles) {
        if (!(p.streamType & kColour)) continue;
        if (p.width || p.height || p.fps || p.format || (static_cast<uint32_t>(p.options) >> 16)) return p;
        return std::nullopt;
    }
    return std::nullopt;
}

// The set without its colour profiles; synced only while two or more profiles remain.
ProfileSet WithoutColour(const ProfileSet& set) {
    ProfileSet out;
    for (const ProfileInfo& p : set.profiles)
        if (p.streamType != kColour) {
            out.profiles.push_back(p);
            out.streams |= p.streamType;
        }
    // A synced set of colour and one other stream leaves a single profile here, so the service is
    // asked for it unsynced; with two others left, sync stays on.
    out.sync = set.sync && out.profiles.size() >= 2;
    return out;
}

// Only negative statuses are errors. Zero and positive statuses pass, and the caller goes on to
// use the values the back end filled in.
void ThrowIfFailed(int32_t status, const char* operation) {
    if (status < 0) throw CameraStatusException(operation, status);
}

}  // namespace

// ---- Capture device -----------------------------------------------------------------------------------

PlatformCameraCaptureDevice::PlatformCameraCaptureDevice(std::shared_ptr<CaptureDeviceBase> inner)
    : m_inner(std::move(inner)) {}

// Lets go of the platform camera before the service's device, whatever the order of the members in
// the class.
PlatformCameraCaptureDevice::~PlatformCameraCaptureDevice() {
    m_platformCamera.reset();
    m_inner.reset();
}

// A null back end is allowed and means no platform camera: streams, profiles and properties then
// all go to the service's device.
void PlatformCameraCaptureDevice::SetPlatformCamera(std::shared_ptr<camera::PlatformBackend> backend,
                                                     camera::DeviceEntries entries) {
    m_platformCamera = std::move(backend);
    m_entries = std::move(entries);
}

// Chooses who answers a property: 1 to 99 and 1000 to 1999 belong to the platform camera, the rest
// to the service. So 99 goes to the platform camera, while 0, 100, 999 and 2000 go to the service.
// The five property methods below all use this test, so a get and a set of one property reach the
// same place.
bool PlatformCameraCaptureDevice::IsPlatformCameraProperty(uint32_t property) {
    return (property >= 1 && property <= 99) || (property >= 1000 && property <= 1999);
}

kztStatus PlatformCameraCaptureDevice::QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) {
    return m_inner->QueryPlatformCameraInfo(info);
}

kztStatus PlatformCameraCaptureDevice::SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) {
    return m_inner->SetPlatformCameraResolution(rectified, resolution);
}

std::vector<unsigned char> PlatformCameraCaptureDevice::GetPlatformCameraSerializedProjectionData(
    int width, int height, bool rectified) {
    return m_inner->GetPlatformCameraSerializedProjectionData(width, height, rectified);
}

std::u16string PlatformCameraCaptureDevice::Name(ClientType clientType) const {
    return m_inner->Name(clientType) + u" (" + PlatformCameraName() + u")";
}

std::vector<ProfileInfo> PlatformCameraCaptureDevice::Profiles(bool adaptive, ClientPriorityType priority,
                                                               ClientType clientType) {
    // With a platform camera, the service's colour profiles are replaced by the back end's, which
    // are appended last. The other profiles keep their relative order, but their indexes can
    // differ from the service's own list.
    std::vector<ProfileInfo> profiles = m_inner->Profiles(adaptive, priority, clientType);
    if (!m_platformCamera) return profiles;
    std::erase_if(profiles, [](const ProfileInfo& p) { return p.streamType == kColour; });
    for (const camera::Profile& p : m_platformCamera->StreamProfiles()) profiles.push_back(ToCore(p));
    return profiles;
}

// Splits the set as AddClient does: the back end judges the colour profile, the service the
// remainder. The service never sees the platform camera's colour profile, and a set of colour
// alone is accepted without asking it. Without a back end or a described colour profile, the
// service judges the whole set.
bool PlatformCameraCaptureDevice::IsStreamProfileSetValid(const ProfileSet& profiles) {
    const std::optional<ProfileInfo> colour = ColourProfile(profiles.profiles);
    if (!m_platformCamera || !colour) return m_inner->IsStreamProfileSetValid(profiles);
    if (!m_platformCamera->OffersStreamProfile(FromCore(*colour))) return false;
    const ProfileSet rest = WithoutColour(profiles);
    if (rest.profiles.empty()) return true;
    return m_inner->IsStreamProfileSetValid(rest);
}

// Starts the colour stream at the back end first, then asks the service for the other streams, and
// returns one client that stands for both. A request without colour, or a device without a back
// end, goes to the service unchanged.
std::shared_ptr<ActiveStreamClientBase> PlatformCameraCaptureDevice::AddClient(const StreamStartParameters& request) {
    std::shared_ptr<StreamClientHandler> handler(request.handler);  // std::bad_weak_ptr when gone
    auto callback = camera::MakeBufferCallback(handler, m_entries);
    const std::optional<ProfileInfo> colour = ColourProfile(request.profileSet.profiles);
    if (!m_platformCamera || !colour)
        return std::make_shared<PlatformCameraActiveStreamClient>(callback, m_platformCamera, m_inner->AddClient(request));

    // The back end gets a bare pointer, so the callback must outlive the streaming. The returned
    // client shares ownership of it, and this function's own reference covers the time until then,
    // including the stop in the handler below.
    const int32_t status = m_platformCamera->StartStreaming(FromCore(*colour), callback.get());
    // The status travels as an unsigned code: -201 becomes 4294967095, and converting it back to a
    // signed 32-bit value gives -201 again.
    if (status < 0) throw quorin::win32::Win32Exception(kAddClientText, static_cast<DWORD>(status));
    const ProfileSet rest = WithoutColour(request.profileSet);
    if (rest.profiles.empty()) {
        // Nothing is left for the service, so no share is opened there: the client is built with
        // an empty profile set and without a service client, taking adaptiveness and priority from
        // the request.
        ProfileSet empty;
        return std::make_shared<PlatformCameraActiveStreamClient>(request.adaptiveness, request.priority, empty,
                                                                  callback, m_platformCamera);
    }
    try {
        // A copy, because the request is const; only the profile set differs in substance, now
        // without colour and with sync worked out anew by WithoutColour.
        StreamStartParameters service = request;
        service.handler = std::shared_ptr<StreamClientHandler>(request.handler);
        service.profileSet = rest;
        return std::make_shared<PlatformCameraActiveStreamClient>(callback, m_platformCamera,
                                                                  m_inner->AddClient(service));
    } catch (...) {
        // The colour stream runs for this request alone: it must not outlive the refused request.
        m_platformCamera->StopStreaming();
        // Rethrown unchanged, so the caller sees the service's own reason for refusing the
        // request.
        throw;
    }
}

std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription>
PlatformCameraCaptureDevice::SubscribeClientStreamingUpdate(
    std::function<void(ClientsNotification::DeviceStreamingInfo)> update) {
    return m_inner->SubscribeClientStreamingUpdate(update);
}

ClientsNotification::DeviceStreamingInfo PlatformCameraCaptureDevice::QueryDeviceStreamingInfo() {
    return m_inner->QueryDeviceStreamingInfo();
}

_DeviceBaseInfo PlatformCameraCaptureDevice::GetDeviceInfo(ClientType clientType) const {
    return m_inner->GetDeviceInfo(clientType);
}

// Power states go to the service's device even when a platform camera is attached; they are not
// split by stream type as profiles are.
void PlatformCameraCaptureDevice::SetPowerState(uint64_t clientId, KZTCapture::StreamType type,
                                                KZTPowerState::State state) {
    m_inner->SetPowerState(clientId, type, state);
}

KZTPowerState::State PlatformCameraCaptureDevice::QueryPowerState(KZTCapture::StreamType type) {
    return m_inner->QueryPowerState(type);
}

KZTCapture::DeviceModel PlatformCameraCaptureDevice::DeviceModel(ClientType clientType) const {
    return m_inner->DeviceModel(clientType);
}

KZTCapture::Device::PropertyInfo PlatformCameraCaptureDevice::QueryPropertyInfo(uint32_t property) {
    if (!m_platformCamera || !IsPlatformCameraProperty(property)) return m_inner->QueryPropertyInfo(property);
    KZTCapture::Device::PropertyInfo info;
    // Cleared first, so fields the back end leaves unwritten read as zero. The size check matters
    // because the record crosses as an untyped pointer, and the back end writes it as 64 bytes.
    std::memset(&info, 0, sizeof info);
    static_assert(sizeof info == 64);
    ThrowIfFailed(m_platformCamera->QueryPropertyInfo(property, &info), "QueryPropertyInfo");
    return info;
}

float PlatformCameraCaptureDevice::QueryProperty(uint32_t property) {
    if (!m_platformCamera || !IsPlatformCameraProperty(property)) return m_inner->QueryProperty(property);
    float value = 0.0f;
    ThrowIfFailed(m_platformCamera->QueryProperty(property, &value), "QueryProperty");
    return value;
}

std::pair<bool, float> PlatformCameraCaptureDevice::QueryPropertyAuto(uint32_t property) {
    if (!m_platformCamera || !IsPlatformCameraProperty(property)) return m_inner->QueryPropertyAuto(property);
    int32_t automatic = 0;
    float value = 0.0f;
    ThrowIfFailed(m_platformCamera->QueryPropertyAuto(property, &automatic, &value), "QueryPropertyAuto");
    // Any non-zero flag from the back end reads as automatic, so 2 gives true just as 1 does.
    return {automatic != 0, value};
}

void PlatformCameraCaptureDevice::SetPropertyAuto(uint32_t property, int isAuto, float value) {
    if (!m_platformCamera || !IsPlatformCameraProperty(property)) return m_inner->SetPropertyAuto(property, isAuto, value);
    // The back end receives exactly 0 or 1, whereas the service's device gets `isAuto` as the
    // caller passed it.
    ThrowIfFailed(m_platformCamera->SetPropertyAuto(property, isAuto ? 1 : 0, value), "SetPropertyAuto");
}

void PlatformCameraCaptureDevice::SetProperty(uint32_t property, float value) {
    if (!m_platformCamera || !IsPlatformCameraProperty(property)) return m_inner->SetProperty(property, value);
    ThrowIfFailed(m_platformCamera->SetProperty(property, value), "SetProperty");
}

size_t PlatformCameraCaptureDevice::GetSerializedProjectionSize() { return m_inner->GetSerializedProjectionSize(); }

std::vector<unsigned char> PlatformCameraCaptureDevice::GetSerializedProjectionData() {
    return m_inner->GetSerializedProjectionData();
}

// ---- Stream client --------------------------------------------------------------------------------

PlatformCameraActiveStreamClient::PlatformCameraActiveStreamClient(
    std::shared_ptr<camera::PlatformBackend::Callback> callback, std::shared_ptr<camera::PlatformBackend> backend,
    std::shared_ptr<ActiveStreamClientBase> serviceClient)
    : ActiveStreamClientBase(serviceClient->Adaptiveness(), serviceClient->Priority(), serviceClient->Profiles()),
      m_backend(std::move(backend)),
      m_serviceClient(std::move(serviceClient)),
      m_callback(std::move(callback)) {}

// The form for a colour-only request: m_serviceClient stays null, and shutdown and destruction
// then only have the back end to stop.
PlatformCameraActiveStreamClient::PlatformCameraActiveStreamClient(
    AdaptivenessType adaptiveness, ClientPriorityType priority, const ProfileSet& profiles,
    std::shared_ptr<camera::PlatformBackend::Callback> callback, std::shared_ptr<camera::PlatformBackend> backend)
    : ActiveStreamClientBase(adaptiveness, priority, profiles),
      m_backend(std::move(backend)),
      m_callback(std::move(callback)) {}

// Streaming stops before the callback is released, because the back end was given only a bare
// pointer to it. After OnShutdown this is a second stop, so StopStreaming has to accept being
// repeated.
PlatformCameraActiveStreamClient::~PlatformCameraActiveStreamClient() {
    if (m_backend) m_backend->StopStreaming();
    m_callback.reset();
    m_serviceClient.reset();
    m_backend.reset();
}

// The callback and back end are kept until destruction; only the colour stream and the service
// share end here.
void PlatformCameraActiveStreamClient::OnShutdown() {
    if (m_backend) m_backend->StopStreaming();
    m_serviceClient.reset();  // the last reference ends the share at the service
}

// ---- Platform client ------------------------------------------------------------------------------

int VarekPlatformClient::DeviceCount(int oem) {
    const int count = PlatformCameraPlatformClient::DeviceCount(oem);
    // Without a service device the detector is not run. Otherwise the platform camera's presence
    // decides between the service's count and none: with a count of 1 and no platform camera, the
    // result is 0.
    if (count == 0) return 0;
    return camera::PlatformCameraPresent() ? count : 0;
}

std::shared_ptr<CaptureDeviceBase> VarekPlatformClient::GetCaptureDevice(unsigned index, int oem) {
    return std::make_shared<VarekCaptureDevice>(PlatformCameraPlatformClient::GetCaptureDevice(index, oem));
}

_DeviceBaseInfo VarekPlatformClient::DeviceBaseInfo(int index, int oem, ClientType clientType) {
    _DeviceBaseInfo info = PlatformCameraPlatformClient::DeviceBaseInfo(index, oem, clientType);
    // Clears the service's name first, so no tail of a longer one stays behind the new text. The
    // copy below includes the terminator, 45 units in all, and takes its length from the source,
    // so info.name must have room for any longer text put there.
    std::memset(info.name, 0, sizeof info.name);
    std::copy(std::begin(kEnhancedName), std::end(kEnhancedName), info.name);
    info.deviceModel = kEnhancedModel;
    return info;
}

}  // namespace kiv

namespace hx7 {

// The first letter sits in the lowest byte, giving 0x43505256, whose bytes in little-endian memory
// read V, R, P, C.
uint32_t VarekCamera::ImplementationId() { return 'V' | 'R' << 8 | 'P' << 16 | uint32_t('C') << 24; }

KZTBase* VarekCamera::CreatePlatformCameraProjection(std::weak_ptr<kiv::CaptureDeviceBase> device, uint64_t,
                                                     bool mirror, int width, int height, bool rectified) {
    // The function captures the size and a weak reference, so the projection does not keep the
    // device alive, and the data is fetched when the record is asked for, not now. The client id
    // is not used.
    return kiv::camera::MakePlatformCameraProjection(
        [device = std::move(device), width, height, rectified] {
            return kiv::camera::PlatformProjectionData(device, width, height, rectified);
        },
        mirror);
}

}  // namespace hx7

namespace kiv::camera {

std::shared_ptr<ICamera> MakeVarekCamera() { return std::make_shared<hx7::VarekCamera>(); }

std::shared_ptr<PlatformBase> MakeVarekPlatformClient(ICamera& camera) {
    // Read from the camera of the first call and kept for the process; later calls reuse it
    // whatever camera they pass. The proxy stubs are registered before the client is constructed.
    static const CLSID classId = camera.ClassId();
    RegisterZtServiceMavoProxyStubs();
    return std::make_shared<VarekPlatformClient>(classId);
}

bool PlatformCameraPresent() { return ProcessVarekDetector()->Detect(nullptr); }

KZTBase* CreatePlatformCameraProjection(ICamera& camera, const std::weak_ptr<CaptureDeviceBase>& device,
                                        uint64_t clientId, int32_t mirror, int width, int height, bool rectified) {
    return camera.CreatePlatformCameraProjection(device, clientId, mirror != 0, width, height, rectified);
}

bool AttachPlatformBackend(CaptureDeviceBase& device, std::shared_ptr<PlatformBackend> backend,
                           DeviceEntries entries) {
    // The cast tells whether the device can take a back end. For another kind it gives null, the
    // device stays untouched and the passed back end reference is dropped.
    auto* platform = dynamic_cast<PlatformCameraCaptureDevice*>(&device);
    if (!platform) return false;
    platform->SetPlatformCamera(std::move(backend), std::move(entries));
    return true;
}

std::shared_ptr<PlatformBackend> PlatformBackendOf(CaptureDeviceBase& device) {
    auto* platform = dynamic_cast<PlatformCameraCaptureDevice*>(&device);
    // Null has two meanings that callers cannot tell apart: a device of another kind, or one with
    // no back end attached.
    return platform ? platform->PlatformCamera() : nullptr;
}

void ThrowDeviceFailed(const char* message) { throw DeviceFailedException(message, KZT_STATUS_DEVICE_FAILED); }

void NotifyStreamMessage(StreamClientHandler& handler, int32_t message) {
    handler.onMessage(static_cast<_Zt3dBufferFlag>(message));
}

}  // namespace kiv::camera
