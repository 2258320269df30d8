/*
 * Opens, closes and describes one M710 through the camera library. OnDeviceConnected drives the
 * main path: it stops what runs, then CollectAllProfiles opens the device through ResumeDevice and
 * initHxapiPtrs, reads it, fills the base information and suspends it again. Later queries for
 * name, device information and firmware are answered from constants or stored copies, without the
 * device. m_cameraMutex guards the library object and the interface pointers taken from it, and
 * m_infoMutex the stored information. Capture is stopped before m_cameraMutex is taken, and a
 * method that takes this lock itself is called only after it has been released.
 */
#include "hx7/CameraWrapper.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "CameraWrapperParts.h"
#include "LibraryFailure.h"
#include "SharedMemoryAllocator.h"
#include "ProjectionData.h"
#include "PropertiesManager.h"
#include "hx7/Camera.h"
#include "hxapi/HXAPI.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "platform/time.h"

namespace hx7 {

namespace {

constexpr char16_t kName[] = u"Quorin(R) Tavrix(TM) 3D Camera M710";
// Compared for equality, so a newer firmware is a mismatch as well.
constexpr std::array<uint32_t, 4> kExpectedFirmware{1, 0, 72, 6};
// Tied to the size of ProjectionData by the static_assert near the end; a change to that structure
// does not compile until this number follows.
constexpr uint32_t kProjectionSize = 2424;
constexpr int32_t kOrientation = 2;
constexpr int32_t kStreamTypes = 27;  // colour, depth, left, right
constexpr char16_t kComponentsKey[] = u"Software\\Quorin\\TQSDK\\Components\\kivservice_m710";
constexpr char16_t kEnhancedValue[] = u"M710EnhancedAvailable";

// Four numbers of up to ten digits, three dots and the NUL take 44 characters, so the buffer
// cannot cut them.
std::string Dotted(const std::array<uint32_t, 4>& numbers) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", numbers[0], numbers[1], numbers[2], numbers[3]);
    return text;
}

}  // namespace

// Writes at most 254 characters and ends them with two NULs, as a multi-string needs. A text of
// 300 characters is cut to its first 254, with the NULs at 254 and 255; an empty text gives just
// the two NULs. What lies beyond them is not touched.
void CopyDeviceString(char16_t (&did)[256], const std::u16string& text) {
    const size_t n = std::min<size_t>(text.size(), std::size(did) - 2);
    std::copy_n(text.data(), n, did);
    did[n] = u'\0';
    did[n + 1] = u'\0';
}

// Shortens __FILE__ to the bare file name before the record is written.
void WriteLibraryFailure(HXAPI* camera, const char* file, int line) {
    const char* slash = std::strrchr(file, '/');
    WriteLibraryFailureRecord(camera, slash ? slash + 1 : file, line);
}

void WriteLibraryFailureRecord(HXAPI* camera, const char* source, int line) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    // Leaves before the library is asked for its status and error text when the record would not
    // be written.
    if (!logger->IsLevelEnabled(tqsdk::LOG_DEBUG)) return;
    tqsdk::WriteRecord(logger, tqsdk::LOG_DEBUG, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                       "HXAPI call failed at %s:%d with status %s:\n%s\n", source, line,
                       HXStatusString(camera ? camera->getLastErrorStatus() : HX_NO_ERROR),
                       camera ? camera->getLastErrorText() : "");
}

// Creates the library object but does not open the device. The stop event is manual-reset and
// starts unsignalled, so once set it stays set until it is reset.
CameraWrapper::CameraWrapper(unsigned int serial)
    : m_properties(std::make_unique<PropertiesManager>()),
      m_colorCalibration(std::make_unique<CameraSection>()),
      m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_allocator(std::make_unique<SharedMemoryAllocator>()),
      m_serial(serial) {
    kiv::ScopeLog log("hx7::CameraWrapper::CameraWrapper(unsigned int)");
    m_camera = HXCreate(HX_PLATFORM_LIVE);
}

CameraWrapper::~CameraWrapper() {
    kiv::ScopeLog log("hx7::CameraWrapper::~CameraWrapper()");
    // Capture and device have to end before the library object they run on is destroyed.
    StopAndClose();
    HXDestroy(m_camera);
    if (m_stopEvent) CloseHandle(m_stopEvent);
}

// Closes whatever was open and opens the device anew, then takes the interface pointers from it
// and registers the buffer callbacks. On the first successful open it also records in the registry
// whether the platform camera is usable.
kztStatus CameraWrapper::initHxapiPtrs() {
    kiv::ScopeLog log("kztStatus hx7::CameraWrapper::initHxapiPtrs()");
    // A running capture keeps its open device; reopening here would pull it away. Callers that
    // need a fresh open must stop the capture first.
    if (m_capturing.load()) return KZT_STATUS_NO_ERROR;
    StopCapture();
    std::unique_lock lock(m_cameraMutex);
    // Also clears the interface pointers, so they are null if the open below fails.
    CloseDeviceLocked();

    LARGE_INTEGER start{};
    QueryPerformanceCounter(&start);
    // The serial passes as a signed int: 0xFFFFFFFF arrives as -1.
    if (!m_camera || !m_camera->openDevice(static_cast<int>(m_serial))) {
        if (m_camera) WriteLibraryFailure(m_camera, __FILE__, __LINE__);
        TQ_LOG(tqsdk::LOG_ERROR, "Error while creating HXAPI - Error opening device");
        return KZT_STATUS_DEVICE_FAILED;
    }
    SetCameraLog();
    m_closedAfterLoss = false;
    m_hardware = m_camera->getHardwareInterface();
    m_third = m_camera->getThirdInterface();
    HX7_CHECK(m_camera, m_camera->probeConfiguration());
    m_platformCamera = m_camera->getPlatformCameraInterface();

    kztStatus result = KZT_STATUS_NO_ERROR;
    if (!m_third) {
        TQ_LOG(tqsdk::LOG_ERROR, "Error while creating pointer to 3rd device - Error while opening third camera");
        // The failure is kept in the result, not returned here, so the timing record and the
        // first-open step below still run.
        result = KZT_STATUS_DEVICE_FAILED;
    } else {
        uint32_t serial = 0;
        HX7_CHECK(m_camera, m_camera->getCameraSerialNumber(serial));
        TQ_LOG(tqsdk::LOG_DEBUG, "Firmware version: %s", m_camera->getFirmwareVersionString());
        TQ_LOG(tqsdk::LOG_DEBUG, "Software version: %s", m_camera->getSoftwareVersionString());
        TQ_LOG(tqsdk::LOG_DEBUG, "Camera serial number: %u", serial);
        RegisterBufferCallbacks();
    }

    LARGE_INTEGER end{}, frequency{};
    QueryPerformanceCounter(&end);
    QueryPerformanceFrequency(&frequency);
    // Milliseconds: 25,000 ticks at 10,000,000 ticks per second give 2.5.
    TQ_LOG(tqsdk::LOG_DEBUG, "funct run time: %f",
           double(end.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart));

    // An open that failed has returned before this point, so the flag stays set for the next
    // attempt. Both values are read while the lock is still held.
    const bool firstOpen = std::exchange(m_firstOpen, false);
    const bool platformCamera = m_platformCamera != nullptr;
    // The platform-camera query is one of this wrapper's own operations and takes the lock itself.
    lock.unlock();
    if (firstOpen) {
        // Stays false without a platform camera, after a failed query, or when the query lists no
        // resolution of either kind; 0 is then written, which replaces a 1 left from an earlier
        // run.
        bool available = false;
        if (platformCamera) {
            _ZtPlatformCameraInfo info{};
            try {
                available = QueryPlatformCameraInfo(&info) >= 0 && (info.numOfSupportedRectifiedResolutions > 0 ||
                                                                     info.numOfSupportedNonRectifiedResolutions > 0);
            } catch (const std::exception& e) {
                TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
            }
        }
        // A failed write is only logged and does not change the result of the open.
        if (!WriteEnhancedAvailable(available))
            TQ_LOG(tqsdk::LOG_ERROR, "Error writing platform camera existance registry key");
    }
    return result;
}

// Creates the key when it is absent. The key is under HKEY_LOCAL_MACHINE and opened for full
// access, so a process without those rights gets false.
bool CameraWrapper::WriteEnhancedAvailable(bool available) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentsKey, 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_NO_MATCH)
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kComponentsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return false;
    const DWORD value = available ? 1 : 0;
    status = RegSetValueExW(key, kEnhancedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The caller holds m_cameraMutex. The interface pointers belong to the open device, so they are
// cleared with it; other methods take a null m_third to mean that there is no colour camera to
// ask.
void CameraWrapper::CloseDeviceLocked() {
    if (m_camera) m_camera->closeDevice();
    m_third = nullptr;
    m_hardware = nullptr;
    m_platformCamera = nullptr;
}

void CameraWrapper::CloseDevice() {
    std::lock_guard lock(m_cameraMutex);
    CloseDeviceLocked();
}

void CameraWrapper::StopAndClose() {
    try {
        StopCapture();
        CloseDevice();
    } catch (...) {
        // Also the destructor's path: a failed close leaves nothing to undo.
    }
}

kztStatus CameraWrapper::SuspendDevice() {
    kiv::ScopeLog log("kztStatus hx7::CameraWrapper::SuspendDevice()");
    TQ_LOG(tqsdk::LOG_DEBUG, "suspend HX7 device");
    // A grab running on a closed device would fail until the stream closes.
    StopCapture();
    CloseDevice();
    m_closedAfterLoss = false;  // closed on purpose: the next attach opens it
    return KZT_STATUS_NO_ERROR;
}

// Opens the device only when asked to reinitialise; otherwise it reports success and leaves the
// device as it is.
kztStatus CameraWrapper::ResumeDevice(bool reinitialise) {
    kiv::ScopeLog log("kztStatus hx7::CameraWrapper::ResumeDevice(bool)");
    TQ_LOG(tqsdk::LOG_DEBUG, "resume HX7 device");
    return reinitialise ? initHxapiPtrs() : KZT_STATUS_NO_ERROR;
}

void CameraWrapper::OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper> hardware) {
    kiv::ScopeLog log("void hx7::CameraWrapper::OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper>)");
    // Needed before the collection: initHxapiPtrs returns at once while a capture runs, and the
    // modes would then be read without a fresh open.
    StopAndClose();
    TQ_LOG(tqsdk::LOG_DEBUG, "isReinitializationRequired == %s", m_reinitializationRequired ? "TRUE" : "FALSE");
    CollectAllProfiles(std::move(hardware));
}

// The caller holds m_cameraMutex and has checked m_camera. A failed read gives four zeros, which
// never match the expected firmware.
std::array<uint32_t, 4> CameraWrapper::ReadFirmwareNumbers() {
    int a = 0, b = 0, c = 0, d = 0;
    try {
        m_camera->getFirmwareVersion(a, b, c, d);
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_DEBUG, "%s", e.what());
        return {};
    } catch (const HXError& e) {
        TQ_LOG(tqsdk::LOG_DEBUG, "%s", e.message);
        return {};
    }
    return {uint32_t(a), uint32_t(b), uint32_t(c), uint32_t(d)};
}

// Starts from the location record of the hardware, or from zeros without one, and adds what the
// camera and the constants supply. The record is built locally and stored at the end, so
// GetDeviceInfo never sees a half-filled one.
void CameraWrapper::InitBaseInfo(std::shared_ptr<kiv::IHardwareWrapper> hardware) {
    kiv::ScopeLog log("void hx7::CameraWrapper::InitBaseInfo(std::shared_ptr<kiv::IHardwareWrapper>)");
    _DeviceBaseInfo info = hardware ? hardware->GetDeviceBaseInfo() : _DeviceBaseInfo{};
    info.deviceModel = DeviceModel(kiv::ClientType{1});
    platform::copyString(info.name, std::size(info.name), Name(kiv::ClientType{1}));
    bool camera = false;
    {
        std::lock_guard lock(m_cameraMutex);
        if (m_camera) {
            camera = true;
            uint32_t serial = 0;
            HX7_CHECK(m_camera, m_camera->getCameraSerialNumber(serial));
            // Unsigned: serials of 2^31 and above are not negative numbers.
            char text[16];
            // The largest serial, 4294967295, takes 11 bytes with its NUL.
            std::snprintf(text, sizeof text, "%u", serial);
            platform::copyString(info.serial, std::size(info.serial), platform::toUtf16(text));
            const std::array<uint32_t, 4> firmware = ReadFirmwareNumbers();
            std::copy(firmware.begin(), firmware.end(), info.firmware);
        }
    }
    // The device walk runs after m_cameraMutex is released, so a slow enumeration does not hold up
    // other users of the camera.
    if (camera) CopyDeviceString(info.did, HX7DevString());
    info.orientation = kOrientation;
    info.streamTypes = kStreamTypes;
    std::lock_guard lock(m_infoMutex);
    m_deviceInfo = info;
}

_DeviceBaseInfo CameraWrapper::GetDeviceInfo(kiv::ClientType) {
    std::lock_guard lock(m_infoMutex);
    return m_deviceInfo;
}

KZTCapture::DeviceModel CameraWrapper::DeviceModel(kiv::ClientType) { return KZTCapture::DEVICE_MODEL_M710; }

std::u16string CameraWrapper::Name(kiv::ClientType) { return kName; }

// Fills both texts whether or not the versions match, so the caller can report them. It compares
// the stored numbers and does not ask the device.
bool CameraWrapper::IsMatchingFirmwareVersion(std::string& expected, std::string& actual) {
    std::lock_guard lock(m_infoMutex);
    expected = Dotted(kExpectedFirmware);
    actual = Dotted(m_firmware);
    return m_firmware == kExpectedFirmware;
}

// Depends on the library object alone, so the size is also given while the device is closed.
uint32_t CameraWrapper::GetSerializedProjectionSize() { return m_camera ? kProjectionSize : 0; }
static_assert(sizeof(ProjectionData) == kProjectionSize);

void CameraWrapper::PrepareSuspend() {}

std::vector<KZTCapture::Device::Property> CameraWrapper::SupportedProperties() {
    throw kiv::UnsupportedOperationException("no requirement");
}

}  // namespace hx7
