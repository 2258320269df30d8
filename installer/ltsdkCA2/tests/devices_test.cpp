// The presence property and the virtual device actions over the device-node stand-in.

#include <string>
#include <vector>

#include "ActionFixture.h"
#include "platform/setupapi.h"

namespace {

using namespace platform::setupapi;

// The binary form of the ClassGuid in kInf and of the ClassGUID text the add test expects in the
// registry. The three have to agree, or nodes made by the tests and nodes made by the action would
// fall into different classes.
constexpr GUID kImageClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
// Has to equal the VD string in kInf. The add test plants this text on nodes to raise the count of
// existing devices, and the update test expects it on the node once the driver is installed.
const std::u16string kCameraDescription = u"Quorin(R) Tavrix(TM) 3D Camera Virtual Driver";
const std::u16string kBusDescription = u"Quorin(R) Tavrix(TM) 3D Camera Virtual Bus Driver";

// The Version section supplies the class that the add action asks SetupDiGetINFClass for. The
// model lines tie each hardware id to a name from Strings, so a driver install on ROOT\TAVRIXVD
// gives the node the VD text as its description.
const char kInf[] =
    "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=Image\nClassGuid={6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\n"
    "[Manufacturer]\n%Q%=Models,NTamd64\n[Models.NTamd64]\n%VD%=VD,ROOT\\TAVRIXVD\n%VBD%=VBD,ROOT\\TAVRIXVBD\n"
    "[Strings]\nQ=\"Quorin\"\nVD=\"Quorin(R) Tavrix(TM) 3D Camera Virtual Driver\"\n"
    "VBD=\"Quorin(R) Tavrix(TM) 3D Camera Virtual Bus Driver\"\n";

// Copied out of the device set, so it stays usable after roots() has destroyed the set. A property
// that cannot be read leaves its field empty.
struct Node {
    std::u16string ids;  // multi-string text, empty: none
    std::u16string description;
};

// Nodes get in by two ways that differ in lifetime. addRoot registers a node through the setup
// calls, and such a node outlives ResetSimulation, as do nodes the actions create. describedNodes
// plants nodes with AddNode, which can also be absent. roots() reads the outcome back through the
// same setup interface the actions use.
class DeviceActions : public ActionTest {
protected:
    // The root nodes now listed, in order.
    static std::vector<Node> roots() {
        std::vector<Node> out;
        // DIGCF_ALLCLASSES allows the null class, and DIGCF_PRESENT leaves out absent nodes, so a
        // test that plants an absent node must not expect it in the result.
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        SP_DEVINFO_DATA data{};
        // The setup calls check this size to recognise the structure, so it has to be set before
        // the first enumeration.
        data.cbSize = sizeof data;
        // A false return ends the loop whatever its cause, so an enumeration error would look like
        // a shorter list here.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            // The fixed 512 bytes set a limit: a longer id list makes the read fail and leaves
            // Node::ids empty, which the last delete test relies on. The zero fill is fresh for
            // each node.
            BYTE ids[512] = {}, desc[512] = {};
            DWORD size = 0;
            Node node;
            // The size comes back in bytes, so half of it is the number of UTF-16 units. The
            // terminators are kept, which is why tests compare with multi() and not with the bare
            // id.
            if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, ids, sizeof ids, &size))
                node.ids.assign(reinterpret_cast<const char16_t*>(ids), size / 2);
            // Unlike the ids this is a single string, so the copy stops at the first terminator.
            if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, nullptr, desc, sizeof desc, &size))
                node.description = reinterpret_cast<const char16_t*>(desc);
            out.push_back(node);
        }
        SetupDiDestroyDeviceInfoList(set);
        // Test indexes count from the node after this one, so roots()[0] is the first node a test
        // or an action made.
        out.erase(out.begin());  // the built-in legacy node
        return out;
    }
    // A registered root node with these ids (a multi-string text, terminators included).
    static void addRoot(const std::u16string& ids) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        // With DICD_GENERATE_ID the name is only the middle part of the instance id and a number
        // is generated: the first node becomes ROOT\IMAGE\0000, the next ROOT\IMAGE\0001.
        ASSERT_TRUE(SetupDiCreateDeviceInfoW(set, u"Image", &kImageClass, nullptr, nullptr, DICD_GENERATE_ID, &data));
        // An empty text leaves the property unset, which is not the same as storing an empty list.
        // The delete test uses this for a node without hardware ids.
        if (!ids.empty()) {
            // The length is in bytes and covers the embedded terminators, so a list of several
            // entries is stored whole.
            ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID,
                                                          reinterpret_cast<const BYTE*>(ids.data()), DWORD(ids.size() * 2)));
        }
        // Until this call the node belongs only to the set and would vanish with it. Registering
        // makes it last, so it has to come before the set is destroyed.
        ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data));
        SetupDiDestroyDeviceInfoList(set);
    }
    // Ends each entry with a terminator and the list with one more: the 13 characters of
    // ROOT\TAVRIXVD become 15 units.
    static std::u16string multi(std::initializer_list<std::u16string> entries) {
        std::u16string out;
        for (const auto& e : entries) out += e + u'\0';
        return out + u'\0';
    }
    // Plants nodes with a description but no hardware ids, so only a match by description can find
    // them. Their numbers run 900, 901 and so on, clear of the generated 0000.
    static void describedNodes(int count, const std::u16string& description, bool present) {
        for (int i = 0; i < count; ++i)
            AddNode({u"ROOT\\IMAGE\\90" + platform::toUtf16(std::to_string(i)), kImageClass, std::nullopt, description,
                     present});
    }
};

TEST_F(DeviceActions, PresencePropertyFollowsKnownUsbHardwareIdsInTheProfile) {
    // The expected values fix the matching rule. Text after the product id, such as a revision or
    // interface number, does not hinder a match; any entry of the list may match; an absent device
    // counts. Ids in all upper or all lower case are known, mixed case is not, and the enumerator
    // has to be USB.
    struct Case {
        const char* name;
        std::u16string instance;
        std::vector<std::u16string> ids;
        bool present;
        const char16_t* expected;
    } cases[] = {
        {"none", u"", {}, true, u"0"},
        {"known id with a revision, absent", u"USB\\VID_2F6A&PID_4096\\1", {u"USB\\VID_2F6A&PID_4096&REV_0100"}, false, u"1"},
        {"lower case second id", u"USB\\X\\2", {u"usb\\other", u"usb\\vid_2f6b&pid_0145&mi_00"}, true, u"1"},
        {"mixed case is not known", u"USB\\X\\3", {u"USB\\Vid_2f6a&Pid_4096"}, true, u"0"},
        {"another enumerator", u"HID\\VID_2F6A&PID_4096\\4", {u"HID\\VID_2F6A&PID_4096"}, true, u"0"},
    };
    for (const auto& c : cases) {
        // Without the reset, a matching device from one case would still be there for the next and
        // turn its expected 0 into 1.
        ResetSimulation();
        if (!c.instance.empty()) AddNode({c.instance, kImageClass, c.ids, std::nullopt, c.present});
        Run r = run(_50A0E8B7_115D_44DA_A9BE_329990124DFB);
        EXPECT_EQ(r.result, 0u) << c.name;
        // Checked with verbose logging on, which is the default of run(), so the action logs
        // nothing at either level.
        EXPECT_TRUE(r.lines.empty()) << c.name;
    }
    // The property lands on the session the action was given.
    for (const auto& c : cases) {
        ResetSimulation();
        if (!c.instance.empty()) AddNode({c.instance, kImageClass, c.ids, std::nullopt, c.present});
        // The session is opened here and not by run(), because the property has to be read back
        // before the session is closed.
        MSIHANDLE session = platform::msi::OpenSession({});
        _50A0E8B7_115D_44DA_A9BE_329990124DFB(session);
        EXPECT_EQ(platform::msi::SessionProperty(session, u"_50A0E8B7_115D_44DA_A9BE_329990124DFB"), c.expected) << c.name;
        platform::msi::CloseSession(session);
    }
    // A hardware-id list cut to an odd size, without terminators, is read only as far as it goes.
    ResetSimulation();
    AddNode({u"USB\\VID_2F6A&PID_4096\\5", kImageClass, std::vector<std::u16string>{u"USB\\VID_2F6A&PID_4096"}, std::nullopt, true});
    // The id has 21 characters, or 42 bytes, so 43 bytes leave the whole id and half of its
    // terminator. Reading whole units gives 43 / 2 = 21, and the id still matches.
    CutProperty(u"USB\\VID_2F6A&PID_4096\\5", NodeProperty::HardwareId, 43);
    MSIHANDLE session = platform::msi::OpenSession({});
    _50A0E8B7_115D_44DA_A9BE_329990124DFB(session);
    EXPECT_EQ(platform::msi::SessionProperty(session, u"_50A0E8B7_115D_44DA_A9BE_329990124DFB"), u"1");
    platform::msi::CloseSession(session);
}

TEST_F(DeviceActions, AddCreatesOneRootNodeUnlessTheDescriptionIsTaken) {
    std::u16string inf = file("vd.inf", kInf);
    // Counted among present and absent nodes alike.
    struct Case {
        // The count decides the outcome: none creates a node, one skips with success, more than
        // one fails. The node created in the first case has no description yet, so it does not add
        // to the count in the later cases.
        int existing;
        bool present;
        UINT result;
    } cases[] = {{0, true, 0}, {1, false, 0}, {2, true, ERROR_INSTALL_FAILURE}};
    for (const auto& c : cases) {
        ResetSimulation();
        // Only present nodes show up in roots(), so the expected sizes are 1 + 0 = 1, 1 + 1 * 0 =
        // 1 and 1 + 2 * 1 = 3.
        describedNodes(c.existing, kCameraDescription, c.present);
        Run r = run(AddDeviceCA, inf);
        EXPECT_EQ(r.result, c.result) << c.existing;
        // The node the first case created stays in the registry store for the later ones.
        EXPECT_EQ(roots().size(), 1 + c.existing * c.present) << c.existing;
        if (c.existing == 1) {
            // The same text is logged twice, the second time as an error line with code 0, and the
            // action still returns success. Comparing the whole log shows that no creation step
            // followed.
            const std::string skip =
                "Quorin(R) Tavrix(TM) 3D Camera Virtual Driver count = 1. AddDevice step will be skipped.";
            EXPECT_EQ(r.lines, (std::vector<std::string>{"AddDeviceCA:  Starting Custom Action AddDeviceCA...",
                                                         "AddDeviceCA:   Call GetDriverNum function",
                                                         "AddDeviceCA:  " + skip, "AddDeviceCA:  Error 0x0: " + skip}));
        }
        // 0x643 is ERROR_INSTALL_FAILURE, 1603 in decimal.
        if (c.existing == 2) {
            EXPECT_TRUE(has(r, "AddDeviceCA:  Error 0x643: Quorin(R) Tavrix(TM) 3D Camera Virtual Driver count > 1. "
                               "Installation can`t be proceeded."));
        }
    }
    // The created node: the id as a one-entry multi-string, the INF's class, a generated id.
    auto nodes = roots();
    // Has to be an assertion that stops the test, because the next line indexes the list.
    ASSERT_EQ(nodes.size(), 3u);  // ours from the first case, then the two described nodes of the last
    EXPECT_EQ(nodes[0].ids, multi({u"ROOT\\TAVRIXVD"}));
    // IMAGE comes from the class name the action read out of the INF, and 0000 is the first
    // generated number.
    EXPECT_EQ(value(u"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\IMAGE\\0000", u"Class"), u"Image");
    EXPECT_EQ(value(u"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\IMAGE\\0000", u"ClassGUID"),
              u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
}

TEST_F(DeviceActions, AddLogsEveryStepAndTheRebootFlags) {
    std::u16string inf = file("vd.inf", kInf);
    Run r = run(AddDeviceM540CA, inf);
    ASSERT_EQ(r.result, 0u);
    const std::vector<std::string> expected{
        "AddDeviceM540CA:  Starting Custom Action AddDeviceCA...",
        "AddDeviceM540CA:   Call GetDriverNum function",
        "AddDeviceM540CA:  WcaGetProperty success...",
        "AddDeviceM540CA:  SetupDiGetINFClass success...",
        "AddDeviceM540CA:  SetupDiCreateDeviceInfoList success...",
        "AddDeviceM540CA:  SetupDiCreateDeviceInfo success...",
        "AddDeviceM540CA:  SetupDiSetDeviceRegistryProperty HWID success...",
        "AddDeviceM540CA:  SetupDiCallClassInstaller HWID success...",
        "AddDeviceM540CA:  SetupDiGetDeviceInstallParams Reboot Required Check success...",
        "AddDeviceM540CA:  Checking if reboot required...",
        "AddDeviceM540CA:  Reboot is not required. Continuing installation...",
    };
    // Compares the full sequence, so a step that is added, dropped or moved fails here. The prefix
    // follows the action that was run, while the starting text names AddDeviceCA for both devices.
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(roots()[0].ids, multi({u"ROOT\\TAVRIXVBD"}));
    EXPECT_FALSE(rebootMarker());

    // Without verbose logging only the standard lines remain.
    r = run(AddDeviceM540CA, inf, false);
    // This run creates a second node: the first one has no description until a driver is
    // installed, so it is not counted and nothing is skipped.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"AddDeviceM540CA:  Checking if reboot required...",
                                                 "AddDeviceM540CA:  Reboot is not required. Continuing installation..."}));

    // Either flag alone has to be enough to ask for the reboot.
    for (DWORD flags : {DI_NEEDRESTART, DI_NEEDREBOOT}) {
        SetRestartFlags(flags);
        r = run(AddDeviceCA, inf);
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(has(r, "AddDeviceCA:  Reboot is required. Setting registry value RebootRequired=1"));
        EXPECT_EQ(rebootMarker(), u"1");
        // The add action created the node; the driver action gives it the description, so the
        // next add finds it.
        ASSERT_EQ(run(UpdateDriverCA, inf).result, 0u);
        EXPECT_EQ(run(AddDeviceCA, inf).result, 0u);
        // Clears the described node for the next flag. If it stayed, the next pass would find a
        // count of 1, skip the creation and never reach the reboot check.
        ASSERT_EQ(run(DelDeviceCA).result, 0u);
    }
}

TEST_F(DeviceActions, AddFailuresEndWithTheFailingCallsCode) {
    std::u16string inf = file("vd.inf", kInf);
    std::u16string noVersion = file("bare.inf", "[Manufacturer]\n");
    struct Case {
        const char* name;
        // With nullopt the action gets no INF path, which shows up as the empty name in the
        // expected message.
        std::optional<std::u16string> data;
        // With nullopt no call is made to fail, and the error comes from the data itself.
        std::optional<SetupCall> call;
        // Win32 codes come back wrapped, so 5 becomes 0x80070005. The setup code 0xE0000100 keeps
        // its own form, and the copy error 34 is returned bare. The 258 and 259 character cases
        // mark the limit: 258 still fit and fail only on the missing file, one more fails in the
        // copy.
        UINT result;
        std::string line;
    } cases[] = {
        {"no data", std::nullopt, std::nullopt, 0x80070002u, "Error 0x80070002: SetupDiGetINFClass('') failed"},
        {"258 characters", std::u16string(258, u'a'), std::nullopt, 0x80070002u,
         "Error 0x80070002: SetupDiGetINFClass('" + std::string(258, 'a') + "') failed"},
        {"259 characters", std::u16string(259, u'a'), std::nullopt, 34u,
         "Error 0x22: wcsncpy_s('" + std::string(259, 'a') + "') failed"},
        {"no version section", noVersion, std::nullopt, 0xE0000100u,
         "Error 0xe0000100: SetupDiGetINFClass('" + platform::toUtf8(noVersion) + "') failed"},
        {"list", inf, SetupCall::CreateDeviceInfoList, 0x80070008u, "Error 0x80070008: SetupDiCreateDeviceInfoList failed"},
        {"create", inf, SetupCall::CreateDeviceInfo, 0x80070005u, "Error 0x80070005: SetupDiCreateDeviceInfo failed"},
        {"hwid", inf, SetupCall::SetDeviceRegistryProperty, 0x80070005u, "Error 0x80070005: Set HWID failed"},
        {"register", inf, SetupCall::CallClassInstaller, 0x80070005u,
         "Error 0x80070005: Class installer failed to create devnode"},
        {"params", inf, SetupCall::GetDeviceInstallParams, 0x80070005u,
         "Error 0x80070005: SetupDiGetDeviceInstallParams() failed."},
    };
    for (const auto& c : cases) {
        // Registered nodes survive this reset, so the count after the loop covers all the cases
        // together.
        ResetSimulation();
        if (c.call) FailCall(*c.call, *c.call == SetupCall::CreateDeviceInfoList ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        Run r = run(AddDeviceCA, c.data);
        EXPECT_EQ(r.result, c.result) << c.name;
        // Guards the back() call below, which needs at least one line.
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), "AddDeviceCA:  " + c.line) << c.name;
    }
    // Only the failure after the node was registered leaves one behind.
    EXPECT_EQ(roots().size(), 1u);
}

TEST_F(DeviceActions, UpdateDriverInstallsOnTheRootNodesAndAsksForTheReboot) {
    std::u16string inf = file("vd.inf", kInf);
    Run r = run(UpdateDriverCA, inf);
    // The INF is valid, but no node carries the hardware id yet, so there is nothing to install
    // the driver on.
    EXPECT_EQ(r.result, 0xE000020Bu);
    EXPECT_EQ(r.lines.back(), "UpdateDriverCA:  Error 0xe000020b: UpdateDriverForPlugAndPlayDevices() failed for  hwid "
                              "ROOT\\TAVRIXVD");
    addRoot(multi({u"ROOT\\TAVRIXVD"}));
    SetRestartFlags(DI_NEEDREBOOT);
    r = run(UpdateDriverCA, inf, false);
    EXPECT_EQ(r.result, 0u);
    // Logged in full although verbose logging is off for this run.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "UpdateDriverCA:  Starting Custom Action UpdateDriverCA...",
                           "UpdateDriverCA:  Driver path: " + platform::toUtf8(inf),
                           "UpdateDriverCA:  UpdateDriverForPlugAndPlayDevices success...",
                           "UpdateDriverCA:  Driver updated successfully...",
                           "UpdateDriverCA:  Reboot is required. Setting registry value RebootRequired=1",
                           "UpdateDriverCA:  Creating registry key...",
                           "UpdateDriverCA:  No existing key -> created a new one.",
                           "UpdateDriverCA:  Setting registry value...",
                           "UpdateDriverCA:  Registry value set successfully.",
                       }));
    EXPECT_EQ(rebootMarker(), u"1");
    DWORD size = 0;
    // With no buffer given, the call only reports the size in bytes the value needs.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK2014", u"RebootRequired", RRF_RT_REG_SZ, nullptr,
                           nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);  // "1" and its terminator
    EXPECT_EQ(roots()[0].description, kCameraDescription);
    // The restart flag is still set, so the action comes to the marker again and now finds the key
    // from the first run.
    r = run(UpdateDriverCA, inf, false);
    EXPECT_TRUE(has(r, "UpdateDriverCA:  The key already exists -> doing nothing."));
    // The bus device has no node yet.
    EXPECT_EQ(run(UpdateDriverM540CA, inf).result, 0xE000020Bu);
}

TEST_F(DeviceActions, DeleteRemovesWholeEntryMatchesInAnyCase) {
    // Nodes are numbered in the order of these calls, and the CutProperty call below names 0006,
    // so adding or moving a line shifts the numbers.
    addRoot(multi({u"root\\TavrixVD"}));                        // 0000: removed
    addRoot(multi({u"USB\\OTHER", u"ROOT\\TAVRIXVD"}));         // 0001: removed, among other entries
    addRoot(multi({u"ROOT\\TAVRIXVD\\EXTRA"}));                 // 0002: longer entry, kept
    addRoot(multi({u"vqcamera"}));                              // 0003: removed
    addRoot(u"");                                               // 0004: no hardware ids, skipped
    addRoot(multi({u"ROOT\\TAVRIXVBD"}));                       // 0005: the bus, kept
    addRoot(multi({u"ROOT\\TAVRIXVD", u"ROOT\\TAVRIXVD2"}));    // 0006: cut to an odd size, still removed
    // ROOT\TAVRIXVD takes 26 bytes, so 27 keep that entry and half of its terminator and drop the
    // second entry altogether.
    CutProperty(u"ROOT\\IMAGE\\0006", NodeProperty::HardwareId, 27);
    Run r = run(DelDeviceCA);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines.front(), "DelDeviceCA:  Starting Custom Action DelDeviceCA...");
    EXPECT_EQ(r.lines[1], "DelDeviceCA:  SetupDiGetClassDevsEx success...");
    EXPECT_EQ(r.lines.back(), "DelDeviceCA:  DelDeviceCA success...");
    EXPECT_EQ(r.lines[r.lines.size() - 2], "DelDeviceCA:  Device List loop finished...");
    size_t removed = 0;
    for (const auto& l : r.lines) removed += l == "DelDeviceCA:  SetupDiCallClassInstaller success...";
    // These are 0000, 0001, 0003 and 0006; the three kept nodes are checked in order below.
    EXPECT_EQ(removed, 4u);
    auto left = roots();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].ids, multi({u"ROOT\\TAVRIXVD\\EXTRA"}));
    EXPECT_EQ(left[1].ids, u"");
    EXPECT_EQ(left[2].ids, multi({u"ROOT\\TAVRIXVBD"}));

    // Nothing left to match: the loop ends and the action succeeds.
    r = run(DelDeviceCA, std::nullopt, false);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"DelDeviceCA:  Starting Custom Action DelDeviceCA...",
                                                 "DelDeviceCA:  SetupDiGetClassDevsEx success...",
                                                 "DelDeviceCA:  DelDeviceCA success..."}));
    r = run(DelDeviceM540CA);
    EXPECT_EQ(r.result, 0u);
    // The bus node 0005 is gone, which leaves the longer entry and the node without ids.
    EXPECT_EQ(roots().size(), 2u);
}

TEST_F(DeviceActions, DeleteFailuresStopOrSkipAsTheyShould) {
    addRoot(multi({u"ROOT\\TAVRIXVD"}));
    addRoot(multi({u"TavrixKIVBus"}));
    struct Case {
        // The order matters. The first three calls fail before the camera node is removed, so it
        // is still there for the next case. The read of the install parameters comes after the
        // removal and therefore has to be last.
        SetupCall call;
        UINT result;
        std::string line;
    } stops[] = {
        {SetupCall::GetClassDevs, 0x80070008u, "Error 0x80070008: SetupDiGetClassDevsEx failed."},
        {SetupCall::SetClassInstallParams, 0x80070008u, "Error 0x80070008: SetupDiSetClassInstallParams() failed."},
        {SetupCall::CallClassInstaller, 0x80070008u, "Error 0x80070008: SetupDiCallClassInstaller() failed."},
        {SetupCall::GetDeviceInstallParams, 0x80070008u, "Error 0x80070008: SetupDiGetDeviceInstallParams() failed."},
    };
    for (const auto& c : stops) {
        ResetSimulation();
        FailCall(c.call, ERROR_NOT_ENOUGH_MEMORY);
        Run r = run(DelDeviceCA);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.lines.back(), "DelDeviceCA:  " + c.line);
    }
    // The failed reads of install parameters came after the node was removed.
    EXPECT_EQ(roots().size(), 1u);

    // An enumeration failure ends the list; a node whose ids cannot be read otherwise is skipped.
    ResetSimulation();
    // The bus node is not reached before the failure, so it survives, although the action reports
    // the error and returns success.
    FailEnumerationAt(1, ERROR_GEN_FAILURE);
    Run r = run(DelDeviceM540CA);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(has(r, "DelDeviceM540CA:  Error 0x8007001f: SetupDiEnumDeviceInfo() failed."));
    ResetSimulation();
    EXPECT_EQ(roots().size(), 1u);
    // The list takes 301 + 13 + 1 = 315 units, or 630 bytes. Its second entry would match, but it
    // is never compared because the read fails.
    addRoot(multi({std::u16string(300, u'x'), u"TavrixKIVBus"}));  // fits no 512-byte buffer: skipped silently
    r = run(DelDeviceM540CA);
    EXPECT_EQ(r.result, 0u);
    for (const auto& l : r.lines) EXPECT_EQ(l.find("Error"), std::string::npos) << l;
    // The one node left is the new one: the run removed the older bus node and went on past the
    // unreadable list.
    ASSERT_EQ(roots().size(), 1u);
    EXPECT_EQ(roots()[0].ids.size(), 0u);  // still there, and too long for the reader above too
}

}  // namespace
