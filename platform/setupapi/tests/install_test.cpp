// Installing through the device-node stand-in: INF classes, new root nodes kept in the registry
// store, removal, driver updates, node filters and the test switches.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/setupapi.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::setupapi;

// The same value as the ClassGuid text in kInf and in the malformed INF cases, so the texts and
// this constant must change together.
constexpr GUID kImageClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// The pieces depend on each other: the manufacturer line's Models and NTamd64 together name the
// section [Models.NTamd64], and %VD.Desc% resolves through [Strings]. The comma in the first
// model's neighbour and the semicolon in VD.Desc both stand inside quotes, so a parser that splits
// or strips without regard to quotes fails the description checks.
const char kInf[] =
    "; virtual camera\n"
    "[Version]\n"
    "Signature=\"$WINDOWS NT$\"\n"
    "Class = Image\n"
    "ClassGuid={6bdd1fc6-810f-11d0-bec7-08002be2092f}\n"
    "[Manufacturer]\n"
    "%Mfg% = Models, NTamd64\n"
    "[Models.NTamd64]\n"
    "%VD.Desc% = VD_Install, ROOT\\TavrixVD\n"
    "\"Quoted, Name\" = VBD_Install, ROOT\\TavrixVBD\n"
    "[Strings]\n"
    "Mfg = \"Quorin\"\n"
    "VD.Desc = \"Virtual Driver ; not a comment\"\n";

// Tests here count nodes exactly and index into the lists, so each one has to start from a reset
// simulation and its own registry directory.
class Installing : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a registry
        // store or INF files.
        dir_ = fs::temp_directory_path() / ("setupapi_install_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ResetSimulation();
    }
    void TearDown() override {
        ResetSimulation();
        fs::remove_all(dir_);
    }
    std::u16string inf(const std::string& name, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller passes the path on. A file of the same name is overwritten.
        std::ofstream(dir_ / name) << text;
        return platform::toUtf16((dir_ / name).string());
    }
    // A registered root node of the image class with these hardware ids.
    static void addRoot(const std::u16string& ids) {
        // The set is only a vehicle: the node is created in it, given its ids and then registered.
        // Registration makes the node outlast the set, which is destroyed at the end.
        HDEVINFO set = SetupDiCreateDeviceInfoList(&kImageClass, nullptr);
        SP_DEVINFO_DATA data = member();
        EXPECT_TRUE(SetupDiCreateDeviceInfoW(set, u"Image", &kImageClass, nullptr, nullptr, DICD_GENERATE_ID, &data));
        // The size is in bytes and covers the terminators, which the caller must put into ids.
        // "Other" plus two nulls is 7 units, so 14 bytes.
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID,
                                                      reinterpret_cast<const BYTE*>(ids.data()), DWORD(ids.size() * 2)));
        EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &data));
        SetupDiDestroyDeviceInfoList(set);
    }
    static SP_DEVINFO_DATA member() {
        SP_DEVINFO_DATA data{};
        // SetupAPI structures carry their own size, and the caller has to fill it in before
        // passing them.
        data.cbSize = sizeof data;
        return data;
    }
    // Hardware ids and descriptions of the listed nodes, as texts.
    static std::vector<std::pair<std::u16string, std::u16string>> list(PCWSTR enumerator, DWORD flags,
                                                                       const GUID* cls = nullptr) {
        std::vector<std::pair<std::u16string, std::u16string>> out;
        HDEVINFO set = SetupDiGetClassDevsW(cls, enumerator, nullptr, flags);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINFO_DATA data = member();
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            // Zeroed afresh for each node, so nothing from the previous node can show up in this
            // one.
            BYTE buffer[512] = {};
            std::u16string ids, desc;
            // A node without this property still gets a row, with an empty text. From a list of
            // several ids only the first is kept, because the assignment stops at the first null.
            if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, buffer, sizeof buffer, nullptr))
                ids = reinterpret_cast<const char16_t*>(buffer);
            BYTE text[512] = {};
            DEVPROPTYPE type = 0;
            if (SetupDiGetDevicePropertyW(set, &data, &DEVPKEY_Device_DeviceDesc, &type, text, sizeof text, nullptr, 0)) {
                EXPECT_EQ(type, DEVPROP_TYPE_STRING);
                desc = reinterpret_cast<const char16_t*>(text);
            }
            out.emplace_back(ids, desc);
        }
        SetupDiDestroyDeviceInfoList(set);
        return out;
    }
    fs::path dir_;
};

TEST_F(Installing, InfClassComesFromTheVersionSection) {
    // Every failing text lacks or spoils one thing: the [Version] section, the GUID, the class
    // name, the name's characters or the GUID's form.
    struct Case {
        const char* text;  // null: no file
        DWORD error;
    } cases[] = {
        {kInf, ERROR_SUCCESS},
        {nullptr, ERROR_FILE_NOT_FOUND},
        {"[Strings]\nClass=Image\n", ERROR_WRONG_INF_STYLE},
        {"[Version]\nClass=Image\n", ERROR_INVALID_CLASS},
        {"[Version]\nClassGuid={6bdd1fc6-810f-11d0-bec7-08002be2092f}\n", ERROR_INVALID_CLASS},
        {"[Version]\nClass=Im\\age\nClassGuid={6bdd1fc6-810f-11d0-bec7-08002be2092f}\n", ERROR_INVALID_CLASS},
        {"[Version]\nClass=Image\nClassGuid=6bdd1fc6\n", ERROR_INVALID_CLASS},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "case" + std::to_string(n++) + ".inf";
        // With a null text the path is built but nothing is written, so case1.inf does not exist
        // when it is queried.
        std::u16string path = c.text ? inf(name, c.text) : platform::toUtf16((dir_ / name).string());
        GUID guid{};
        WCHAR className[32];
        DWORD size = 0;
        BOOL ok = SetupDiGetINFClassW(path.c_str(), &guid, className, 32, &size);
        EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.error) << name;
        if (ok) {
            EXPECT_EQ(std::u16string(className), u"Image");
            // The size counts the terminator: five letters and one null.
            EXPECT_EQ(size, 6u);
            EXPECT_TRUE(guid == kImageClass);
        }
    }
    std::u16string good = inf("good.inf", kInf);
    GUID guid{};
    // One unit too short for "Image" with its null. The call must fail yet still report the 6
    // units needed.
    WCHAR shortName[5];
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetINFClassW(good.c_str(), &guid, shortName, 5, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 6u);
}

TEST_F(Installing, RootNodesAreNumberedKeptInTheRegistryAndRemoved) {
    // The first null ends the string and the second ends the list. They are appended separately
    // because building from a literal stops at its first null.
    const std::u16string ids = std::u16string(u"ROOT\\TavrixVD") + u'\0' + u'\0';
    // Created but not registered: not listed, and the next one still takes 0000 in another set.
    HDEVINFO pending = SetupDiCreateDeviceInfoList(&kImageClass, nullptr);
    SP_DEVINFO_DATA unregistered = member();
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(pending, u"Image", &kImageClass, nullptr, nullptr, DICD_GENERATE_ID,
                                         &unregistered));
    EXPECT_TRUE(list(u"ROOT", DIGCF_ALLCLASSES).size() == 1);  // the built-in legacy node only
    SetupDiDestroyDeviceInfoList(pending);

    addRoot(ids);
    addRoot(std::u16string(u"VQCamera") + u'\0' + u'\0');
    auto roots = list(u"ROOT", DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].first, u"");  // ROOT\LEGACY_BEEP\0000 has no hardware id
    EXPECT_EQ(roots[1].first, u"ROOT\\TavrixVD");
    EXPECT_EQ(roots[2].first, u"VQCamera");
    // Only the two added nodes match, as the built-in node is not of this class.
    EXPECT_EQ(list(nullptr, DIGCF_PRESENT, &kImageClass).size(), 2u);

    // A registered node cannot be registered again; another class's set refuses the class.
    HDEVINFO other = SetupDiCreateDeviceInfoList(&kImageClass, nullptr);
    GUID wrong = kImageClass;
    // Flips the lowest bit, so 0x6BDD1FC6 becomes 0x6BDD1FC7 and differs from the set's class.
    wrong.Data1 ^= 1;
    SP_DEVINFO_DATA data = member();
    EXPECT_FALSE(SetupDiCreateDeviceInfoW(other, u"Image", &wrong, nullptr, nullptr, DICD_GENERATE_ID, &data));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_MISMATCH);
    EXPECT_FALSE(SetupDiCreateDeviceInfoW(other, u"Im\\age", &kImageClass, nullptr, nullptr, DICD_GENERATE_ID, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DEVINST_NAME);
    // Without DICD_GENERATE_ID the name is a complete instance id. The two addRoot calls took 0000
    // and 0001, so this one is in use.
    EXPECT_FALSE(SetupDiCreateDeviceInfoW(other, u"ROOT\\IMAGE\\0001", &kImageClass, nullptr, nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_DEVINST_ALREADY_EXISTS);
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(other, u"Image", &kImageClass, nullptr, nullptr, DICD_GENERATE_ID, &data));
    // Three bytes are not a whole number of UTF-16 units.
    EXPECT_FALSE(SetupDiSetDeviceRegistryPropertyW(other, &data, SPDRP_HARDWAREID,
                                                   reinterpret_cast<const BYTE*>(ids.data()), 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, other, &data));  // not registered yet
    SetupDiDestroyDeviceInfoList(other);

    // Removal: the restart flags the switch asks for come back in the install parameters.
    SetRestartFlags(DI_NEEDREBOOT);
    // The lower-case enumerator also checks that its match ignores case.
    HDEVINFO set = SetupDiGetClassDevsExW(nullptr, u"root", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr, u"",
                                          nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA vd = member();
    // Index 0 is the built-in node, so index 1 is the first one added.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &vd));
    // Setting this scope succeeds; it is the removal itself that refuses anything of this kind.
    SP_REMOVEDEVICE_PARAMS wrongScope{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_CONFIGSPECIFIC, 0};
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &vd, &wrongScope.ClassInstallHeader, sizeof wrongScope));
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &vd));
    SP_REMOVEDEVICE_PARAMS params{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
    SP_REMOVEDEVICE_PARAMS badHeader = params;
    badHeader.ClassInstallHeader.cbSize = 4;
    EXPECT_FALSE(SetupDiSetClassInstallParamsW(set, &vd, &badHeader.ClassInstallHeader, sizeof badHeader));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // Replaces the configuration-specific parameters stored on this element above, so the next
    // removal runs with the global scope.
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &vd, &params.ClassInstallHeader, sizeof params));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &vd));
    SP_DEVINSTALL_PARAMS_W install{};
    install.cbSize = sizeof install;
    // The flags are read through the same set and element that were used for the removal, so the
    // set must still be open.
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set, &vd, &install));
    EXPECT_EQ(install.Flags, DI_NEEDREBOOT);
    SetupDiDestroyDeviceInfoList(set);
    roots = list(u"ROOT", DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[1].first, u"VQCamera");
    // The freed number is taken again.
    addRoot(ids);
    // Back at index 1, ahead of VQCamera, which it could not be had it been numbered after it.
    EXPECT_EQ(list(u"ROOT", DIGCF_ALLCLASSES)[1].first, u"ROOT\\TavrixVD");
}

TEST_F(Installing, DriverUpdateDescribesMatchingRootNodesFromTheInf) {
    std::u16string path = inf("vd.inf", kInf);
    // Starts as TRUE so that the later check for FALSE proves that the call wrote the value.
    BOOL reboot = TRUE;
    // The INF lists this model, but no node carries the id yet.
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"ROOT\\TAVRIXVD", path.c_str(), 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    addRoot(std::u16string(u"ROOT\\TAVRIXVD") + u'\0' + u'\0');
    addRoot(std::u16string(u"Other") + u'\0' + u'\0');
    // The id is lower case here, upper case on the node and mixed case in the INF, so both matches
    // have to ignore case.
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"root\\tavrixvd", path.c_str(), 0, &reboot));
    EXPECT_FALSE(reboot);
    auto roots = list(u"ROOT", DIGCF_ALLCLASSES);
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[1].second, u"Virtual Driver ; not a comment");
    // The update leaves nodes with other hardware ids alone.
    EXPECT_EQ(roots[2].second, u"");
    addRoot(std::u16string(u"ROOT\\TAVRIXVBD") + u'\0' + u'\0');
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"ROOT\\TAVRIXVBD", path.c_str(), 0, &reboot));
    EXPECT_EQ(list(u"ROOT", DIGCF_ALLCLASSES)[3].second, u"Quoted, Name");

    // The reverse of the first failure: the node exists but the INF has no model for it, which
    // gives a different error.
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"Other", path.c_str(), 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);  // no model line for it
    std::u16string noVersion = inf("bad.inf", "[Manufacturer]\n");
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"ROOT\\TAVRIXVD", noVersion.c_str(), 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_WRONG_INF_STYLE);
    // The removal test uses DI_NEEDREBOOT; this flag too must turn the reboot result to TRUE.
    SetRestartFlags(DI_NEEDRESTART);
    ASSERT_TRUE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"ROOT\\TAVRIXVD", path.c_str(), 0, &reboot));
    EXPECT_TRUE(reboot);
    // The same call has just succeeded, so the error can only come from this switch.
    FailCall(SetupCall::UpdateDriver, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"ROOT\\TAVRIXVD", path.c_str(), 0, &reboot));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Installing, ListsFilterByEnumeratorClassAndPresence) {
    // The closing false marks the camera as absent. It is listed until DIGCF_PRESENT is asked for.
    AddNode({u"USB\\VID_2F6A&PID_4096\\5&1", kImageClass, std::vector<std::u16string>{u"USB\\VID_2F6A&PID_4096&REV_0100"},
             u"Other camera", false});
    // Present, without hardware ids, and given the image class despite its HID enumerator, so that
    // class and enumerator filters select different nodes.
    AddNode({u"HID\\VID_1\\1", kImageClass, std::nullopt, u"Keyboard", true});
    auto usbAll = list(u"USB", DIGCF_ALLCLASSES | DIGCF_PROFILE);
    ASSERT_EQ(usbAll.size(), 2u);  // the root hub and the absent camera
    EXPECT_EQ(usbAll[1], std::make_pair(std::u16string(u"USB\\VID_2F6A&PID_4096&REV_0100"), std::u16string(u"Other camera")));
    EXPECT_EQ(list(u"USB", DIGCF_PRESENT | DIGCF_ALLCLASSES).size(), 1u);
    // Camera and keyboard share the class. With DIGCF_PRESENT in the next check only the keyboard
    // stays.
    EXPECT_EQ(list(nullptr, 0, &kImageClass).size(), 2u);
    EXPECT_EQ(list(nullptr, DIGCF_PRESENT, &kImageClass).size(), 1u);
    FailCall(SetupCall::GetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    // Failure is reported as INVALID_HANDLE_VALUE, not null, so callers must compare with that.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
