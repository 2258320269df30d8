// Device information sets over the cameras the device-node provider reports on this host.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "inf.h"
#include "platform/guid.h"
#include "platform/handles.h"
#include "platform/setupapi.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"

namespace platform::setupapi {
namespace {

// Class of the composite camera node and of the root hub; a set opened for this class lists those
// two kinds but not the camera's interface nodes.
constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// Class of a camera's three interface nodes.
constexpr GUID kCameraClass = {0xCA3E7AB9, 0xB4C3, 0x4AE6, {0x82, 0x51, 0x57, 0x9E, 0xF9, 0x33, 0x89, 0x0F}};
// The video-camera interface class.
constexpr GUID KSCATEGORY_VIDEO_CAMERA_CLASS = {0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};
// Class of the two leading system nodes.
constexpr GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// One node as a set presents it; values are in their stored form (multi-sz and strings with
// their terminators as UTF-16 bytes), after the drop and cut switches.
struct Node {
    // Identifies the node across sets. The switches for problems, status, cuts and removal look it
    // up exactly as spelled, case included.
    std::u16string instanceId;
    GUID classGuid{};
    // The number callers hold in SP_DEVINFO_DATA. It comes from devInstOf, so the same instance id
    // has the same number in each set.
    DEVINST devInst = 0;
    std::optional<std::vector<BYTE>> hardwareIds;
    std::optional<std::vector<BYTE>> friendlyName;
    std::optional<std::vector<BYTE>> location;
    std::optional<std::vector<BYTE>> description;
    bool present = true;
    // Decides how the node is changed: a root node's properties and removal go to its registry
    // key, while other nodes refuse property writes and are hidden through Switches::removed. The
    // id alone does not tell, since the built-in ROOT\LEGACY_BEEP\0000 is not a root node in this
    // sense.
    bool root = false;     // kept in the registry store
    // While this is true, property writes stay in the set's copy; DIF_REGISTERDEVICE writes them
    // to the registry and clears it.
    bool created = false;  // made in its set and not registered yet
    std::u16string className;
    // Raw bytes kept by SetupDiSetClassInstallParamsW until a later DIF_REMOVE reads them; empty
    // means that no parameters were given.
    std::vector<BYTE> classInstallParams;
    // Collects the restart flags of class-installer calls, which SetupDiGetDeviceInstallParamsW
    // hands out as Flags.
    DWORD installFlags = 0;
};

// Parent key of the root nodes. Below it come one key per class name and, under that, one per
// instance, which rootNodes walks and keyPathOf addresses.
constexpr char16_t kEnumRoot[] = u"SYSTEM\\CurrentControlSet\\Enum\\ROOT";

// What a switch does to one property: remove it, or keep just its first bytes. When dropped is
// set, the byte count is not looked at.
struct Cut {
    bool dropped = false;
    std::optional<DWORD> bytes;
};

// State shared by the whole process, behind one lock that is not recursive. Code holding it must
// not call failing, currentNodes or presentNodes, which take it themselves. A DeviceSet's own lock
// is not held together with this one, so the two need no order between them.
struct Switches {
    std::mutex mutex;
    std::map<std::u16string, ULONG> problems;                        // guarded by mutex
    std::map<std::u16string, CONFIGRET> statusFailures;              // guarded by mutex
    std::map<DWORD, DWORD> enumerationFailures;                      // guarded by mutex
    std::map<std::pair<std::u16string, NodeProperty>, Cut> cuts;     // guarded by mutex
    std::map<uint32_t, std::vector<uint8_t>> locations;              // guarded by mutex
    // Node numbers are handed out once per instance id and never reused.
    std::map<std::u16string, DEVINST> devInsts;                      // guarded by mutex
    // The reverse of devInsts: the element at a node number is its instance id. The unused first
    // element makes numbers start at 1, so 0 can stand for an invalid node.
    std::vector<std::u16string> byDevInst{u""};                      // guarded by mutex; [0] unused
    std::vector<StagedNode> staged;                                  // guarded by mutex
    // Instance ids of nodes without a registry key that DIF_REMOVE took away; currentNodes leaves
    // them out of later sets.
    std::set<std::u16string> removed;                                // guarded by mutex
    std::map<SetupCall, DWORD> callFailures;                         // guarded by mutex
    DWORD restartFlags = 0;                                          // guarded by mutex
};
Switches& switches() {
    // A function-local static is built on first use, so a switch set during another object's
    // static initialisation already finds it ready.
    static Switches state;
    return state;
}

std::mutex gProviderMutex;
std::shared_ptr<DeviceNodeProvider> gProvider;  // guarded by gProviderMutex

std::shared_ptr<DeviceNodeProvider> provider() {
    // Returns its own reference, so the caller can use the provider after the lock is released
    // even if another thread replaces it meanwhile.
    std::lock_guard lock(gProviderMutex);
    return gProvider;
}

// A list of nodes; members may be added and changed while others read it.
class DeviceSet final : public platform::HandleObject {
public:
    // The nodes are a snapshot taken at creation. Switches set or devices added afterwards do not
    // change a set that already exists.
    DeviceSet(std::vector<Node> nodes, std::optional<GUID> classGuid)
        : m_classGuid(classGuid), m_nodes(std::move(nodes)) {}
    // Needs no lock because the member is const. An empty value means the set takes nodes of more
    // than one class.
    const std::optional<GUID>& classGuid() const { return m_classGuid; }
    // Opened interfaces, numbered from 1 in the order they were opened.
    ULONG_PTR addInterface(std::optional<std::vector<BYTE>> location) {
        // Interfaces are kept apart from the nodes, so opening one does not change what
        // SetupDiEnumDeviceInfo lists. Entries are not removed while the set lives, which keeps
        // the numbers valid.
        std::lock_guard lock(m_mutex);
        m_interfaces.push_back(std::move(location));
        return m_interfaces.size();
    }
    bool interfaceLocation(ULONG_PTR number, std::optional<std::vector<BYTE>>& location) {
        std::lock_guard lock(m_mutex);
        // The number comes back from the caller's structure, so it is checked at both ends. With
        // two interfaces open, 1 and 2 are accepted and 0 and 3 are refused.
        if (number == 0 || number > m_interfaces.size()) return false;
        location = m_interfaces[number - 1];
        return true;
    }
    // A copy of the member; none with ERROR_INVALID_PARAMETER.
    std::optional<Node> member(DEVINST devInst) const {
        // Returns a copy because a pointer into m_nodes could dangle as soon as another thread
        // adds a member. Changes to the copy are lost; they have to go through update.
        std::lock_guard lock(m_mutex);
        for (const auto& node : m_nodes)
            if (node.devInst == devInst) return node;
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::optional<Node> at(size_t index) const {
        std::lock_guard lock(m_mutex);
        if (index >= m_nodes.size()) return std::nullopt;
        return m_nodes[index];
    }
    // Runs `change` on the member under the set's lock.
    template <class Change>
    bool update(DEVINST devInst, Change change) {
        // The lock is held while the change runs, so the change must not call back into this set:
        // the mutex is not recursive.
        std::lock_guard lock(m_mutex);
        for (auto& node : m_nodes)
            if (node.devInst == devInst) {
                change(node);
                return true;
            }
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    void add(Node node) {
        std::lock_guard lock(m_mutex);
        m_nodes.push_back(std::move(node));
    }
    bool holds(const std::u16string& instanceId) const {
        // Ignores case, so two ids that differ only in case cannot both be created in one set.
        std::lock_guard lock(m_mutex);
        for (const auto& node : m_nodes)
            if (platform::compareNoCase(node.instanceId, instanceId) == 0) return true;
        return false;
    }

private:
    const std::optional<GUID> m_classGuid;
    mutable std::mutex m_mutex;
    std::vector<Node> m_nodes;  // guarded by m_mutex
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
    // Builds the text with its embedded terminators first. The list AB, C becomes A B 0 C 0 0,
    // which is 6 units or 12 bytes; an empty list is the closing terminator alone, 2 bytes.
    std::u16string all;
    for (const auto& t : texts) all += t + u'\0';
    return bytesOf(all + u'\0');
}

// The two digits used in both the hardware ids and the instance id. Null for the composite node,
// which has no interface number; CameraNodeId uses that to choose its format.
const char* interfaceText(CameraNode node) {
    switch (node) {
        case CameraNode::Interface0: return "00";
        case CameraNode::Interface2: return "02";
        case CameraNode::Interface4: return "04";
        default: return nullptr;
    }
}

// A node before the switches are applied and before it has a number. The sources of nodes all
// produce this form, so currentNodes can filter, number and cut them in one place.
struct Blueprint {
    std::u16string instanceId;
    GUID classGuid{};
    std::optional<std::vector<BYTE>> hardwareIds, friendlyName, location, description;
    bool present = true;
    bool root = false;
};

// The built-in nodes come in two groups so that currentNodes can put the root nodes and cameras
// between them. SystemNodeIds joins the groups again in the same order.
std::vector<Blueprint> systemNodes(bool leading) {
    std::vector<Blueprint> out;
    if (leading) {
        out.push_back({u"ACPI\\PNP0A08\\0", kSystemClass, multiValue({u"ACPI\\PNP0A08", u"*PNP0A08"}),
                       stringValue(u"PCI Express Root Complex"), std::nullopt, stringValue(u"PCI Express Root Complex")});
        // A legacy node that carries no hardware id at all.
        out.push_back({u"ROOT\\LEGACY_BEEP\\0000", kSystemClass, std::nullopt, stringValue(u"Beep"), std::nullopt,
                       stringValue(u"Beep")});
    } else {
        out.push_back({u"USB\\ROOT_HUB30\\4&1C2A3B4D&0&0", kUsbClass, multiValue({u"USB\\ROOT_HUB30"}),
                       stringValue(u"USB Root Hub (USB 3.0)"), std::nullopt, stringValue(u"USB Root Hub (USB 3.0)")});
    }
    return out;
}

// Makes the composite node first and then the interfaces in the order 0, 2, 4. The same location
// goes to all four, which lets a caller match them by it.
std::vector<Blueprint> cameraNodes(const CameraDevice& camera, const std::vector<uint8_t>& pld) {
    static const CameraNode interfaces[] = {CameraNode::Interface0, CameraNode::Interface2, CameraNode::Interface4};
    const uint32_t serial = camera.serial;
    std::vector<Blueprint> out;
    out.push_back({CameraNodeId(serial, CameraNode::Composite), kUsbClass,
                   multiValue({u"USB\\VID_2F5E&PID_0A80&REV_0001", u"USB\\VID_2F5E&PID_0A80"}),
                   stringValue(u"USB Composite Device"), pld, stringValue(u"USB Composite Device")});
    // The index serves both arrays, so interfaceNames must keep the order of the interfaces array:
    // element 1 names interface 2.
    for (size_t i = 0; i < std::size(interfaces); ++i) {
        const CameraNode node = interfaces[i];
        std::u16string mi = platform::toUtf16(interfaceText(node));
        // Used as friendly name and as description, so both report the provider's name for the
        // interface.
        std::vector<BYTE> name = stringValue(camera.interfaceNames[i]);
        out.push_back({CameraNodeId(serial, node), kCameraClass,
                       multiValue({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_" + mi, u"USB\\VID_2F5E&PID_0A80&MI_" + mi}),
                       name, pld, name});
    }
    return out;
}

// Expects the switches' lock to be held. A property the node does not have stays missing. A cut to
// 5 bytes leaves 5 of a 12-byte value, even in the middle of a character; a cut to 12 or more
// changes nothing.
void applyCut(Switches& s, const std::u16string& id, NodeProperty property, std::optional<std::vector<BYTE>>& value) {
    auto it = s.cuts.find({id, property});
    if (it == s.cuts.end() || !value) return;
    if (it->second.dropped) value.reset();
    else if (it->second.bytes && *it->second.bytes < value->size()) value->resize(*it->second.bytes);
}

DEVINST devInstOf(Switches& s, const std::u16string& id) {
    // Expects the switches' lock to be held. The new number is the current length of byDevInst, so
    // the push below puts the id at exactly that index: the first id gets 1, the next 2. For a
    // known id, emplace adds nothing and the old number is returned.
    auto [it, added] = s.devInsts.emplace(id, DEVINST(s.byDevInst.size()));
    if (added) s.byDevInst.push_back(id);
    return it->second;
}

std::optional<std::vector<BYTE>> readValue(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    // Asks for the size first and then reads. Any failure, such as a missing value, gives none,
    // and the node then simply lacks the property.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
    // The second call reports the bytes it really wrote, which can be fewer than the first call
    // announced.
    data.resize(size);
    return data;
}

std::vector<std::u16string> subKeys(HKEY key) {
    std::vector<std::u16string> out;
    for (DWORD i = 0;; ++i) {
        // Registry key names have at most 255 characters, so the buffer holds any of them with its
        // terminator.
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // On success, length no longer counts the terminator, so the name is built from exactly
        // its characters.
        out.emplace_back(name, length);
    }
    return out;
}

std::u16string textOf(const std::vector<BYTE>& value) {
    // An odd last byte is ignored by the division. The trailing terminators are stripped below, so
    // the text can be parsed as a GUID whether or not it was stored with them.
    std::u16string text(value.size() / 2, u'\0');
    std::memcpy(text.data(), value.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// The root nodes the registry store holds, in key order.
std::vector<Blueprint> rootNodes() {
    std::vector<Blueprint> out;
    HKEY root = nullptr;
    // The key exists only after something was registered; without it there are no root nodes,
    // which is not an error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return out;
    for (const auto& className : subKeys(root)) {
        HKEY classKey = nullptr;
        if (RegOpenKeyExW(root, className.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS) continue;
        for (const auto& instance : subKeys(classKey)) {
            HKEY node = nullptr;
            if (RegOpenKeyExW(classKey, instance.c_str(), 0, KEY_READ, &node) != ERROR_SUCCESS) continue;
            Blueprint print;
            print.instanceId = u"ROOT\\" + className + u"\\" + instance;
            // A missing or unreadable class leaves the null GUID. The node is still listed for all
            // classes, but a filter on a real class passes it by.
            print.classGuid = GUID_NULL;
            if (auto guid = readValue(node, u"ClassGUID"))
                print.classGuid = platform::parseGuid(textOf(*guid)).value_or(GUID_NULL);
            print.hardwareIds = readValue(node, u"HardwareID");
            print.description = readValue(node, u"DeviceDesc");
            print.friendlyName = readValue(node, u"FriendlyName");
            print.root = true;
            out.push_back(std::move(print));
            RegCloseKey(node);
        }
        RegCloseKey(classKey);
    }
    RegCloseKey(root);
    return out;
}

// Converts to stored form. A description also becomes the friendly name, and the root flag stays
// false, so removing such a node hides it instead of touching the registry.
Blueprint stagedPrint(const StagedNode& node) {
    Blueprint print;
    print.instanceId = node.instanceId;
    print.classGuid = node.classGuid;
    if (node.hardwareIds) print.hardwareIds = multiValue(*node.hardwareIds);
    if (node.description) print.description = print.friendlyName = stringValue(*node.description);
    print.present = node.present;
    return print;
}

// Every node in enumeration order (with `absentToo`, also the known absent ones): the leading
// system nodes, the registry's root nodes, the cameras, the trailing system nodes, staged nodes.
std::vector<Node> currentNodes(bool absentToo) {
    std::vector<CameraDevice> cameras;
    // The provider and the registry are asked before the switches are locked, so neither slow nor
    // foreign code runs under that lock, and a provider that sets a switch does not deadlock.
    if (auto devices = provider()) cameras = devices->cameras();
    std::vector<Blueprint> prints = systemNodes(true);
    for (auto& print : rootNodes()) prints.push_back(std::move(print));
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    for (const auto& camera : cameras) {
        // A location set for the serial replaces the default for all four nodes of that camera,
        // even when it was set before the camera appeared.
        auto found = s.locations.find(camera.serial);
        for (auto& print : cameraNodes(camera, found != s.locations.end() ? found->second : DefaultLocation()))
            prints.push_back(std::move(print));
    }
    for (auto& print : systemNodes(false)) prints.push_back(std::move(print));
    for (const auto& staged : s.staged) prints.push_back(stagedPrint(staged));

    std::vector<Node> nodes;
    nodes.reserve(prints.size());
    for (auto& print : prints) {
        // Absent and removed nodes are skipped before numbering, so a node gets its number when it
        // is first listed.
        if (!print.present && !absentToo) continue;
        if (s.removed.count(print.instanceId)) continue;
        Node node;
        node.instanceId = print.instanceId;
        node.classGuid = print.classGuid;
        node.devInst = devInstOf(s, print.instanceId);
        node.hardwareIds = std::move(print.hardwareIds);
        node.friendlyName = std::move(print.friendlyName);
        node.location = std::move(print.location);
        node.description = std::move(print.description);
        node.present = print.present;
        node.root = print.root;
        // The cuts come last and work on the stored bytes, so a byte count includes the
        // terminators that stringValue and multiValue added.
        applyCut(s, node.instanceId, NodeProperty::HardwareId, node.hardwareIds);
        applyCut(s, node.instanceId, NodeProperty::FriendlyName, node.friendlyName);
        applyCut(s, node.instanceId, NodeProperty::Location, node.location);
        applyCut(s, node.instanceId, NodeProperty::Description, node.description);
        nodes.push_back(std::move(node));
    }
    return nodes;
}
std::vector<Node> presentNodes() { return currentNodes(false); }

// The switch for `call`, when set: sets the last error and returns true.
bool failing(SetupCall call) {
    // Callers return their failure value at once when this is true, because the last error is
    // already the one the switch asks for.
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    auto it = s.callFailures.find(call);
    if (it == s.callFailures.end()) return false;
    SetLastError(it->second);
    return true;
}

// The member `data` names in `set`; none with the last error set.
std::optional<Node> memberOf(const std::shared_ptr<DeviceSet>& set, const SP_DEVINFO_DATA* data) {
    if (!set) return std::nullopt;  // last error set by the lookup
    // cbSize tells whether the caller filled in the structure for this layout. Only DevInst is
    // used to find the member; the class in the structure is not compared.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    return set->member(data->DevInst);
}

// Copies a value out the way both property calls do.
BOOL answerValue(const std::optional<std::vector<BYTE>>& value, DWORD missingError, PBYTE buffer, DWORD bufferSize,
                 PDWORD requiredSize) {
    // A null buffer is accepted only with size 0, the form a caller uses to ask for the size.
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
    // Set before the buffer is checked, so a call that fails with ERROR_INSUFFICIENT_BUFFER still
    // tells how much to allocate. For a 12-byte value, a 10-byte buffer gets nothing copied and 12
    // as the required size.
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

std::shared_ptr<DeviceNodeProvider> setDeviceNodeProvider(std::shared_ptr<DeviceNodeProvider> provider) {
    std::lock_guard lock(gProviderMutex);
    // After the swap, the parameter holds the former provider. Returning it leaves its release to
    // the caller, after the lock is gone, and lets a test put it back later.
    std::swap(gProvider, provider);
    return provider;
}

std::u16string CameraNodeId(uint32_t serial, CameraNode node) {
    // The longest id has 45 characters. Serial 255 gives
    // USB\VID_2F5E&PID_0A80&MI_02\7&000000FF&0&0002 for interface 2, in hexadecimal, and
    // USB\VID_2F5E&PID_0A80\255 for the composite node, in decimal.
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

// The id is not checked against existing nodes, so a problem can be set up before the node
// appears. CM_Get_DevNode_Status reads it at each call, so sets already open see it too.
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

// The index counts positions in whatever set is enumerated, not nodes, and the switch affects open
// sets as well.
void FailEnumerationAt(DWORD index, DWORD error) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (error != ERROR_SUCCESS) s.enumerationFailures[index] = error;
    else s.enumerationFailures.erase(index);
}

void DropProperty(const std::u16string& instanceId, NodeProperty property) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier cut of the same property, as CutProperty replaces a drop; the last call
    // wins. ResetSimulation is what takes either away.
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
    // Adds up to 0x25: bit 0, bit 2, and 4 shifted to bit 3, which is 32.
    pld[8] = 0x01 | 0x04 | (4 << 3);  // user-visible, lid, front panel
    pld[9] = 0x01;                    // vertical position upper, horizontal centre
    pld[16] = 72;                     // vertical offset
    // The offset is stored low byte first: 1380 is 0x564, so byte 18 becomes 0x64 and byte 19
    // becomes 0x05.
    pld[18] = 1380 & 0xFF;            // horizontal offset
    pld[19] = 1380 >> 8;
    return pld;
}

void AddNode(StagedNode node) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    s.staged.push_back(std::move(node));
}

void FailCall(SetupCall call, DWORD error) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    if (error != ERROR_SUCCESS) s.callFailures[call] = error;
    else s.callFailures.erase(call);
}

void SetRestartFlags(DWORD flags) {
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    // Other bits are masked out, so the class-installer calls that merge this value into a node's
    // install flags cannot set anything else there.
    s.restartFlags = flags & (DI_NEEDRESTART | DI_NEEDREBOOT);
}

void ResetSimulation() {
    Switches& s = switches();
    // Node numbers are kept on purpose of their rule: an id keeps its number across a reset, so
    // sets still open stay consistent. The provider and the registry's root nodes are not touched
    // either; a test that changed them has to restore them itself.
    std::lock_guard lock(s.mutex);
    s.staged.clear();
    s.removed.clear();
    s.callFailures.clear();
    s.restartFlags = 0;
    s.problems.clear();
    s.statusFailures.clear();
    s.enumerationFailures.clear();
    s.cuts.clear();
    s.locations.clear();
}

}  // namespace platform::setupapi

using namespace platform::setupapi;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    return SetupDiGetClassDevsExW(classGuid, enumerator, parent, flags, nullptr, nullptr, nullptr);
}

HDEVINFO SetupDiGetClassDevsExW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags,
                                HDEVINFO deviceInfoSet, PCWSTR machineName, PVOID reserved) {
    constexpr DWORD known = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
    // The sets list nodes, so a request for device interfaces is refused like an unknown bit.
    // Interfaces are added one at a time by SetupDiOpenDeviceInterfaceW.
    if ((flags & ~known) || (flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    // A class is required unless all classes are asked for; with DIGCF_ALLCLASSES, a class that is
    // passed anyway is ignored.
    if ((!classGuid && !(flags & DIGCF_ALLCLASSES)) || parent || deviceInfoSet || reserved) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (machineName && *machineName) {
        SetLastError(ERROR_INVALID_MACHINENAME);
        return INVALID_HANDLE_VALUE;
    }
    // The switch is looked at after the arguments, so a wrong call reports its own error even when
    // a failure is staged.
    if (failing(SetupCall::GetClassDevs)) return INVALID_HANDLE_VALUE;
    try {
        // Without DIGCF_PRESENT, staged nodes marked absent are listed too.
        std::vector<Node> nodes = currentNodes(!(flags & DIGCF_PRESENT));
        // The backslash makes the enumerator match as a whole part of the id: USB becomes USB\,
        // which fits USB\ROOT_HUB30 but not an id that starts with USBSTOR\.
        std::u16string prefix = enumerator ? std::u16string(enumerator) + u"\\" : std::u16string();
        std::erase_if(nodes, [&](const Node& node) {
            if (!(flags & DIGCF_ALLCLASSES) && !(node.classGuid == *classGuid)) return true;
            return !prefix.empty() &&
                   (node.instanceId.size() < prefix.size() ||
                    platform::compareNoCase(std::u16string_view(node.instanceId).substr(0, prefix.size()), prefix) != 0);
        });
        std::optional<GUID> listClass;
        // Remembered for SetupDiCreateDeviceInfoW, which refuses a node of another class. A list
        // of all classes leaves it empty and takes any.
        if (!(flags & DIGCF_ALLCLASSES)) listClass = *classGuid;
        HANDLE set = platform::insertHandle(std::make_shared<DeviceSet>(std::move(nodes), listClass));
        SetLastError(ERROR_SUCCESS);
        return set;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND) {
    if (failing(SetupCall::CreateDeviceInfoList)) return INVALID_HANDLE_VALUE;
    try {
        std::optional<GUID> listClass;
        if (classGuid) listClass = *classGuid;
        // Starts empty; SetupDiCreateDeviceInfoW fills it. Without a class, the set accepts nodes
        // of different classes.
        HANDLE set = platform::insertHandle(std::make_shared<DeviceSet>(std::vector<Node>{}, listClass));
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
        // The switches are released before the set is read, so the two locks are not held
        // together. A staged failure comes before the range check and applies even to an index
        // past the end.
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        auto failure = s.enumerationFailures.find(index);
        if (failure != s.enumerationFailures.end()) {
            SetLastError(failure->second);
            return FALSE;
        }
    }
    std::optional<Node> node = set->at(index);
    if (!node) {
        // This is how a caller's loop over index 0, 1, 2 and so on learns that the list has ended.
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = node->classGuid;
    data->DevInst = node->devInst;
    data->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyType,
                                       PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
    std::optional<Node> node = memberOf(platform::lookupHandleAs<DeviceSet>(setHandle), data);
    if (!node) return FALSE;
    // The type is stored before the value is looked at, so it is filled in for a size query and
    // for a missing value too. An unlisted property fails like a missing one and leaves the type
    // as it was.
    switch (property) {
        case SPDRP_DEVICEDESC:
            if (propertyType) *propertyType = REG_SZ;
            return answerValue(node->description, ERROR_INVALID_DATA, buffer, bufferSize, requiredSize);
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
    std::optional<Node> node = memberOf(platform::lookupHandleAs<DeviceSet>(setHandle), data);
    if (!node) return FALSE;
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    if (!key || !propertyType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A property key is the pair of format GUID and number; both must match.
    auto is = [&](const DEVPROPKEY& k) { return key->fmtid == k.fmtid && key->pid == k.pid; };
    const std::optional<std::vector<BYTE>> none;
    // All three branches are lvalues, so this binds to the node's own value without a copy. An
    // unknown key selects none and ends in ERROR_NOT_FOUND, with the type reported as empty.
    const auto& value = is(DEVPKEY_Device_PhysicalDeviceLocation) ? node->location
                        : is(DEVPKEY_Device_DeviceDesc)           ? node->description
                                                                  : none;
    *propertyType = !value ? DEVPROP_TYPE_EMPTY : is(DEVPKEY_Device_DeviceDesc) ? DEVPROP_TYPE_STRING : DEVPROP_TYPE_BINARY;
    return answerValue(value, ERROR_NOT_FOUND, buffer, bufferSize, requiredSize);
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
    // The provider is asked at open time and the answer is stored in the set, so later property
    // reads for this interface do not ask it again.
    std::optional<std::vector<uint8_t>> location;
    if (auto devices = provider()) location = devices->interfaceLocation(devicePath);
    if (!location) {
        SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
        return FALSE;
    }
    try {
        // Added even when the caller passes no structure; the interface is then open but its
        // number is not reported.
        const ULONG_PTR number = set->addInterface(std::vector<BYTE>(location->begin(), location->end()));
        if (data) {
            data->InterfaceClassGuid = KSCATEGORY_VIDEO_CAMERA_CLASS;
            data->Flags = SPINT_ACTIVE;
            // Carries the interface number back to SetupDiGetDeviceInterfacePropertyW, so the
            // caller must leave this field unchanged between the two calls.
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
    // Clearing the copy makes any other key behave as a missing property; the location kept in the
    // set is unaffected.
    if (!isLocation) location.reset();
    *propertyType = location ? DEVPROP_TYPE_BINARY : DEVPROP_TYPE_EMPTY;
    return answerValue(location, ERROR_NOT_FOUND, buffer, bufferSize, requiredSize);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
    // Looks the handle up as a device set first, so a handle of another kind is refused rather
    // than closed.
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
        // Numbers up to the last one handed out are known; 0 is the unused first element. With 7
        // ids numbered, the size is 8, so 1 to 7 pass.
        if (devInst == 0 || devInst >= s.byDevInst.size()) return CR_INVALID_DEVNODE;
        id = s.byDevInst[devInst];
    }
    std::vector<Node> nodes;
    try {
        // Runs between the two locked blocks because it takes the same lock itself; holding it
        // here would deadlock. That is also why the id was copied out.
        nodes = presentNodes();
    } catch (const std::bad_alloc&) {
        return CR_FAILURE;
    }
    // A number outlives its node, so a node that was unplugged or removed, or created but not yet
    // registered, ends here instead of reporting a status.
    if (std::none_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.instanceId == id; }))
        return CR_NO_SUCH_DEVNODE;
    Switches& s = switches();
    std::lock_guard lock(s.mutex);
    // A staged failure wins over a staged problem, and the two outputs are then left unwritten.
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

// ---------------------------------------------------------------------------------------------
// Installing

namespace {

BOOL failWith(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = platform::toUpper(c);
    return out;
}

// A name usable as one registry key name.
bool plainName(std::u16string_view name, size_t limit) {
    // A backslash would split into further key levels, so a name that contains one is refused.
    return !name.empty() && name.size() <= limit && name.find(u'\\') == std::u16string_view::npos;
}

// Expects an id that starts with ROOT. Cutting 4 characters keeps the backslash: ROOT\CAMERA\0000
// adds \CAMERA\0000 to the parent path.
std::u16string keyPathOf(const std::u16string& instanceId) {
    // "ROOT\CLASS\NNNN" lives under Enum\ROOT\CLASS\NNNN.
    return std::u16string(kEnumRoot) + instanceId.substr(4);
}

bool rootKeyExists(const std::u16string& instanceId) {
    HKEY key = nullptr;
    // Any failure to open counts as absent. The registration itself still notices a key that is
    // already there, through its disposition.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPathOf(instanceId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

LSTATUS writeValue(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
}

}  // namespace

BOOL SetupDiGetINFClassW(PCWSTR infName, GUID* classGuid, PWSTR className, DWORD classNameSize, PDWORD requiredSize) {
    if (!infName || !classGuid || (!className && classNameSize)) return failWith(ERROR_INVALID_PARAMETER);
    if (failing(SetupCall::GetINFClass)) return FALSE;
    auto inf = InfFile::read(infName);
    if (!inf) return FALSE;
    auto name = inf->value(u"Version", u"Class");
    auto guidText = inf->value(u"Version", u"ClassGuid");
    std::optional<GUID> guid = guidText ? platform::parseGuid(*guidText) : std::nullopt;
    // The limit leaves room for the terminator in a buffer of MAX_CLASS_NAME_LEN characters.
    if (!name || !plainName(*name, MAX_CLASS_NAME_LEN - 1) || !guid) return failWith(ERROR_INVALID_CLASS);
    DWORD need = DWORD(name->size() + 1);
    // Counts the terminator, so a class name of 6 characters asks for 7. It is set before the
    // buffer test, which lets a caller pass no buffer and size 0 to learn it; the class GUID is
    // not written in that case.
    if (requiredSize) *requiredSize = need;
    if (!className || classNameSize < need) return failWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(className, name->c_str(), need * sizeof(WCHAR));
    *classGuid = *guid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO setHandle, PCWSTR deviceName, const GUID* classGuid, PCWSTR deviceDescription,
                              HWND, DWORD creationFlags, PSP_DEVINFO_DATA deviceInfoData) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    if (!set) return FALSE;
    if (!classGuid || (creationFlags & ~(DICD_GENERATE_ID | DICD_INHERIT_CLASSDRVS)) ||
        (deviceInfoData && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)))
        return failWith(ERROR_INVALID_PARAMETER);
    if (failing(SetupCall::CreateDeviceInfo)) return FALSE;
    // A set made for one class holds nodes of that class alone; an empty class skips the test.
    if (set->classGuid() && !(*set->classGuid() == *classGuid)) return failWith(ERROR_CLASS_MISMATCH);
    std::u16string name = deviceName ? deviceName : u"";
    std::u16string instanceId;
    std::u16string className;
    if (creationFlags & DICD_GENERATE_ID) {
        if (!plainName(name, 200)) return failWith(ERROR_INVALID_DEVINST_NAME);
        className = name;
        // Takes the first free number, looking at registered nodes and at those still waiting in
        // this set. If 0000 is registered and 0001 was created here, the result is 0002. When all
        // 10000 are taken, the id stays empty.
        for (unsigned n = 0; n <= 9999 && instanceId.empty(); ++n) {
            char number[8];
            std::snprintf(number, sizeof number, "%04u", n);
            std::u16string candidate = u"ROOT\\" + upper(name) + u"\\" + platform::toUtf16(number);
            if (!rootKeyExists(candidate) && !set->holds(candidate)) instanceId = candidate;
        }
        if (instanceId.empty()) return failWith(ERROR_DEVINST_ALREADY_EXISTS);
    } else {
        // A whole root id: ROOT\<class>\<instance>.
        size_t second = name.find(u'\\', 5);
        // The shortest valid id, ROOT\A\B, has 8 characters. The length is tested first, because
        // the substr(5, ...) calls after it would throw on a name shorter than 5.
        if (name.size() < 8 || platform::compareNoCase(name.substr(0, 5), u"ROOT\\") != 0 ||
            second == std::u16string::npos || !plainName(name.substr(5, second - 5), 200) ||
            !plainName(name.substr(second + 1), 64))
            return failWith(ERROR_INVALID_DEVINST_NAME);
        // The class part is put in upper case and the instance part is kept. For root\Camera\0001,
        // second is 11, giving ROOT\CAMERA\0001, while className stays Camera.
        instanceId = u"ROOT\\" + upper(name.substr(5, second - 5)) + name.substr(second);
        className = name.substr(5, second - 5);
        if (rootKeyExists(instanceId) || set->holds(instanceId)) return failWith(ERROR_DEVINST_ALREADY_EXISTS);
    }
    Node node;
    node.instanceId = instanceId;
    node.classGuid = *classGuid;
    {
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        // The node is numbered now, before it is registered, so that the caller can name it in the
        // following calls.
        node.devInst = devInstOf(s, instanceId);
    }
    node.root = true;
    // Nothing is in the registry yet. The node exists in this set alone until DIF_REGISTERDEVICE,
    // and destroying the set before that drops it.
    node.created = true;
    node.className = className;
    if (deviceDescription && *deviceDescription) node.description = stringValue(deviceDescription);
    if (deviceInfoData) {
        deviceInfoData->ClassGuid = node.classGuid;
        deviceInfoData->DevInst = node.devInst;
        deviceInfoData->Reserved = 0;
    }
    set->add(std::move(node));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, DWORD property, const BYTE* buffer,
                                       DWORD bufferSize) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    std::optional<Node> node = memberOf(set, data);
    if (!node) return FALSE;
    if (failing(SetupCall::SetDeviceRegistryProperty)) return FALSE;
    if (property != SPDRP_HARDWAREID && property != SPDRP_DEVICEDESC) return failWith(ERROR_INVALID_REG_PROPERTY);
    // Both properties are UTF-16 text, so an odd byte count is refused. The bytes are stored as
    // given; terminators are not checked or added.
    if ((!buffer && bufferSize) || bufferSize % 2 || bufferSize > 65536) return failWith(ERROR_INVALID_DATA);
    if (!node->root) return failWith(ERROR_ACCESS_DENIED);
    std::vector<BYTE> value(buffer, buffer + bufferSize);
    // A registered node is written to its key first and the set's copy follows below, so a failed
    // write leaves the copy as it was. An unregistered one has no key to write to yet.
    if (!node->created) {
        HKEY key = nullptr;
        LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPathOf(node->instanceId).c_str(), 0, KEY_SET_VALUE, &key);
        if (st == ERROR_SUCCESS) {
            st = property == SPDRP_HARDWAREID ? writeValue(key, u"HardwareID", REG_MULTI_SZ, value)
                                              : writeValue(key, u"DeviceDesc", REG_SZ, value);
            RegCloseKey(key);
        }
        if (st != ERROR_SUCCESS) return failWith(DWORD(st));
    }
    set->update(node->devInst, [&](Node& n) {
        (property == SPDRP_HARDWAREID ? n.hardwareIds : n.description) = value;
    });
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, PSP_CLASSINSTALL_HEADER params,
                                   DWORD paramsSize) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    std::optional<Node> node = memberOf(set, data);
    if (!node) return FALSE;
    if (failing(SetupCall::SetClassInstallParams)) return FALSE;
    // cbSize is the size of the header, while paramsSize covers the whole structure that begins
    // with it. The extra bytes are checked when DIF_REMOVE uses them.
    if (params && (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || paramsSize < sizeof(SP_CLASSINSTALL_HEADER)))
        return failWith(ERROR_INVALID_USER_BUFFER);
    if (!params && paramsSize) return failWith(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bytes;
    // Stores a copy, so the caller's structure may go away after the call. Passing no parameters
    // stores an empty vector and so clears earlier ones.
    if (params) bytes.assign(reinterpret_cast<const BYTE*>(params), reinterpret_cast<const BYTE*>(params) + paramsSize);
    set->update(node->devInst, [&](Node& n) { n.classInstallParams = std::move(bytes); });
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO setHandle, PSP_DEVINFO_DATA data) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    std::optional<Node> node = memberOf(set, data);
    if (!node) return FALSE;
    if (failing(SetupCall::CallClassInstaller)) return FALSE;
    DWORD restart = 0;
    {
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        // Copied out here so that the switches' lock is free again before the set's lock is taken
        // in update.
        restart = s.restartFlags;
    }
    if (function == DIF_REGISTERDEVICE) {
        // Refuses a second registration of the same member, and also nodes that came from a device
        // listing, which have the flag false.
        if (!node->created) return failWith(ERROR_DEVINST_ALREADY_EXISTS);
        HKEY key = nullptr;
        DWORD disposition = 0;
        LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPathOf(node->instanceId).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition);
        if (st != ERROR_SUCCESS) return failWith(DWORD(st));
        // An existing key belongs to a node registered elsewhere since the id was chosen. It is
        // closed without being changed, so that node keeps its values.
        if (disposition != REG_CREATED_NEW_KEY) {
            RegCloseKey(key);
            return failWith(ERROR_DEVINST_ALREADY_EXISTS);
        }
        st = writeValue(key, u"ClassGUID", REG_SZ, stringValue(platform::guidToU16String(node->classGuid)));
        // Each write depends on the one before, so the first error is the one that is reported.
        // Hardware ids and description are optional and are left out when the node has none.
        if (st == ERROR_SUCCESS) st = writeValue(key, u"Class", REG_SZ, stringValue(node->className));
        if (st == ERROR_SUCCESS && node->hardwareIds) st = writeValue(key, u"HardwareID", REG_MULTI_SZ, *node->hardwareIds);
        if (st == ERROR_SUCCESS && node->description) st = writeValue(key, u"DeviceDesc", REG_SZ, *node->description);
        RegCloseKey(key);
        if (st != ERROR_SUCCESS) {
            // Takes back the half-written key; otherwise rootNodes would list an incomplete node
            // and its id would stay occupied. The member keeps its created flag, so the
            // registration can be tried again.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPathOf(node->instanceId).c_str());
            return failWith(DWORD(st));
        }
        set->update(node->devInst, [&](Node& n) {
            n.created = false;
            n.installFlags |= restart;
        });
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (function == DIF_REMOVE) {
        // Parameters are optional. If any are stored, they must be complete, be meant for
        // DIF_REMOVE and ask for global removal.
        if (!node->classInstallParams.empty()) {
            SP_REMOVEDEVICE_PARAMS params{};
            if (node->classInstallParams.size() < sizeof params) return failWith(ERROR_INVALID_PARAMETER);
            std::memcpy(&params, node->classInstallParams.data(), sizeof params);
            if (params.ClassInstallHeader.InstallFunction != DIF_REMOVE || params.Scope != DI_REMOVEDEVICE_GLOBAL)
                return failWith(ERROR_INVALID_PARAMETER);
        }
        if (node->created) return failWith(ERROR_NO_SUCH_DEVINST);
        if (node->root) {
            LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPathOf(node->instanceId).c_str());
            // A key that is already gone counts as removed, so removing the node again through
            // another set succeeds.
            if (st != ERROR_SUCCESS && st != LSTATUS(ERROR_FILE_NOT_FOUND)) return failWith(DWORD(st));
        } else {
            Switches& s = switches();
            std::lock_guard lock(s.mutex);
            s.removed.insert(node->instanceId);
        }
        // The member stays in this set after removal, so the caller can still read the restart
        // flags from it; sets made later no longer list the node.
        set->update(node->devInst, [&](Node& n) { n.installFlags |= restart; });
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Other functions have no handling here; this error tells the caller that the default action
    // is left to do.
    return failWith(ERROR_DI_DO_DEFAULT);
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA data, PSP_DEVINSTALL_PARAMS_W params) {
    auto set = platform::lookupHandleAs<DeviceSet>(setHandle);
    std::optional<Node> node = memberOf(set, data);
    if (!node) return FALSE;
    if (failing(SetupCall::GetDeviceInstallParams)) return FALSE;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return failWith(ERROR_INVALID_USER_BUFFER);
    *params = SP_DEVINSTALL_PARAMS_W{};
    params->cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
    // The rest of the structure was reset above, so these flags are the one thing reported besides
    // the size.
    params->Flags = node->installFlags;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                        PBOOL rebootRequired) {
    if (!hardwareId || !*hardwareId || !fullInfPath) return failWith(ERROR_INVALID_PARAMETER);
    if (installFlags & ~(INSTALLFLAG_FORCE | INSTALLFLAG_READONLY | INSTALLFLAG_NONINTERACTIVE))
        return failWith(ERROR_INVALID_FLAGS);
    if (failing(SetupCall::UpdateDriver)) return FALSE;
    auto inf = InfFile::read(fullInfPath);
    if (!inf) return FALSE;
    std::vector<Node> matches;
    try {
        // Works on a fresh listing, not on a caller's set, so a root node must have been
        // registered before it can be matched.
        for (auto& node : presentNodes()) {
            if (!node.hardwareIds) continue;
            const std::vector<BYTE>& ids = *node.hardwareIds;
            for (const auto& entry : platform::multiStringEntries(ids.data(), ids.size()))
                if (platform::compareNoCase(entry, hardwareId) == 0) {
                    matches.push_back(node);
                    // One matching id is enough; going on could add the same node twice.
                    break;
                }
        }
    } catch (const std::bad_alloc&) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    // A missing device is reported before a missing model, so a caller can tell the two apart:
    // ERROR_NO_SUCH_DEVINST here, ERROR_NO_MORE_ITEMS when the INF has no line for the id.
    if (matches.empty()) return failWith(ERROR_NO_SUCH_DEVINST);
    auto description = inf->modelDescription(hardwareId);
    if (!description) return failWith(ERROR_NO_MORE_ITEMS);
    for (const auto& node : matches) {
        if (!node.root) continue;  // an attached device's driver is its own; nothing to record
        HKEY key = nullptr;
        LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPathOf(node.instanceId).c_str(), 0, KEY_SET_VALUE, &key);
        if (st == ERROR_SUCCESS) {
            // The new description shows in sets made from now on, because rootNodes reads it from
            // the key; open sets keep their old copy.
            st = writeValue(key, u"DeviceDesc", REG_SZ, stringValue(*description));
            if (st == ERROR_SUCCESS) st = writeValue(key, u"InfPath", REG_SZ, stringValue(fullInfPath));
            RegCloseKey(key);
        }
        // Stops at the first node that cannot be written; nodes handled before it keep their new
        // values.
        if (st != ERROR_SUCCESS) return failWith(DWORD(st));
    }
    DWORD restart = 0;
    {
        Switches& s = switches();
        std::lock_guard lock(s.mutex);
        restart = s.restartFlags;
    }
    // The output is optional and is set on success alone. Either restart flag is enough to report
    // TRUE.
    if (rebootRequired) *rebootRequired = restart ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
