#pragma once
// The switches of the device-node stand-in. Not part of the real platform's interface: tests and
// tools that stage a host use them.
//
// Each simulated camera presents four nodes in this order: the composite USB node and its
// interfaces 0 (left/right), 2 (depth) and 4 (colour). Their hardware ids read
// "USB\VID_2F5E&PID_0A80&REV_0001[&MI_nn]" then "USB\VID_2F5E&PID_0A80[&MI_nn]"; every one reports
// the camera's _PLD buffer. Switches are kept by device instance id and apply to every set made
// after they are set, also to a node that appears later. Any thread may call them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/setupapi.h"

namespace platform::setupapi {

enum class CameraNode { Composite, Interface0, Interface2, Interface4 };
enum class NodeProperty { HardwareId, FriendlyName, Location, Description };

// ---- The devices behind the nodes ------------------------------------------------------------------
// One camera on the bus: its serial and the friendly names of its interfaces 0, 2 and 4.
struct CameraDevice {
    uint32_t serial = 0;
    std::array<std::u16string, 3> interfaceNames;
};

// Whoever knows the cameras on this host's bus and the device interfaces that can be opened.
class DeviceNodeProvider {
public:
    virtual ~DeviceNodeProvider() = default;
    // The cameras present now, in enumeration order.
    virtual std::vector<CameraDevice> cameras() = 0;
    // The _PLD buffer of the interface with that path (ASCII case ignored); none for an unknown path.
    virtual std::optional<std::vector<uint8_t>> interfaceLocation(const std::u16string& path) = 0;
};

// The provider the device sets list; with none the host has no cameras and no interface opens.
// Returns the previous one.
std::shared_ptr<DeviceNodeProvider> setDeviceNodeProvider(std::shared_ptr<DeviceNodeProvider> provider);

// The device instance id of one node of the camera with that serial.
std::u16string CameraNodeId(uint32_t serial, CameraNode node);
// The instance ids of the unrelated nodes, in enumeration order; the second has no hardware id.
std::vector<std::u16string> SystemNodeIds();

// A problem number for the node (CM_PROB_DISABLED disables it); 0 clears it.
void SetNodeProblem(const std::u16string& instanceId, ULONG problem);
// CM_Get_DevNode_Status of the node answers `result`; CR_SUCCESS clears it.
void FailNodeStatus(const std::u16string& instanceId, CONFIGRET result);
// SetupDiEnumDeviceInfo at that member index fails with `error` (any code, ERROR_NO_MORE_ITEMS
// included); ERROR_SUCCESS clears it.
void FailEnumerationAt(DWORD index, DWORD error);
// The node lacks the property.
void DropProperty(const std::u16string& instanceId, NodeProperty property);
// The property is reported as its first `bytes` bytes (size included), terminators or not.
void CutProperty(const std::u16string& instanceId, NodeProperty property, DWORD bytes);
// The _PLD buffer every node of the camera with that serial reports; the default is
// DefaultLocation().
void SetLocation(uint32_t serial, std::vector<uint8_t> pld);
// A 20-byte revision 2 _PLD of a built-in camera: user-visible, in the lid, front panel (4), upper
// centre, rotation field 0, vertical offset 72, horizontal offset 1380.
std::vector<uint8_t> DefaultLocation();
// A node of this process only, listed after the built-in ones: present or known but absent.
struct StagedNode {
    std::u16string instanceId;
    GUID classGuid{};
    std::optional<std::vector<std::u16string>> hardwareIds;
    std::optional<std::u16string> description;
    bool present = true;
};
void AddNode(StagedNode node);

// The installing calls, each of which a test can make fail.
enum class SetupCall {
    GetClassDevs,
    GetINFClass,
    CreateDeviceInfoList,
    CreateDeviceInfo,
    SetDeviceRegistryProperty,
    SetClassInstallParams,
    CallClassInstaller,
    GetDeviceInstallParams,
    UpdateDriver,
};
// Every later call of that kind fails with `error`; ERROR_SUCCESS clears it.
void FailCall(SetupCall call, DWORD error);
// The DI_NEEDRESTART / DI_NEEDREBOOT flags a class-installer call leaves in the member's install
// parameters; non-zero also makes a driver update report that a restart is needed.
void SetRestartFlags(DWORD flags);

// Clears every switch, location, staged node and removal.
void ResetSimulation();

}  // namespace platform::setupapi
