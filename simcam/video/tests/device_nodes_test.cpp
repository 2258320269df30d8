/*
 * Checks the simulated device tree through SetupAPI and configuration manager calls: what a device
 * set lists, which properties its nodes answer and which error a bad call sets. A set lists two
 * system nodes, then four nodes per attached camera (the composite, then interfaces 0, 2 and 4),
 * then the root hub. Node n of camera c therefore sits at index 2 + 4c + n, and the tests index by
 * that rule. Cameras come from attach() or from the description file, which is applied when a set
 * is created.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/setupapi.h"
#include "platform/setupapi_sim.h"
#include "simcam/CameraRegistry.h"
#include "simcam/HostCamera.h"

namespace {

using platform::setupapi::CameraNode;
using platform::setupapi::CameraNodeId;
using platform::setupapi::NodeProperty;

constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE;

// A multi-sz value: each string terminated, then the list's terminator.
std::u16string multi(std::initializer_list<std::u16string> texts) {
    // For u"A" and u"B" the result is A, 0, B, 0, 0: five characters. The string keeps embedded
    // nulls and compares by full length, so the terminators count in the comparisons.
    std::u16string all;
    for (const auto& t : texts) all += t + u'\0';
    return all + u'\0';
}

struct Member {
    SP_DEVINFO_DATA data;
    std::u16string hardwareIds;  // raw multi-sz, empty when the node has none
};

// Cameras come only from what each test attaches: the description file lists none.
class DeviceNodes : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("setupapi_test_" + std::to_string(::getpid()));
        writeDescription("none\n");
        ::setenv("HX_SIMCAM_CONFIG", path_.c_str(), 1);
        // Root nodes live in the registry store: a fresh one holds none.
        ::setenv("HX_REGISTRY_PATH", (path_.string() + ".registry").c_str(), 1);
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
    }
    void TearDown() override {
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
        ::unsetenv("HX_SIMCAM_CONFIG");
        std::filesystem::remove(path_);
        std::filesystem::remove(path_.string() + ".registry");
        std::filesystem::remove(path_.string() + ".registry.lock");
    }
    void writeDescription(const std::string& text) {
        // The stream has to be closed before the time stamp is set, since a later flush would
        // replace the stamp; this temporary closes at the end of the statement.
        std::ofstream(path_, std::ios::trunc) << text;
        // The host notices a change by size or time stamp; make the time stamp differ for sure.
        static int bump = 0;
        std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now() +
                                                    std::chrono::seconds(++bump));
    }
    static void attach(uint32_t serial) {
        simcam::CameraConfig config;
        config.serial = serial;
        ASSERT_TRUE(simcam::CameraRegistry::instance().attach(simcam::Camera::create(config)));
    }
    // Walks the set by index until enumeration fails and expects that failure to be the normal end
    // of the list, so an injected error at some index fails the calling test.
    static std::vector<Member> members(HDEVINFO set) {
        std::vector<Member> out;
        for (DWORD i = 0;; ++i) {
            Member m{};
            m.data.cbSize = sizeof m.data;
            if (!SetupDiEnumDeviceInfo(set, i, &m.data)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                return out;
            }
            DWORD size = 0;
            // Probes with no buffer. A node without the property fails with another error and
            // keeps hardwareIds empty; otherwise size comes back in bytes, hence the halving for
            // 16-bit characters.
            if (!SetupDiGetDeviceRegistryPropertyW(set, &m.data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size) &&
                GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
                m.hardwareIds.resize(size / 2);
                DWORD type = 0;
                EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &m.data, SPDRP_HARDWAREID, &type,
                                                              reinterpret_cast<PBYTE>(m.hardwareIds.data()), size,
                                                              nullptr));
                EXPECT_EQ(type, REG_MULTI_SZ);
            }
            out.push_back(m);
        }
    }
    static std::vector<BYTE> location(HDEVINFO set, SP_DEVINFO_DATA& data) {
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        // A probe that succeeds without a buffer means a zero-length value, and an error other
        // than a short buffer means nothing to read; both give an empty vector. In the second case
        // the last error is left for the caller to examine.
        if (SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, nullptr, 0, &size, 0) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return {};
        std::vector<BYTE> out(size);
        EXPECT_TRUE(SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, out.data(),
                                              size, &size, 0));
        EXPECT_EQ(type, DEVPROP_TYPE_BINARY);
        return out;
    }
    std::filesystem::path path_;
};

TEST_F(DeviceNodes, EachCameraPresentsItsCompositeAndInterfaceNodesBetweenTheSystemNodes) {
    attach(1000001);
    attach(7);
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    auto all = members(set);
    ASSERT_EQ(all.size(), 3u + 2 * 4);
    EXPECT_EQ(all[0].hardwareIds, multi({u"ACPI\\PNP0A08", u"*PNP0A08"}));
    EXPECT_TRUE(all[1].hardwareIds.empty());  // the node without hardware id
    const std::u16string expected[] = {
        multi({u"USB\\VID_2F5E&PID_0A80&REV_0001", u"USB\\VID_2F5E&PID_0A80"}),
        multi({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_00", u"USB\\VID_2F5E&PID_0A80&MI_00"}),
        multi({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_02", u"USB\\VID_2F5E&PID_0A80&MI_02"}),
        multi({u"USB\\VID_2F5E&PID_0A80&REV_0001&MI_04", u"USB\\VID_2F5E&PID_0A80&MI_04"})};
    // Camera 0 fills indices 2 to 5 and camera 1 fills 6 to 9, which leaves 10 for the hub. The
    // ids carry no serial, so both cameras match the same list.
    for (int camera = 0; camera < 2; ++camera)
        for (int node = 0; node < 4; ++node) EXPECT_EQ(all[2 + camera * 4 + node].hardwareIds, expected[node]);
    EXPECT_EQ(all[10].hardwareIds, multi({u"USB\\ROOT_HUB30"}));

    // Friendly name of the depth interface, with its terminator counted in the size.
    DWORD size = 0, type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &all[4].data, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::u16string name(size / 2, u'?');
    // A buffer one character short is refused, and size must still hold the full requirement
    // afterwards, since the next call passes it as the buffer length.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &all[4].data, SPDRP_FRIENDLYNAME, &type,
                                                   reinterpret_cast<PBYTE>(name.data()), size - 2, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &all[4].data, SPDRP_FRIENDLYNAME, &type,
                                                  reinterpret_cast<PBYTE>(name.data()), size, &size));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(name, std::u16string(u"Quorin(R) Tavrix(TM) 3D Camera (M710) Depth") + u'\0');

    // Every camera node carries the default location; the system nodes none.
    EXPECT_EQ(location(set, all[2].data), platform::setupapi::DefaultLocation());
    EXPECT_EQ(location(set, all[3].data), platform::setupapi::DefaultLocation());
    EXPECT_TRUE(location(set, all[0].data).empty());
    // This error was left by the probe inside location(), so no other API call may come between.
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceNodes, TheDescriptionFileAttachesAndDetachesTheCamerasNewSetsSee) {
    writeDescription("camera serial=11\ncamera serial=12\n");
    // Creating a set applies the file as it is at that moment, so this set sees both cameras and
    // the next, created after the rewrite, sees only serial 12.
    HDEVINFO two = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    writeDescription("camera serial=12\n");
    HDEVINFO one = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    // Both sets are read after serial 11 has left, so the 3 + 8 = 11 members of the first show
    // that it did not shrink.
    auto before = members(two), after = members(one);
    EXPECT_EQ(before.size(), 3u + 8);
    EXPECT_EQ(after.size(), 3u + 4);
    // The older set keeps its snapshot; the node of the camera that left answers that it is gone.
    ULONG status = 0, problem = 0;
    // Index 2 is the composite of serial 11 and index 6 that of serial 12. In the newer set serial
    // 12 moves up to index 2 but keeps its node number.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, before[2].data.DevInst, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, before[6].data.DevInst, 0), CR_SUCCESS);
    EXPECT_EQ(before[6].data.DevInst, after[2].data.DevInst);  // one number per node
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(two));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(one));
}

TEST_F(DeviceNodes, SwitchesChangeStatusEnumerationAndProperties) {
    attach(5);
    // With this one camera, index 2 is the composite, 3 is interface 0, 4 is interface 2 and 5 is
    // interface 4; the checks below find each switched node by these positions.
    platform::setupapi::SetNodeProblem(CameraNodeId(5, CameraNode::Interface2), CM_PROB_DISABLED);
    platform::setupapi::FailNodeStatus(CameraNodeId(5, CameraNode::Interface4), CR_FAILURE);
    platform::setupapi::DropProperty(CameraNodeId(5, CameraNode::Interface0), NodeProperty::Location);
    platform::setupapi::CutProperty(CameraNodeId(5, CameraNode::Composite), NodeProperty::HardwareId, 7);
    platform::setupapi::CutProperty(CameraNodeId(5, CameraNode::Interface4), NodeProperty::Location, 12);
    platform::setupapi::FailEnumerationAt(2, ERROR_GEN_FAILURE);
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &data));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // ERROR_SUCCESS lifts the injected failure; otherwise members() would stop at index 2 and see
    // the wrong final error.
    platform::setupapi::FailEnumerationAt(2, ERROR_SUCCESS);
    auto all = members(set);
    ASSERT_EQ(all.size(), 3u + 4);
    EXPECT_EQ(all[2].hardwareIds.size(), 3u);  // 7 bytes: three whole characters reach the reader
    EXPECT_TRUE(location(set, all[3].data).empty());
    EXPECT_EQ(location(set, all[5].data).size(), 12u);
    // A value cut to nothing reads as empty, even into no buffer.
    platform::setupapi::CutProperty(CameraNodeId(5, CameraNode::Interface2), NodeProperty::FriendlyName, 0);
    HDEVINFO cut = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    SP_DEVINFO_DATA depth{};
    depth.cbSize = sizeof depth;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(cut, 4, &depth));
    DWORD nameSize = 99;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(cut, &depth, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &nameSize));
    EXPECT_EQ(nameSize, 0u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(cut));

    struct Case {
        int member;
        CONFIGRET result;
        ULONG status, problem;
    } cases[] = {{3, CR_SUCCESS, DN_DRIVER_LOADED | DN_STARTED, 0},
                 {4, CR_SUCCESS, DN_HAS_PROBLEM, CM_PROB_DISABLED},
                 {5, CR_FAILURE, 0, 0}};
    // A disabled node still answers CR_SUCCESS and reports its problem through the outputs. Only
    // interface 4, whose query itself is made to fail, returns an error, and its outputs read
    // zero.
    for (const auto& c : cases) {
        ULONG status = 0, problem = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, all[c.member].data.DevInst, 0), c.result) << c.member;
        EXPECT_EQ(status, c.status) << c.member;
        EXPECT_EQ(problem, c.problem) << c.member;
    }
    // Clearing a switch takes effect at once for the status; the enabled node reads started.
    platform::setupapi::SetNodeProblem(CameraNodeId(5, CameraNode::Interface2), 0);
    // problem starts nonzero, so reading 0 proves that the call wrote it. The node number comes
    // from the set taken earlier, yet the answer reflects the switch as it is now.
    ULONG status = 0, problem = 7;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, all[4].data.DevInst, 0), CR_SUCCESS);
    EXPECT_EQ(problem, 0u);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceNodes, LocationSetForOneCameraOnly) {
    attach(1);
    attach(2);
    std::vector<uint8_t> pld(24, 0x5A);
    // The location is keyed by serial. Index 3 is interface 0 of camera 1 and index 7 (2 + 4 + 1)
    // is interface 0 of camera 2, so the two checks compare the same kind of node.
    platform::setupapi::SetLocation(2, pld);
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    auto all = members(set);
    ASSERT_EQ(all.size(), 3u + 8);
    EXPECT_EQ(location(set, all[3].data), platform::setupapi::DefaultLocation());
    EXPECT_EQ(location(set, all[7].data), std::vector<BYTE>(pld.begin(), pld.end()));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceNodes, BadArgumentsAreRefused) {
    attach(3);
    // Each row breaks one rule about flags while guid and enumerator stay null: DIGCF_ALLCLASSES
    // missing without a class, an interface query, and the extra bit 0x100.
    struct FlagCase {
        const GUID* guid;
        PCWSTR enumerator;
        DWORD flags;
        DWORD error;
    } flagCases[] = {{nullptr, nullptr, DIGCF_PRESENT, ERROR_INVALID_PARAMETER},  // no class
                     {nullptr, nullptr, kFlags | DIGCF_DEVICEINTERFACE, ERROR_INVALID_FLAGS},
                     {nullptr, nullptr, kFlags | 0x100, ERROR_INVALID_FLAGS}};
    for (const auto& c : flagCases) {
        EXPECT_EQ(SetupDiGetClassDevsW(c.guid, c.enumerator, nullptr, c.flags), INVALID_HANDLE_VALUE) << c.flags;
        EXPECT_EQ(GetLastError(), c.error) << c.flags;
    }
    EXPECT_EQ(SetupDiGetClassDevsExW(nullptr, nullptr, nullptr, kFlags, nullptr, u"\\\\OTHER", nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MACHINENAME);

    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 2, &data));

    DWORD size = 0;
    BYTE buffer[8];
    // A property the node lacks gives ERROR_INVALID_DATA here, whereas the device property call
    // below answers ERROR_NOT_FOUND.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_COMPATIBLEIDS, nullptr, buffer, 8, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // A null buffer with length 0 is a size probe; with length 8 it is a bad argument.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 8, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DEVPROPTYPE type = 0;
    DEVPROPKEY other = DEVPKEY_Device_PhysicalDeviceLocation;
    other.pid = 10;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &data, &other, &type, nullptr, 0, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, nullptr, 0,
                                           &size, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    SP_DEVINFO_DATA stranger = data;
    // The structure size stays valid and only the node number is foreign to the set, so that
    // number alone causes the refusal.
    stranger.DevInst = 0xFFFFFF;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &stranger, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    ULONG status = 0, problem = 0;
    // A number that names no node gives CR_INVALID_DEVNODE, unlike the CR_NO_SUCH_DEVNODE of a
    // node whose camera has left.
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0xFFFFFF, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, data.DevInst, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 1), CR_INVALID_FLAG);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Device interfaces are opened by path (ignoring ASCII case) and report the host camera's panel.
TEST(SetupApiInterfaces, OpenByPathAndReadTheLocation) {
    simcam::HostCameraConfig config;
    config.link = "\\\\?\\usb#vid_0bda#QRN3412#a";
    config.panel = 5;
    simcam::HostCameras::attach(config);
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The path differs from the attached link in the case of its prefix, ids and suffix, so an
    // exact comparison would miss it.
    ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\USB#VID_0BDA#qrn3412#A", 0, &data));
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfacePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type, nullptr,
                                                    0, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(size, 20u);
    std::vector<BYTE> pld(size);
    ASSERT_TRUE(SetupDiGetDeviceInterfacePropertyW(set, &data, &DEVPKEY_Device_PhysicalDeviceLocation, &type,
                                                   pld.data(), size, &size, 0));
    EXPECT_EQ(type, DEVPROP_TYPE_BINARY);
    // The panel takes three bits starting at bit 3 of byte 8: a panel of 5 contributes 0x28, and
    // (0x28 >> 3) & 7 gives 5 back.
    EXPECT_EQ((pld[8] >> 3) & 7, 5);
    DEVPROPKEY other = DEVPKEY_Device_PhysicalDeviceLocation;
    other.pid = 10;
    EXPECT_FALSE(SetupDiGetDeviceInterfacePropertyW(set, &data, &other, &type, nullptr, 0, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\usb#unknown", 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
    // cbSize stays 0 while the path is one that opened above, so the size alone causes the
    // refusal, with a different error than SP_DEVINFO_DATA gets.
    SP_DEVICE_INTERFACE_DATA badSize{};
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"\\\\?\\usb#vid_0bda#QRN3412#a", 0, &badSize));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SP_DEVICE_INTERFACE_DATA stranger = data;
    // Reserved ties the structure to an interface opened in this set, so a value the set did not
    // hand out is refused.
    stranger.Reserved = 99;
    EXPECT_FALSE(SetupDiGetDeviceInterfacePropertyW(set, &stranger, &DEVPKEY_Device_PhysicalDeviceLocation, &type,
                                                    nullptr, 0, &size, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // This path names no attached camera either, yet the handle error is the one reported, so the
    // handle is checked before the path.
    EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, u"x", 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // No fixture runs here, so the test itself detaches the host camera it attached at the start.
    simcam::HostCameras::detachAll();
}

}  // namespace
