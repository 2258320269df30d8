// The camera detectors.

#include "platformcam/CameraDetector.h"

#include <mutex>

#include "platform/mfapi.h"
#include "platform/mfidl.h"
#include "platform/registry.h"
#include "platform/setupapi.h"

namespace {

// Indexed by the three-bit field that PanelCodeFromLocation extracts, so it needs exactly eight
// entries. Indexes 6 and 7 give 0, the same answer as a failed lookup.
constexpr int32_t kPanelCodes[8] = {5, 6, 3, 4, 1, 2, 0, 0};
constexpr UINT32 kTextChars = 256;

// The panel code of the device interface at `link`; 0 whenever anything fails.
int32_t PanelCodeOf(const std::u16string& link) {
    // An empty set that exists just to open this one interface. Once it has been created, each
    // path runs down to the destroy call, so new steps in between must not return early.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int32_t code = 0;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiOpenDeviceInterfaceW(set, link.c_str(), 0, &data)) {
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        // Asks for the size first: with no buffer the call is expected to fail with
        // ERROR_INSUFFICIENT_BUFFER and fill in the size. Any other outcome, including an absent
        // property, leaves the code at 0.
        if (!SetupDiGetDeviceInterfacePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, nullptr, 0,
                                                &size, 0) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
            std::vector<uint8_t> pld(size);
            if (SetupDiGetDeviceInterfacePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type,
                                                   pld.data(), size, &size, 0))
                code = PanelCodeFromLocation(pld.data(), std::min<size_t>(size, pld.size()));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return code;
}

bool ReadText(IMFActivate* source, REFGUID key, std::u16string& out) {
    // A text that does not fit in 256 characters with its terminator makes GetString fail, and the
    // enumeration then drops that source.
    WCHAR buffer[kTextChars] = {};
    UINT32 length = 0;
    if (FAILED(source->GetString(key, buffer, kTextChars, &length))) return false;
    out.assign(reinterpret_cast<const char16_t*>(buffer), std::min<UINT32>(length, kTextChars - 1));
    return true;
}

void CopyRecord(const CaptureSourceRecord& from, CaptureSourceRecord* out) {
    if (out) *out = from;  // the record's activation object replaces (and releases) out's
}

}  // namespace

// Reads the panel from bits 3 to 5 of byte 8, which is why fewer than 9 bytes give 0. For example
// 0x28 >> 3 is 5, and entry 5 is code 2, the one VarekDetector::Detect asks for.
int32_t PanelCodeFromLocation(const uint8_t* pld, size_t size) {
    if (!pld || size < 9) return 0;
    return kPanelCodes[(pld[8] >> 3) & 7];
}

// An empty result can mean no camera or a failed step; callers cannot tell the two apart. A source
// lacking either its name or its link is left out.
std::vector<CaptureSourceRecord> EnumerateCaptureSources() {
    std::vector<CaptureSourceRecord> records;
    ATL::CComPtr<IMFAttributes> attributes;
    if (FAILED(MFCreateAttributes(&attributes, 1))) return records;
    if (FAILED(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)))
        return records;
    // Enumeration needs the platform started; the nesting keeps a caller's own start-up intact.
    if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_LITE))) return records;
    IMFActivate** sources = nullptr;
    UINT32 count = 0;
    if (SUCCEEDED(MFEnumDeviceSources(attributes, &sources, &count))) {
        for (UINT32 i = 0; i < count; ++i) {
            CaptureSourceRecord record;
            if (ReadText(sources[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, record.friendlyName) &&
                ReadText(sources[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, record.symbolicLink)) {
                record.panelCode = PanelCodeOf(record.symbolicLink);
                record.activate = sources[i];
                try {
                    // Running out of memory loses this one record but must not leave the loop,
                    // because the activation objects, the array and the platform start-up are
                    // still to be released below.
                    records.push_back(std::move(record));
                } catch (const std::bad_alloc&) {
                }
            }
        }
        // Each entry carries a reference of its own, whether or not a record was made from it, and
        // the array is a separate allocation that is freed after them.
        for (UINT32 i = 0; i < count; ++i) sources[i]->Release();
        CoTaskMemFree(sources);
    }
    MFShutdown();
    return records;
}

// The comparison is exact, case included, and the first match in enumeration order wins. `out` is
// untouched when nothing matches.
bool FriendlyNameDetector::Detect(CaptureSourceRecord* out) {
    for (const auto& record : EnumerateCaptureSources()) {
        if (record.friendlyName == FriendlyName()) {
            CopyRecord(record, out);
            return true;
        }
    }
    return false;
}

// Looks for #QRN34, two digits and # in any ASCII case: a link containing #qrn3412# passes, one
// containing #QRN341# does not. Just the first occurrence of the prefix is examined.
bool VarekDetector::IsPlatformCameraLink(const std::u16string& link) {
    if (link.size() <= 8) return false;
    std::u16string upper = link;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    const size_t at = upper.find(u"#QRN34");
    // The pattern is nine characters long, so this check keeps the reads up to at + 8 inside the
    // string.
    if (at == std::u16string::npos || upper.size() - at < 9) return false;
    auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    return digit(upper[at + 6]) && digit(upper[at + 7]) && upper[at + 8] == u'#';
}

bool VarekDetector::Detect(CaptureSourceRecord* out) {
    for (const auto& record : EnumerateCaptureSources()) {
        // Both tests must hold, so a camera with a matching link on another panel is passed over
        // here and can still be found by its friendly name below.
        if (record.panelCode == 2 && IsPlatformCameraLink(record.symbolicLink)) {
            CopyRecord(record, out);
            return true;
        }
    }
    if (FriendlyName().empty()) return false;
    // Enumerates the sources a second time, now by name alone, with no regard to panel or link.
    return FriendlyNameDetector(FriendlyName()).Detect(out);
}

// A missing key or value is no error: the detector then has an empty name and finds the camera by
// panel and link or not at all.
std::shared_ptr<VarekDetector> CreateVarekDetector() {
    std::u16string name;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQKIV\\Varek", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        char16_t buffer[512] = {};
        // The size is in bytes, 1024 for 512 characters. The buffer starts zeroed, so a shorter
        // value stored without a terminator still ends properly.
        DWORD size = sizeof buffer;
        if (RegQueryValueExW(key, u"CameraFriendlyName", nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS) {
            // A value that fills the buffer has no room for its terminator: the text stops at 511.
            buffer[511] = 0;
            name = buffer;
        }
        RegCloseKey(key);
    }
    return std::make_shared<VarekDetector>(std::move(name));
}

std::shared_ptr<VarekDetector> ProcessVarekDetector() {
    static std::once_flag once;
    static std::shared_ptr<VarekDetector> detector;
    // The registry is read on the first call, and later callers share that detector, so a changed
    // name is not seen by a running process. If creation throws, the next call tries again.
    std::call_once(once, [] { detector = CreateVarekDetector(); });
    return detector;
}
