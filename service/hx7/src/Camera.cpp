/*
 * Recognises the M710 by the USB ids in a device's hardware-id text and makes the objects that run
 * it. AllCamerasExist walks the present devices, counts the enabled ones that match and, from
 * three on, hands the last location it could read to a HardwareWrapper; HX7DevString makes the
 * same walk but stops at the first match. Both read device properties through one helper that asks
 * for the size and then reads, so a missing property becomes an empty value, not an error. The
 * remaining Camera methods return fixed identities, create the camera wrapper and its pin manager,
 * or refuse projections. The code here keeps no state between calls.
 */
#include "hx7/Camera.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "hx7/CameraWrapper.h"
#include "hx7/HardwareWrapper.h"
#include "hx7/StreamPinManager.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "platform/setupapi.h"
#include "platform/strings.h"
#include "service/common/DeviceEnumerator.h"

namespace hx7 {

namespace {

constexpr const char* kMainUsbId = "VID_2F5E&PID_0A80";
constexpr const char* kSecondUsbId = "VID_0110&PID_0070";
constexpr const char* kFirstInterface = "MI_00";
constexpr ULONG kProblemDisabled = 22;
// With DIGCF_ALLCLASSES the enumeration needs no class GUID, which is why both walks pass null for
// the first two arguments.
constexpr DWORD kPresentDevices = DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE;
// The system's interface class for USB devices, not one of the camera's own.
constexpr GUID kUsbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Puts the first character in the lowest byte: "HX7C" gives 0x43375848. The parameter type accepts
// exactly four characters and a NUL, and the uint8_t casts keep a negative char from setting the
// higher bytes.
constexpr uint32_t FourCC(const char (&id)[5]) {
    return uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 | uint32_t(uint8_t(id[2])) << 16 |
           uint32_t(uint8_t(id[3])) << 24;
}

using Device = quorin::win32::DeviceEnumerator::Device;

std::string UpperNarrow(std::string_view text) {
    std::string out(text);
    // The cast matters because toupper is undefined for negative values, and the bytes of
    // non-ASCII UTF-8 text are negative where char is signed.
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Case-insensitive containment over the whole text, NULs included; an empty needle is contained.
bool Contains(const std::u16string& haystack, const char* needle) {
    return UpperNarrow(platform::toUtf8(haystack)).find(UpperNarrow(needle)) != std::string::npos;
}

bool IsCameraText(const std::u16string& hardwareIds) {
    return Contains(hardwareIds, kMainUsbId) || Contains(hardwareIds, kSecondUsbId);
}

// The whole characters of a value, ending with `terminators` NULs: a value that was cut (odd size,
// terminators missing) is never read as more than it holds.
std::u16string TextOf(const std::vector<BYTE>& value, size_t terminators) {
    // An odd last byte is dropped: 5 bytes give 2 characters.
    std::u16string text(value.size() / sizeof(char16_t), u'\0');
    // An empty value stays empty instead of turning into bare terminators.
    if (text.empty()) return text;
    std::memcpy(text.data(), value.data(), text.size() * sizeof(char16_t));
    size_t present = 0;
    while (present < terminators && present < text.size() && text[text.size() - 1 - present] == u'\0') ++present;
    // Only the missing NULs are added. A multi-string cut down to one NUL gets one more, and one
    // that ends in two is left as it is.
    text.append(terminators - present, u'\0');
    return text;
}

// A size query and then the read; any failure of either gives nothing.
template <class Read>
std::optional<std::vector<BYTE>> ReadSized(Read read) {
    DWORD size = 0;
    // The query with no buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave the
    // needed size; GetLastError has to be read before any other call can change it.
    if (!read(nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    std::vector<BYTE> value(size);
    // A value that grew since the size query makes this read fail, and the property then counts as
    // missing.
    if (!read(value.data(), size, &size)) return std::nullopt;
    // The second call may report fewer bytes than the first; the minimum keeps the resize from
    // adding bytes that were never read.
    value.resize(std::min<size_t>(size, value.size()));
    return value;
}

// A string or multi-string registry property; empty when missing. Multi-strings end with two NULs.
std::u16string RegistryText(const Device& device, DWORD property) {
    // The API takes a non-const pointer, so it gets a copy of the device's data.
    SP_DEVINFO_DATA data = device.data;
    auto value = ReadSized([&](PBYTE buffer, DWORD size, PDWORD required) {
        return SetupDiGetDeviceRegistryPropertyW(device.set, &data, property, nullptr, buffer, size, required);
    });
    if (!value) return {};
    return TextOf(*value, property == SPDRP_HARDWAREID ? 2 : 1);
}

std::vector<BYTE> PhysicalLocation(const Device& device) {
    SP_DEVINFO_DATA data = device.data;
    auto value = ReadSized([&](PBYTE buffer, DWORD size, PDWORD required) {
        DEVPROPTYPE type = 0;
        return SetupDiGetDevicePropertyW(device.set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, buffer,
                                         size, required, 0);
    });
    return value ? std::move(*value) : std::vector<BYTE>();
}

}  // namespace

bool Camera::IsCameraDevice(std::u16string deviceName) { return IsCameraText(deviceName); }

bool Camera::SupportsPlatformCamera() { return true; }

// Throws on each call, although SupportsPlatformCamera answers true: the support is there, but the
// projection is made elsewhere.
KZTBase* Camera::CreatePlatformCameraProjection(std::weak_ptr<kiv::CaptureDeviceBase>, uint64_t, bool, int, int,
                                                bool) {
    throw kiv::UnsupportedOperationException("platform camera projection is made by the client camera module");
}

KZTBase* Camera::CreateProjection(std::weak_ptr<kiv::CaptureDeviceBase>, uint64_t, bool, bool) {
    throw kiv::UnsupportedOperationException("projection is made by the client camera module");
}

std::unique_ptr<kiv::ICameraWrapper> Camera::CreateCameraWrapper() {
    // The wrapper gets 0xFFFFFFFF as its serial, which it passes to openDevice as -1.
    return std::make_unique<CameraWrapper>(static_cast<unsigned int>(-1));
}

GUID Camera::ClassId() { return CLSID_Zt3dCameraM710; }

uint32_t Camera::ImplementationId() { return FourCC("HX7C"); }

GUID Camera::DeviceInterfaceClass() { return kUsbDeviceInterfaceClass; }

std::unique_ptr<kiv::StreamPinManagerBase> Camera::CreateStreamPinManager(
    const std::shared_ptr<kiv::ICameraWrapper>& camera) {
    return std::make_unique<StreamPinManager>(camera);
}

// The length of 10 counts the \x01 escape as one character; the escape ends at '>' because that is
// not a hex digit.
std::u16string Camera::DeviceTag() { return std::u16string(u">HX7\x01>M710", 10); }

// The string is ignored.
std::shared_ptr<kiv::IHardwareWrapper> Camera::AllCamerasExist(std::string) { return AllCamerasExist(); }

// Answers null unless at least three matching, enabled device nodes are present. Failures are
// logged and do not leave the method: one at a single device skips that device, and one of the
// enumeration itself ends the walk with the count reached so far.
std::shared_ptr<kiv::IHardwareWrapper> Camera::AllCamerasExist() {
    kiv::ScopeLog log("virtual std::shared_ptr<kiv::IHardwareWrapper> hx7::Camera::AllCamerasExist()");
    int count = 0;
    ACPI_PLD_BUFFER location{};
    try {
        quorin::win32::DeviceEnumerator devices(nullptr, nullptr, kPresentDevices);
        while (auto device = devices.Next()) {
            try {
                std::u16string hardwareIds = RegistryText(*device, SPDRP_HARDWAREID);
                if (!IsCameraText(hardwareIds)) continue;
                TQ_LOG(tqsdk::LOG_VERBOSE, "%s: %s", platform::toUtf8(RegistryText(*device, SPDRP_FRIENDLYNAME)).c_str(),
                       platform::toUtf8(hardwareIds).c_str());
                ULONG status = 0, problem = 0;
                if (CM_Get_DevNode_Status(&status, &problem, device->data.DevInst, 0) != CR_SUCCESS)
                    throw std::runtime_error("Failed to get device node status");
                // A disabled device is not counted, so three matching nodes with one disabled give
                // 2 and the answer is null.
                if (problem == kProblemDisabled) continue;
                ++count;
                // A location shorter than the buffer counts as none.
                std::vector<BYTE> pld = PhysicalLocation(*device);
                // Only the first interface's location is used, and a later match overwrites an
                // earlier one. When none qualifies the buffer stays zero, and the HardwareWrapper
                // is still made from it.
                if (pld.size() >= location.size() && Contains(hardwareIds, kFirstInterface)) {
                    std::copy_n(pld.begin(), location.size(), location.begin());
                    TQ_LOG(tqsdk::LOG_DEBUG, "IHardwareWrapper:: ACPI reports location (%d,%d) rotated by %d degrees",
                           location[18] | (location[19] << 8), location[16] | (location[17] << 8),
                           ((location[14] >> 3) & 0xF) / 2);
                }
            } catch (const std::exception& e) {
                TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
            }
        }
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
    }
    if (count < 3) return nullptr;
    try {
        return std::make_shared<HardwareWrapper>(location);
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
        return nullptr;
    }
}

// Returns the whole multi-string with its NULs, or an empty string when no device matches. Unlike
// AllCamerasExist it does not look at the device's status, so a disabled camera is found too.
std::u16string HX7DevString() {
    kiv::ScopeLog log("std::u16string hx7::HX7DevString()");
    try {
        quorin::win32::DeviceEnumerator devices(nullptr, nullptr, kPresentDevices);
        while (auto device = devices.Next()) {
            try {
                std::u16string hardwareIds = RegistryText(*device, SPDRP_HARDWAREID);
                if (IsCameraText(hardwareIds)) return hardwareIds;
            } catch (const std::exception& e) {
                TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
            }
        }
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
    }
    return {};
}

}  // namespace hx7
