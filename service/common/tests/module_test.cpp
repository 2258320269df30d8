// A shared module that links the set-up picks its own logger while it loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder with a registry file and an event log file, and
// environment variables point the platform layer at both. A test writes logging values with
// setString, then loads the client module and asks its exported functions which logger it took.
// The registry has to be filled before the load, because the module picks its logger while
// loading. Output files are read after the module is freed.
class ClientModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxclientmod-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // folder's real name is known only after it returns.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        setenv("HX_EVENTLOG_FILE", (dir_ / "events").c_str(), 1);
        // A value inherited from the calling environment would otherwise make the outcome depend
        // on where the tests are started.
        unsetenv("QUORIN_LIBQWTNOTIFY64");
    }
    void TearDown() override {
        unsetenv("HX_EVENTLOG_FILE");
        fs::remove_all(dir_);
    }
    void setString(const char16_t* name, const std::u16string& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &h, nullptr),
                  0);
        // The size is in bytes and includes the terminating null: "ERROR" has 5 characters, so (5
        // + 1) * 2 = 12.
        RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(h);
    }
    HMODULE load() { return LoadLibraryW(platform::toUtf16(HX_TEST_CLIENT_MODULE).c_str()); }
    fs::path dir_;
};

TEST_F(ClientModuleTest, ItsOwnRegistryValueChoosesItsLogger) {
    setString(u"libservice_common_client_module", u"ERROR");
    HMODULE module = load();
    ASSERT_NE(module, nullptr);
    // The cast must match the exported function's signature, and the pointer is valid only until
    // FreeLibrary.
    auto level = reinterpret_cast<int (*)()>(GetProcAddress(module, "hxClientModuleLevel"));
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level(), 40000);
    FreeLibrary(module);
}

TEST_F(ClientModuleTest, ItUsesTheLoggingLibraryBesideIt) {
    const std::string out = (dir_ / "out.log").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the module can read it.
    std::ofstream(dir_ / "kztlog.properties") << "log4j.rootLogger = INFO, F\n"
                                                 "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                                 "log4j.appender.F.File=" << out << "\n"
                                                 "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                                 "log4j.appender.F.layout.ConversionPattern=%c %m%n\n";
    setString(u"ConfigFile", platform::toUtf16((dir_ / "kztlog.properties").string()));
    HMODULE module = load();  // from the build's library folder, where libkztlog.so is
    ASSERT_NE(module, nullptr);
    auto empty = reinterpret_cast<bool (*)()>(GetProcAddress(module, "hxClientModuleUsesEmptyLogger"));
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty());
    FreeLibrary(module);
    std::ifstream in(out);
    // The whole file is compared, so exactly one line may be written from load to unload. The
    // pattern puts the logger name (%c) before the message (%m), and 20000 is the INFO level set
    // on the root logger.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "tqsdk.libservice_common_client_module Logger 'tqsdk.libservice_common_client_module' created with level "
              "20000\n");
}

TEST_F(ClientModuleTest, ItsSetUpFailuresReachTheEventLog) {
    std::ofstream(dir_ / "kztlog.properties") << "log4j.rootLogger = INFO\n";
    setString(u"ConfigFile", platform::toUtf16((dir_ / "kztlog.properties").string()));
    // A copy in a folder without the logging library.
    const fs::path copy = dir_ / "libservice_common_client_module.so";
    fs::copy_file(HX_TEST_CLIENT_MODULE, copy);
    HMODULE module = LoadLibraryW(platform::toUtf16(copy.string()).c_str());
    // The load itself must succeed although logging set-up fails; the module then runs with the
    // empty logger.
    ASSERT_NE(module, nullptr);
    auto empty = reinterpret_cast<bool (*)()>(GetProcAddress(module, "hxClientModuleUsesEmptyLogger"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty());
    FreeLibrary(module);
    std::ifstream in(dir_ / "events");
    const std::string events(std::istreambuf_iterator<char>(in), {});
    WCHAR exe[4096];
    const DWORD n = GetModuleFileNameW(nullptr, exe, 4096);
    // The entry names the running test program, not the module, since a null handle asks for the
    // executable's path. n excludes the terminator, so it bounds the view exactly.
    EXPECT_EQ(events, platform::toUtf8(std::u16string_view(exe, n)) + " 1 failed to load libkztlog.dll\n");
}

}  // namespace
