// Device information sets over the simulated cameras attached to this host.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/handles.h"
#include "platform/setupapi.h"
#include "simcam/HostCamera.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace platform::setupapi {
namespace {

constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr GUID kCameraClass = {0xCA3E7AB9, 0xB4C3, 0x4AE6, {0x82, 0x51, 0x57, 0x9E, 0xF9, 0x33, 0x89, 0x0F}};
// The video-camera interface class.
constexpr GUID KSCATEGORY_VIDEO_CAMERA_CLASS = {0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};
constexpr GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// One node as a set presents it; values are in their stored form (multi-sz and strings with
// their terminators as UTF-16 bytes), after the drop and cut switches.
struct Node {
    std::u16string instanceId;
    GUID classGuid{};
    DEVINST devInst = 0;
    std::optional<std::vector<BYTE>> hardwareIds;
    std::optional<std::vector<BYTE>> friendlyName;
    std::optional<std::vector<BYTE>> location;
};

struct Cut {
    bool dropped = false;
    std::optional<DWORD> bytes;
};

struct Switches {
    std::mutex mutex;
    std::map<std::u16string, ULONG> problems;                        // guarded by mutex
    std::map<std::u16string, CONFIGRET> statusFailures;              // guarded by mutex
    std::map<DWORD, DWORD> enumerationFailures;                      // guarded by mutex
    std::map<std::pair<std::u16string, NodeProperty>, Cut> cuts;     // guarded by mutex
    std::map<uint32_t, std::vector<uint8_t>> locations;              // guarded by mutex
    // Node numbers are handed out once per instance id and never reused.
    std::map<std::u16string, DEVINST> devInsts;                      // guarded by mutex
    std::vector<std::u16string> byDevInst{u""};                      // guarded by mutex; [0] unused
};
Switches& switches() {
    static Switches state;
    return state;
}

class DeviceSet final : public platform::HandleObject {
public:
    explicit DeviceSet(std::vector<Node> nodes) : m_nodes(std::move(nodes)) {}
    // Opened interfaces, numbered from 1 in the order they were opened.
    ULONG_PTR addInterface(std::optional<std::vector<BYTE>> location) {
        std::lock_guard lock(m_mutex);
        m_interfaces.push_back(std::move(location));
        return m_interfaces.size();
    }
    bool interfaceLocation(ULONG_PTR number, std::optional<std::vector<BYTE>>& location) {
        std::lock_guard lock(m_mutex);
        if (number == 0 || number > m_interfaces.size()) return false;
        location = m_interfaces[number - 1];
        return true;
    }
    const Node* find(DEVINST devInst) const {
        for (const auto& node : m_nodes)
            if (node.devInst == devInst) return &node;
        return nullptr;
    }
    const std::vector<Node>& nodes() const { return m_nodes; }

private:
    const std::vector<Node> m_nodes;
    std::mutex m_mutex;
    std::vector<std::optional<std::vector<BYTE>>> m_interfaces;  // guarded by m_mutex
};

std::vector<BYTE> bytesOf(const std::u16string& text) {
    std::vector<BYTE> out(text.size() * sizeof(char16_t));
    std::memcpy(out.data(), text.data(), out.size());
    return out;
}

// A string value with its terminator.
std::vector<BYTE> stringValue(const std::u16string& text) { return bytesOf(text + u'\0'); }
// A list of strings, each terminated, and the list's own terminator.
std::vector<BYTE> multiValue(const std::vector<std::u16string>& texts) {
    std::u16string all;
    for (const auto& t : texts) all += t + u'\0';
    return bytesOf(all + u'\0');
}

const char* interfaceText(CameraNode node) {
    switch (node) {
        case CameraNode::Interface0: return "00";
        case CameraNode::Interface2: return "02";
        case CameraNode::Interface4: return "04";
        default: return nullptr;
    }
}

struct Blueprint {
    std::u16string instanceId;
    GUID classGuid;
    std::optional<std::vector<BYTE>> hardwareIds, friendlyName, location;
};

std::vector<Blueprint> systemNodes(bool leading) {
    std::vector<Blueprint> out;
    if (leading) {
        out.push_back({u"ACPI\\PNP0A08\\0", kSystemClass, multiValue({u"ACPI\\PNP0A08", u"*PNP0A08"}),
                       stringValue(u"PCI Express Root Complex"), std::nullopt});
        // A legacy node that carries no hardware id at all.
        out.push_back({u"ROOT\\LEGACY_BEEP\\0000", kSystemClass, std::nullopt, stringValue(u"Beep"), std::nullopt});
    } else {
        out.push_back({u"USB\\ROOT_HUB30\\4&1C2A3B4D&0&0", kUsbClass, multiValue({u"USB\\ROOT_HUB30"}),
                       stringValue(u"USB Root Hub (USB 3.0)"), std::nullopt});
    }
    return out;
}

std::vector<Blueprint> cameraNodes(uint32_t serial, const std::vector<uint8_t>& pld) {
    static const std::pair<CameraNode, simcam::Stream> interfaces[] = {
        {CameraNode::Interface0, simcam::Stream::LeftRight},
        {CameraNode::Interface2, simcam::Stream::Depth},
        {CameraNode::Interface4, simcam::Stream::Third}};
    std::vector<Blueprint> out;
    out.push_back({CameraNodeId(serial, CameraNode::Composite), kUsbClass,
                   multiValue({u"USB\\VID_2F5E&PID_0A80&REV_0001", u"USB\\VID_2F5E&PID_0A80"}),
                   stringValue(u"USB Composite Device"), pld});
    for (const auto& [node, stream] : interfaces) {
        std::u16string mi = platform::toUtf16(interfaceText(node));
        out.push_back({CameraNodeId(serial, node), kCameraClass,
                       multiValue({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_" + mi, u"USB\\VID_2F5E&PID_0A80&MI_" + mi}),
                       stringValue(platform::toUtf16(simcam::Camera::friendlyName(stream))), pld});
    }
    return out;
}

void applyCut(Switches& s, const std::u16string& id, NodeProperty property, std::optional<std::vector<BYTE>>& value) {
    auto it = s.cuts.find({id, property});
    if (it == s.cuts.end() || !value) return;
    if (it->second.dropped) value.reset();
    else if (it->second.bytes && *it->second.bytes < value->size()) value->resize(*it->second.bytes);
}

DEVINST devInstOf(Switches& s, const std::u16string& id) {
    auto [it, added] = s.devInsts.emplace(id, DEVINST(s.byDevInst.size()));
    if (added) s.byDevInst.push_back(id);
    return it->second;
}

// Every node present now, in enumeration order.
std::vector<Node> presentNodes() {
    simcam::VideoHost::refresh();
    std::vector<Blueprint> prints = systemNodes(true);
    Switches& s = switches();
    std::vector<std::shared_ptr<simcam::Camera>> cameras = simcam::CameraRegistry::instance().present();
    std::lock_guard lock(s.mutex);
    for (const auto& camera : cameras) {
        auto found = s.locations.find(camera->serial());
        for (auto& print : cameraNodes(camera->serial(), found != s.locations.end() ? found->second : DefaultLocation()))
            prints.push_back(std::move(print));
    }
    for (auto& print : systemNodes(false)) prints.push_back(std::move(print));

    std::vector<Node> nodes;
    nodes.reserve(prints.size());
    for (auto& print : prints) {
        Node node{print.instanceId, print.classGuid, devInstOf(s, print.instanceId), std::move(print.hardwareIds),
                  std::move(print.friendlyName), std::move(print.location)};
        applyCut(s, node.instanceId, NodeProperty::HardwareId, node.hardwareIds);
        applyCut(s, node.instanceId, NodeProperty::FriendlyName, node.friendlyName);
        applyCut(s, node.instanceId, NodeProperty::Location, node.location);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// The member `data` names in `set`; null with the last error set.
const Node* memberOf(const std::shared_ptr<DeviceSet>& set, const SP_DEVINFO_DATA* data) {
    if (!set) return nullptr;  // last error set by the lookup
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const Node* node = set->find(data->DevInst);
    if (!node) SetLastError(ERROR_INVALID_PARAMETER);
    return node;
}

// Copies a value out the way both property calls do.
BOOL answerValue(const std::optional<std::vector<BYTE>>& value, DWORD missingError, PBYTE buffer, DWORD bufferSize,
                 PDWORD requiredSize) {
    if (!buffer && bufferSize != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!value) {
        if (requiredSize) *requiredSize = 0;
        SetLastError(missingError);
        return FALSE;
    }
    DWORD size = DWORD(value->size());
    if (requiredSize) *requiredSize = size;
    // An empty value fits any buffer, so a caller that sizes first always gets to the end.
    if (size != 0 && (!buffer || bufferSize < size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (size) std::memcpy(buffer, value->data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

std::u16string CameraNodeId(uint32_t serial, CameraNode node) {
    char id[96];
    if (const char* mi = interfaceText(node))
        std::snprintf(id, sizeof id, "USB\\VID_2F5E&PID_0A80&MI_%s\\7&%08X&0&00%s", mi, serial, mi);
    else
        std::snprintf(id, sizeof id, "USB\\VID_2F5E&PID_0A80\\%u", serial);
    return platform::toUtf16(id);
}

std::vector<std::u16string> SystemNodeIds() {
    std::vector<std::u16string> out;
    for (bool leading : {true, false})
        for (const auto& print : systemNodes(leading)) out.push_back(print.instanceId);
    return out;
}

void SetNodeProblem(const std::u16string& instanceId, ULONG problem) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (problem) s.problems[instanceId] = problem;
    else s.problems.erase(instanceId);
}

void FailNodeStatus(const std::u16string& instanceId, CONFIGRET result) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (result != CR_SUCCESS) s.statusFailures[instanceId] = result;
    else s.statusFailures.erase(instanceId);
}

void FailEnumerationAt(DWORD index, DWORD error) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (error != ERROR_SUCCESS) s.enumerationFailures[index] = error;
    else s.enumerationFailures.erase(index);
}

void DropProperty(const std::u16string& instanceId, NodeProperty property) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    s.cuts[{instanceId, property}] = Cut{true, std::nullopt};
}

void CutProperty(const std::u16string& instanceId, NodeProperty property, DWORD bytes) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    s.cuts[{instanceId, property}] = Cut{false, bytes};
}

void SetLocation(uint32_t serial, std::vector<uint8_t> pld) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    s.locations[serial] = std::move(pld);
}

std::vector<uint8_t> DefaultLocation() {
    std::vector<uint8_t> pld(20, 0);
    pld[0] = 0x02;                    // revision 2
    pld[8] = 0x01 | 0x04 | (4 << 3);  // user-visible, lid, front panel
    pld[9] = 0x01;                    // vertical position upper, horizontal centre
    pld[16] = 72;                     // vertical offset
    pld[18] = 1380 & 0xFF;            // horizontal offset
    pld[19] = 1380 >> 8;
    return pld;
}

void ResetSimulation() {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    s.problems.clear();
    s.statusFailures.clear();
    s.enumerationFailures.clear();
    s.cuts.clear();
    s.locations.clear();
}

}  // namespace platform::setupapi

using namespace platform::setupapi;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    constexpr DWORD known = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    if ((flags & ~known) || (flags & DIGCF_DEVICEINTERFACE) || !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid || enumerator || parent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        HANDLE set = platform::insertHandle(std::make_shared<DeviceSet>(presentNodes()));
        SetLastError(ERROR_SUCCESS);
        return set;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO setHandle, DWORD index, PSP_DEVINFO_DATA data) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    if (!set) return FALSE;
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        auto failure = s.enumerationFailures.find(index);
        if (failure != s.enumerationFailures.end()) {
            SetLastError(failure->second);
            return FALSE;
        }
    }
    if (index >= set->nodes().size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const Node& node = set->nodes()[index];
    data->ClassGuid = node.classGuid;
    data->DevInst = node.devInst;
    data->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyType,
                                       PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
    const Node* node = memberOf(platform::lookupHandleAs<DeviceSet>(setHandle), data);
    if (!node) return FALSE;
    switch (property) {
        case SPDRP_HARDWAREID:
            if (propertyType) *propertyType = REG_MULTI_SZ;
            return answerValue(node->hardwareIds, ERROR_INVALID_DATA, buffer, bufferSize, requiredSize);
        case SPDRP_FRIENDLYNAME:
            if (propertyType) *propertyType = REG_SZ;
            return answerValue(node->friendlyName, ERROR_INVALID_DATA, buffer, bufferSize, requiredSize);
        default:
            return answerValue(std::nullopt, ERROR_INVALID_DATA, buffer, bufferSize, requiredSize);
    }
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, const DEVPROPKEY* key,
                               DEVPROPTYPE* propertyType, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize,
                               DWORD flags) {
    const Node* node = memberOf(platform::lookupHandleAs<DeviceSet>(setHandle), data);
    if (!node) return FALSE;
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    if (!key || !propertyType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool isLocation = key->fmtid == DEVPKEY_Device_PhysicalDeviceLocation.fmtid &&
                      key->pid == DEVPKEY_Device_PhysicalDeviceLocation.pid;
    const std::optional<std::vector<BYTE>> none;
    const auto& value = isLocation ? node->location : none;
    *propertyType = value ? DEVPROP_TYPE_BINARY : DEVPROP_TYPE_EMPTY;
    return answerValue(value, ERROR_NOT_FOUND, buffer, bufferSize, requiredSize);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent) {
    if (classGuid || parent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    try {
        HANDLE set = platform::insertHandle(std::make_shared<DeviceSet>(std::vector<Node>{}));
        SetLastError(ERROR_SUCCESS);
        return set;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO setHandle, PCWSTR devicePath, DWORD openFlags,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!devicePath || openFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data && data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    auto location = simcam::HostCameras::locationOf(devicePath);
    if (!location) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    try {
        const ULONG_PTR number = set->addInterface(std::vector<BYTE>(location->begin(), location->end()));
        if (data) {
            data->InterfaceClassGuid = KSCATEGORY_VIDEO_CAMERA_CLASS;
            data->Flags = SPINT_ACTIVE;
            data->Reserved = number;
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfacePropertyW(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA data, const DEVPROPKEY* key,
                                        DEVPROPTYPE* propertyType, PBYTE buffer, DWORD bufferSize,
                                        PDWORD requiredSize, DWORD flags) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !key || !propertyType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    std::optional<std::vector<BYTE>> location;
    if (!set->interfaceLocation(data->Reserved, location)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool isLocation = key->fmtid == DEVPKEY_Device_PhysicalDeviceLocation.fmtid &&
                            key->pid == DEVPKEY_Device_PhysicalDeviceLocation.pid;
    if (!isLocation) location.reset();
    *propertyType = location ? DEVPROP_TYPE_BINARY : DEVPROP_TYPE_EMPTY;
    return answerValue(location, ERROR_NOT_FOUND, buffer, bufferSize, requiredSize);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
    if (!platform::lookupHandleAs<DeviceSet>(setHandle)) return FALSE;
    return CloseHandle(setHandle);
}

CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags) {
    if (!status || !problemNumber) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    std::u16string id;
    {
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        if (devInst == 0 || devInst >= s.byDevInst.size()) return CR_INVALID_DEVNODE;
        id = s.byDevInst[devInst];
    }
    std::vector<Node> nodes;
    try {
        nodes = presentNodes();
    } catch (const std::bad_alloc&) {
        return CR_FAILURE;
    }
    if (std::none_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.instanceId == id; }))
        return CR_NO_SUCH_DEVNODE;
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (auto failure = s.statusFailures.find(id); failure != s.statusFailures.end()) return failure->second;
    auto problem = s.problems.find(id);
    if (problem != s.problems.end()) {
        *status = DN_HAS_PROBLEM;
        *problemNumber = problem->second;
    } else {
        *status = DN_DRIVER_LOADED | DN_STARTED;
        *problemNumber = 0;
    }
    return CR_SUCCESS;
}
