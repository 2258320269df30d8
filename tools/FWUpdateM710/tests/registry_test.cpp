// The registry set-up (-updateRegistry) and the set-up check (-checkSetup) of the program, on a
// private registry the test fills as plug-and-play would.
#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "platform/registry.h"
#include "platform/strings.h"

#include <optional>

namespace fwtest {
namespace {

// Callers add the backslash after this path themselves, while kEnum below already ends in one.
const std::u16string kClass =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E5323777-F976-4f5b-9B55-B94699C46E44}";
const std::u16string kEnum = u"SYSTEM\\CurrentControlSet\\Enum\\USB\\";
// With its braces this is 38 characters, which plugin() relies on when it checks the stored size.
const std::u16string kClsid = u"{590620BE-78DD-4D53-BF61-2B5754739790}";

class RegistrySetup : public ProgramFixture {
protected:
  // The base set-up has to run first because it fills env. The variable is then set in the test
  // process too, so that the registry calls made here and the program under test work on one
  // store.
  void SetUp() override {
    ProgramFixture::SetUp();
    ::setenv("HX_REGISTRY_PATH", env["HX_REGISTRY_PATH"].c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("HX_REGISTRY_PATH");
    ProgramFixture::TearDown();
  }

  // Missing parent keys are created along the way and an existing key is simply opened, so
  // overlapping paths may be created in any order. A failed ASSERT leaves only this helper, not
  // the calling test.
  static void createKey(const std::u16string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The serial becomes eight hex digits and the source number appears twice: 0x000F4241 with "02"
  // gives MI_02#7&000F4241&0&0002.
  static std::u16string interfaceKey(uint32_t serial, const char* mi) {
    char name[160];
    std::snprintf(name, sizeof name, "##?#USB#VID_2F5E&PID_0A80&MI_%s#7&%08X&0&00%s#{e5323777-f976-4f5b-9b55-b94699c46e44}",
                  mi, serial, mi);
    return platform::toUtf16(name);
  }
  // This must stay equal to the part between the second and third # of interfaceKey(), since both
  // name the same source of the same camera.
  static std::u16string instanceKey(uint32_t serial, const char* mi) {
    char name[64];
    std::snprintf(name, sizeof name, "7&%08X&0&00%s", serial, mi);
    return platform::toUtf16(name);
  }
  static std::u16string deviceKey(const char* mi) { return kEnum + u"VID_2F5E&PID_0A80&MI_" + platform::toUtf16(mi); }
  // The keys a camera's first arrival leaves: an interface key per source and its instance key.
  static void attach(uint32_t serial) {
    // Source 06 gets keys like the others, but no test looks at its hide value.
    for (const char* mi : {"00", "02", "04", "06"}) {
      createKey(kClass + u"\\" + interfaceKey(serial, mi) + u"\\#GLOBAL\\Device Parameters");
      createKey(deviceKey(mi) + u"\\" + instanceKey(serial, mi) + u"\\Device Parameters");
    }
  }
  // Returns nullopt on any failed read, so a missing key and a missing value look the same to the
  // caller.
  static std::optional<std::u16string> plugin(const std::u16string& interfaceName) {
    const std::u16string path = kClass + u"\\" + interfaceName + u"\\#GLOBAL\\Device Parameters";
    WCHAR value[64] = {};
    DWORD type = 0, size = sizeof value;
    // Accepting any type here lets a value of the wrong type fail the type check below instead of
    // passing for an absent one.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), u"CameraPostProcessingPluginCLSID", RRF_RT_ANY, &type, value,
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    EXPECT_EQ(type, REG_SZ);
    // The size is in bytes and includes the terminator: (38 + 1) characters of 2 bytes make 78.
    EXPECT_EQ(size, 78u);
    return std::u16string(value);
  }
  // The hide value lives under the device's instance key in the Enum branch, not under the
  // interface key that plugin() reads.
  static std::optional<DWORD> hidden(uint32_t serial, const char* mi) {
    const std::u16string path = deviceKey(mi) + u"\\" + instanceKey(serial, mi) + u"\\Device Parameters";
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), u"SkipCameraEnumeration", RRF_RT_ANY, &type, &value, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    EXPECT_EQ(type, REG_DWORD);
    return value;
  }
  // Reads the whole store as raw bytes, so that comparing two snapshots shows any write, not only
  // one to a known value.
  std::string storeBytes() const {
    std::ifstream in(env.at("HX_REGISTRY_PATH"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Joins all log files in whatever order the directory gives them, so tests may search for single
  // lines but not rely on the order across files.
  std::string logText() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs")) {
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  // Empties the log folder before each run, so that logText() afterwards holds the messages of
  // this run alone.
  ToolRun logged(std::vector<std::string> args) {
    std::system(("rm -rf '" + dir + "/logs'; mkdir '" + dir + "/logs'").c_str());
    args.push_back("-log:" + dir + "/logs/");
    return run(args);
  }
};

TEST_F(RegistrySetup, ACameraNeverAttachedGetsNothing) {
  // No class key at all: the open fails with "file not found".
  const ToolRun bare = logged({"-updateRegistry", "-confirmed"});
  EXPECT_EQ(bare.code, exitCode(-1005));
  EXPECT_NE(logText().find("ERROR HX - Open MFT0 key failed with status 2"), std::string::npos) << logText();

  // Now the class key exists but has no subkeys, which counts as success, unlike the missing key
  // above.
  createKey(kClass);
  for (const char* mi : {"00", "02", "04"}) createKey(deviceKey(mi));
  // Taken after the keys are made, so any difference later comes from the program.
  const std::string before = storeBytes();
  const ToolRun empty = logged({"-updateRegistry", "-confirmed"});
  EXPECT_EQ(empty.code, 0) << empty.out;
  EXPECT_NE(empty.out.find("Update registry succeeded!"), std::string::npos);
  EXPECT_EQ(storeBytes(), before) << "nothing written";
  EXPECT_NE(logText().find("INFO HX - No subkeys found"), std::string::npos) << logText();
}

TEST_F(RegistrySetup, EveryInterfaceOfTwoCamerasAndTheHideValues) {
  // This key has the same shape as a camera's and differs in the vendor and product numbers, so
  // the program has to choose by those.
  createKey(kClass + u"\\##?#USB#VID_046D&PID_0825&MI_00#7&1&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}"
                     u"\\#GLOBAL\\Device Parameters");
  attach(0x000F4241);
  attach(0x000F4242);
  // The -notHideRGB round must come first. Both rounds share one store, so a value the other round
  // had written for source 04 could still be there when its absence is expected.
  for (bool notHide : {true, false}) {
    SCOPED_TRACE(notHide ? "-notHideRGB" : "all hidden");
    std::vector<std::string> args = {"-updateRegistry", "-confirmed"};
    if (notHide) args.push_back("-notHideRGB");
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Update registry succeeded!"), std::string::npos) << r.out;
    for (uint32_t serial : {0x000F4241u, 0x000F4242u}) {
      for (const char* mi : {"00", "02", "04", "06"}) EXPECT_EQ(plugin(interfaceKey(serial, mi)), kClsid) << mi;
      EXPECT_EQ(hidden(serial, "00"), 1u);
      EXPECT_EQ(hidden(serial, "02"), 1u);
      EXPECT_EQ(hidden(serial, "04"), notHide ? std::nullopt : std::optional<DWORD>(1)) << "the colour camera";
    }
    EXPECT_EQ(plugin(u"##?#USB#VID_046D&PID_0825&MI_00#7&1&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}"),
              std::nullopt)
        << "another maker's camera";
  }
}

TEST_F(RegistrySetup, StopsAtTheFirstKeyItCannotOpen) {
  // One complete camera stands beside the incomplete one, so its values can show later how far a
  // run got.
  attach(0x000F4241);
  // An interface key without its device parameters.
  createKey(kClass + u"\\" + interfaceKey(0x000F4243, "00"));
  const ToolRun noParameters = logged({"-updateRegistry", "-confirmed"});
  EXPECT_EQ(noParameters.code, exitCode(-1002));
  EXPECT_NE(logText().find("ERROR HX - Failed to open the subkey"), std::string::npos) << logText();

  // The interfaces are fine; the depth device has an instance without its device parameters.
  HKEY cls = nullptr;
  // The bare interface key is removed so that the next run gets past the interfaces and fails at
  // the device keys instead.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClass.c_str(), 0, KEY_ALL_ACCESS, &cls), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(cls, interfaceKey(0x000F4243, "00").c_str()), ERROR_SUCCESS);
  RegCloseKey(cls);
  createKey(deviceKey("02") + u"\\" + instanceKey(0x000F4243, "02"));
  const ToolRun depth = logged({"-updateRegistry", "-confirmed"});
  EXPECT_EQ(depth.code, exitCode(-1002));
  EXPECT_NE(logText().find("ERROR HX - Failed to add the hide camera key for the depth camera."), std::string::npos)
      << logText();
  // Sources are handled in the order 00, 02, 04. The failure at 02 neither takes back the value
  // for 00 nor lets the run go on to 04.
  EXPECT_EQ(hidden(0x000F4241, "00"), 1u) << "values written before stay";
  EXPECT_EQ(hidden(0x000F4241, "04"), std::nullopt) << "the colour camera was not reached";
}

TEST_F(RegistrySetup, TheCheckStopsAtTheFirstMissingItem) {
  // A copy of the program in a folder of its own: the plug-in is looked for in ../lib beside it.
  const std::string bin = dir + "/install/bin", lib = dir + "/install/lib";
  std::system(("mkdir -p '" + bin + "' '" + lib + "' && cp '" FWUPDATE_PROGRAM "' '" + bin + "/'").c_str());
  program = bin + "/FWUpdateM710";
  // Does not use logged(), which passes the log folder with a trailing slash; here the slash is
  // left out.
  auto check = [&] {
    std::system(("rm -rf '" + dir + "/logs'; mkdir '" + dir + "/logs'").c_str());
    return run({"-checkSetup", "-confirmed", "-log:" + dir + "/logs"});
  };
  // Each step below adds one item and expects the check to fail at the next one, so the order of
  // the steps follows the order of the program's checks.
  ToolRun r = check();
  EXPECT_EQ(r.code, exitCode(-1004)) << r.out;
  EXPECT_NE(logText().find("INFO HX - Checking if mft0 64 exists with path: " + lib + "/QuorinTavrix3DcameraPlugin.so"),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find("ERROR HX - MFT0 64 file does not exist"), std::string::npos);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // check runs. Its content is plain text, and the final success shows that the check does not
  // need a loadable library.
  std::ofstream(lib + "/QuorinTavrix3DcameraPlugin.so") << "plug-in";
  r = check();
  EXPECT_EQ(r.code, exitCode(-1005)) << r.out;
  EXPECT_NE(logText().find("ERROR HX - Checking mtf0 64 registry failed with status 2"), std::string::npos)
      << logText();

  // Registered in the 32-bit view only: still missing in the 64-bit one.
  createKey(u"SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" + kClsid + u"\\InprocServer32");
  EXPECT_EQ(check().code, exitCode(-1005));
  createKey(u"SOFTWARE\\Classes\\CLSID\\" + kClsid + u"\\InprocServer32");
  r = check();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Check setup succeeded!"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace fwtest
