// Choosing a module's logger from registry, environment and files; the loggers' records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"
#include "trust_cases.h"

namespace {

namespace fs = std::filesystem;
using tqsdk::LogSetupPlaces;
using tqsdk::LogUtil;

struct FakeState {
    char configPath[512];
    int32_t watchDelay;
    int32_t configureCalls;
    char name[300];
    char lastMessage[1100];
    int32_t released;
};

std::string fakeLibrary(const char* kind) {
    return std::string(HX_TEST_LIB_DIR) + "/libservice_common_fake_kztlog_" + kind + ".so";
}

// Every test gets its own registry store, folders and event-log capture.
class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxlogsetup-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        unsetenv("QUORIN_LIBQWTNOTIFY64");
        unsetenv("HX_EVENTLOG_FILE");
        for (const char* sub : {"lib", "bin", "tmp", "config"}) fs::create_directories(dir_ / sub);
        places_.moduleName = u"TavrixKIVM710";
        places_.libraryFolder = wide(dir_ / "lib") + u"/";
        places_.executableFolder = wide(dir_ / "bin") + u"/";
        places_.temporaryFolder = wide(dir_ / "tmp") + u"/";
        places_.eventSource = u"/opt/hx/TavrixKIVM710";
        platform::setEventLogSink([this](const platform::EventLogEntry& e) { events_.push_back(e); });
        platform::setDebugOutputSink([this](std::string_view text) { debug_ += text; });
    }
    void TearDown() override {
        util_.reset();
        platform::setEventLogSink({});
        platform::setDebugOutputSink({});
        unsetenv("QUORIN_LIBQWTNOTIFY64");
        std::error_code ec;
        fs::permissions(dir_ / "tmp", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    static std::u16string wide(const fs::path& p) { return platform::toUtf16(p.string()); }

    void setString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
        HKEY h = create(key);
        ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  0);
        RegCloseKey(h);
    }
    void setNumber(const std::u16string& key, const std::u16string& name, DWORD value) {
        HKEY h = create(key);
        ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
        RegCloseKey(h);
    }
    void clearRegistry() {
        for (const char16_t* key : {u"Software\\Quorin", u"Software\\Wow6432Node\\Quorin"}) {
            const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
            ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
        }
    }
    HKEY create(const std::u16string& key) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &h, nullptr),
                  0);
        return h;
    }
    void writeFile(const fs::path& p, const std::string& text = "log4j.rootLogger = INFO\n") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void install(const std::string& library, const fs::path& where) {
        fs::create_directories(where.parent_path());
        fs::copy_file(library, where, fs::copy_options::overwrite_existing);
    }

    LogUtil& build() {
        util_ = std::make_unique<LogUtil>(places_);
        return *util_;
    }

    // The state of the fake library that the set-up loaded from `path`.
    FakeState& fake(const fs::path& path) {
        HMODULE h = LoadLibraryW(wide(path).c_str());
        EXPECT_NE(h, nullptr);
        auto* state = reinterpret_cast<FakeState*>(GetProcAddress(h, "hxFakeState"));
        EXPECT_NE(state, nullptr);
        FreeLibrary(h);
        return *state;
    }

    std::vector<std::string> eventTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : events_) {
            EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(e.source, "/opt/hx/TavrixKIVM710");
            texts.push_back(e.text);
        }
        return texts;
    }

    fs::path dir_;
    LogSetupPlaces places_;
    std::unique_ptr<LogUtil> util_;
    std::vector<platform::EventLogEntry> events_;
    std::string debug_;
};

constexpr const char16_t* kLogging = u"Software\\Quorin\\TQSDK\\Logging";
constexpr const char16_t* kLogging32 = u"Software\\Wow6432Node\\Quorin\\TQSDK\\Logging";
constexpr const char16_t* kDispatch = u"Software\\Quorin\\TQSDK\\Dispatch";

TEST_F(LogSetupTest, RegistryLevelsChooseTheDebuggerLogger) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::u16string, std::u16string>> values;  // under the Logging key
        std::vector<std::pair<std::u16string, std::u16string>> values32;
        int32_t level;  // 0: not the debugger logger
    };
    const std::vector<Case> cases = {
        {"module value", {{u"TavrixKIVM710", u"DEBUG"}}, {}, 10000},
        {"DebugView for every module", {{u"DebugView", u"WARN"}}, {}, 30000},
        {"module value wins", {{u"DebugView", u"WARN"}, {u"TavrixKIVM710", u"ERROR"}}, {}, 40000},
        {"lower case is unknown", {{u"TavrixKIVM710", u"debug"}}, {}, 20000},
        {"unknown name", {{u"DebugView", u"LOUD"}}, {}, 20000},
        {"every name", {{u"DebugView", u"VERBOSE"}}, {}, 2500},
        {"32-bit view when the 64-bit one has none", {}, {{u"DebugView", u"TRACE"}}, 5000},
        {"64-bit view first", {{u"DebugView", u"FATAL"}}, {{u"DebugView", u"TRACE"}}, 50000},
        {"another module's value", {{u"OtherModule", u"DEBUG"}}, {}, 0},
        {"value too long", {{u"DebugView", std::u16string(300, u'A')}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clearRegistry();
        for (const auto& [name, value] : c.values) setString(kLogging, name, value);
        for (const auto& [name, value] : c.values32) setString(kLogging32, name, value);
        LogUtil& util = build();
        KZTLoggingService* logger = util.Logger();
        if (c.level == 0) {
            EXPECT_TRUE(util.UsesEmptyLogger());
        } else {
            ASSERT_FALSE(util.UsesEmptyLogger());
            EXPECT_EQ(logger->GetLevel(), c.level);
            EXPECT_FALSE(util.UsesLibrary());
        }
        util_.reset();
    }
    EXPECT_TRUE(events_.empty());
}

TEST_F(LogSetupTest, DebuggerLoggerRecords) {
    setString(kLogging, u"DebugView", u"VERBOSE");
    KZTLoggingService* logger = build().Logger();
    struct Case {
        const char* label;
        int32_t level;
        const char* file;
        std::string message;
        std::string expected;
    };
    const std::string longText(2000, 'x');
    const std::string longRecord =
        ("TavrixKIVM710: INFO: f.cpp: 7: " + longText).substr(0, 1023);
    const std::vector<Case> cases = {
        {"plain", 20000, "src\\Service.cpp", "started", "TavrixKIVM710: INFO: Service.cpp: 7: started\n"},
        {"unknown level has no name", 2600, "a.cpp", "odd", "TavrixKIVM710: : a.cpp: 7: odd\n"},
        {"forward slashes stay", 10000, "c:\\src\\common/ztlog.cpp", "m", "TavrixKIVM710: DEBUG: common/ztlog.cpp: 7: m\n"},
        {"cut at 1023", 20000, "f.cpp", longText, longRecord},
        {"below the threshold", 2400, "f.cpp", "hidden", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        debug_.clear();
        logger->Log(c.level, c.message.c_str(), c.file, 7, "void f()");
        EXPECT_EQ(debug_, c.expected);
    }
    debug_.clear();
    logger->LogWide(30000, u"wide \u00e9", "w.cpp", 9, "void g()");
    EXPECT_EQ(debug_, "TavrixKIVM710: WARN: w.cpp: 9: wide \u00e9\n");
}

TEST_F(LogSetupTest, RecordsAreFormattedOnlyWhenEnabled) {
    setString(kLogging, u"TavrixKIVM710", u"WARN");
    LogUtil& util = build();
    debug_.clear();
    const std::string longText(1500, 'y');
    tqsdk::WriteRecord(util.Logger(), 30000, "x\\f.cpp", 3, "f", "%s|%d", longText.c_str(), 5);
    const std::string prefix = "TavrixKIVM710: WARN: f.cpp: 3: ";
    // The message was cut at 1023 before the logger framed it, and the record again at 1023.
    EXPECT_EQ(debug_, (prefix + longText).substr(0, 1023));
}

TEST_F(LogSetupTest, ConfigurationSourcesInOrder) {
    const fs::path library = dir_ / "lib" / "libkztlog.so";
    install(fakeLibrary("good"), library);
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string expectedPath;  // empty: no library logger
        int32_t watchDelay;
    };
    const std::string config = (dir_ / "config" / "kztlog.properties").string();
    const std::string local = (dir_ / "lib" / ".." / "config" / "kztlog.properties").string();
    const std::vector<Case> cases = {
        {"nothing configured", [] {}, "", 0},
        {"ConfigFile", [&] {
             writeFile(config);
             setString(kLogging, u"ConfigFile", platform::toUtf16(config));
             setNumber(kLogging, u"ConfigWatchDelay", 500);
         }, config, 500},
        {"relative ConfigFile from the executable's folder", [&] {
             writeFile(dir_ / "bin" / "conf" / "k.properties");
             setString(kLogging, u"ConfigFile", u"./conf/k.properties");
         }, (dir_ / "bin").string() + "/./conf/k.properties", 0},
        {"missing ConfigFile falls through to LocalRuntime with the earlier delay", [&] {
             writeFile(config);
             setString(kLogging, u"ConfigFile", u"/nonexistent/kztlog.properties");
             setNumber(kLogging, u"ConfigWatchDelay", 250);
             setString(kDispatch, u"LocalRuntime", u"anything");
         }, local, 250},
        {"ConfigFile naming a folder falls through", [&] {
             setString(kLogging, u"ConfigFile", platform::toUtf16((dir_ / "config").string()));
         }, "", 0},
        {"32-bit ConfigFile after the 64-bit one", [&] {
             writeFile(config);
             setString(kLogging32, u"ConfigFile", platform::toUtf16(config));
         }, config, 0},
        {"LocalRuntime without its file", [&] { setString(kDispatch, u"LocalRuntime", u"x"); }, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clearRegistry();
        fs::remove_all(dir_ / "config");
        fs::remove_all(dir_ / "bin" / "conf");
        c.arrange();
        LogUtil& util = build();
        if (c.expectedPath.empty()) {
            EXPECT_TRUE(util.UsesEmptyLogger());
            EXPECT_FALSE(util.UsesLibrary());
        } else {
            ASSERT_FALSE(util.UsesEmptyLogger());
            EXPECT_EQ(util.Logger()->GetLevel(), 1234);
            FakeState& state = fake(library);
            EXPECT_EQ(std::string(state.configPath), c.expectedPath);
            EXPECT_EQ(state.watchDelay, c.watchDelay);
            EXPECT_EQ(std::string(state.name), "tqsdk.TavrixKIVM710");
            EXPECT_EQ(std::string(state.lastMessage), "Logger 'tqsdk.TavrixKIVM710' created with level 1234");
        }
        util_.reset();
    }
    EXPECT_TRUE(events_.empty());
}

TEST_F(LogSetupTest, LibraryPlacesAndBadLibraries) {
    const std::string config = (dir_ / "config" / "kztlog.properties").string();
    writeFile(config);
    setString(kLogging, u"ConfigFile", platform::toUtf16(config));
    struct Case {
        const char* label;
        const char* kind;  // null: no library anywhere
        fs::path place;
        bool viaDispatch;
        bool logger;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"beside the module", "good", dir_ / "lib" / "libkztlog.so", false, true, {}},
        {"in x64", "good", dir_ / "lib" / "x64" / "libkztlog.so", false, true, {}},
        {"from the dispatch table", "good", dir_ / "elsewhere" / "libkztlog.so", true, true, {}},
        {"nowhere", nullptr, {}, false, false, {"failed to load libkztlog.dll"}},
        {"table only under ordinal 1", "ordinal", dir_ / "lib" / "libkztlog.so", false, true, {}},
        {"no tag", "notag", dir_ / "lib" / "libkztlog.so", false, false, {"libkztlog.dll has no valid export table"}},
        {"creation function outside the library", "outside", dir_ / "lib" / "libkztlog.so", false, false,
         {"libkztlog.dll has no valid export table"}},
        {"no object", "noobject", dir_ / "lib" / "libkztlog.so", false, false, {}},
        {"never configured", "unconfigured", dir_ / "lib" / "libkztlog.so", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_ / "lib");
        fs::remove_all(dir_ / "elsewhere");
        fs::create_directories(dir_ / "lib");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\v3");
        events_.clear();
        if (c.kind) install(fakeLibrary(c.kind), c.place);
        if (c.viaDispatch) {
            setNumber(u"Software\\Quorin\\TQSDK\\v3\\Dispatch\\logging", u"cuid", 0x3870DB28);
            setString(u"Software\\Quorin\\TQSDK\\v3\\Dispatch\\logging", u"path", platform::toUtf16(c.place.string()));
        }
        LogUtil& util = build();
        EXPECT_EQ(!util.UsesEmptyLogger(), c.logger);
        EXPECT_EQ(util.UsesLibrary(), c.kind != nullptr);  // the library stays loaded either way
        EXPECT_EQ(eventTexts(), c.events);
        if (c.kind && std::string(c.kind) == "unconfigured") {
            EXPECT_EQ(fake(c.place).configureCalls, 1);
            EXPECT_EQ(fake(c.place).released, 1);
        }
        util_.reset();
    }
}

// The logging library runs in every module: it is loaded only from a file no other user can change,
// wherever it was found.
class LoggingLibraryRule : public LogSetupTest, public ::testing::WithParamInterface<trusttest::Case> {};

TEST_P(LoggingLibraryRule, LoadsOnlyWhatNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    const std::string config = (dir_ / "config" / "kztlog.properties").string();
    writeFile(config);
    setString(kLogging, u"ConfigFile", platform::toUtf16(config));
    trusttest::Layout layout(fakeLibrary("good"));
    const std::string path = c.make(layout);
    setNumber(u"Software\\Quorin\\TQSDK\\v3\\Dispatch\\logging", u"cuid", 0x3870DB28);
    setString(u"Software\\Quorin\\TQSDK\\v3\\Dispatch\\logging", u"path", platform::toUtf16(path));
    LogUtil& util = build();
    EXPECT_EQ(util.UsesLibrary(), c.trusted);
    EXPECT_EQ(!util.UsesEmptyLogger(), c.trusted);
    EXPECT_EQ(eventTexts(), c.trusted ? std::vector<std::string>{} : std::vector<std::string>{"failed to load libkztlog.dll"});
    util_.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggingLibraryRule, ::testing::ValuesIn(trusttest::PathCases()), trusttest::CaseName());

TEST_F(LogSetupTest, GeneratedTracingConfigurationWithTheRealLibrary) {
    install(HX_TEST_KZTLOG, dir_ / "lib" / "libkztlog.so");
    setenv("QUORIN_LIBQWTNOTIFY64", "1", 1);
    testing::internal::CaptureStderr();
    LogUtil& util = build();
    const std::string traced = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(util.UsesEmptyLogger());
    EXPECT_EQ(util.Logger()->GetLevel(), 5000);
    // The library's tracing appender writes the message alone.
    EXPECT_EQ(traced, "Logger 'tqsdk.TavrixKIVM710' created with level 5000");
    const fs::path generated = dir_ / "tmp" / "tqsdk_logs" / "kztlog.properties";
    ASSERT_TRUE(fs::exists(generated));
    EXPECT_EQ(fs::file_size(generated), 0u);
    EXPECT_EQ(fs::status(dir_ / "tmp" / "tqsdk_logs").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(events_.empty());
}

TEST_F(LogSetupTest, TracingWithoutAWritableFolderGivesTheEmptyLogger) {
    install(fakeLibrary("good"), dir_ / "lib" / "libkztlog.so");
    setenv("QUORIN_LIBQWTNOTIFY64", "1", 1);
    fs::permissions(dir_ / "tmp", fs::perms::owner_read | fs::perms::owner_exec);
    if (::access((dir_ / "tmp").c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore permissions";
    EXPECT_TRUE(build().UsesEmptyLogger());
    EXPECT_FALSE(util_->UsesLibrary());
}

class TracingFileTest : public LogSetupTest {};

TEST_F(TracingFileTest, ExactLinesAndTruncation) {
    const fs::path folder = dir_ / "tmp" / "tqsdk_logs";
    const fs::path file = folder / "kztlog.properties";
    const std::string expected =
        "log4j.rootLogger = TRACE, QWT\n"
        "log4j.appender.QWT=org.apache.log4j.QWTAppender\n"
        "log4j.appender.QWT.layout=org.apache.log4j.PatternLayout\n"
        "log4j.appender.QWT.layout.ConversionPattern=%m\n";
    EXPECT_EQ(tqsdk::GetTemporaryLogFolder(places_.temporaryFolder), wide(folder) + u"/");
    ASSERT_EQ(tqsdk::WriteTracingConfiguration(wide(file)), 0);
    auto read = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(), expected);
    writeFile(file, std::string(4000, 'z'));
    ASSERT_EQ(tqsdk::WriteTracingConfiguration(wide(file)), 0);
    EXPECT_EQ(read(), expected);
}

TEST_F(TracingFileTest, PlantedLinksAndForeignFoldersAreRefused) {
    const fs::path victim = dir_ / "victim";
    writeFile(victim, "precious");
    struct Case {
        const char* label;
        std::function<fs::path()> arrange;  // gives the configuration path
    };
    const std::vector<Case> cases = {
        {"link at the file", [&] {
             const fs::path folder = dir_ / "t1" / "tqsdk_logs";
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all);
             fs::create_symlink(victim, folder / "kztlog.properties");
             return folder / "kztlog.properties";
         }},
        {"link at the folder", [&] {
             fs::create_directories(dir_ / "t2" / "real");
             fs::permissions(dir_ / "t2" / "real", fs::perms::owner_all);
             fs::create_directory_symlink(dir_ / "t2" / "real", dir_ / "t2" / "tqsdk_logs");
             return dir_ / "t2" / "tqsdk_logs" / "kztlog.properties";
         }},
        {"folder open to others", [&] {
             const fs::path folder = dir_ / "t3" / "tqsdk_logs";
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all);
             return folder / "kztlog.properties";
         }},
        {"no folder in the path", [] { return fs::path("kztlog.properties"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path = c.arrange();
        EXPECT_EQ(tqsdk::WriteTracingConfiguration(wide(path)), -3);
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    EXPECT_FALSE(fs::exists(dir_ / "t2" / "real" / "kztlog.properties"));
}

TEST_F(LogSetupTest, DispatchSearchVisitsGreatestNameFirst) {
    const auto entry = [&](const std::u16string& version, const std::u16string& sub, DWORD cuid, const std::u16string& path,
                           bool withCuid = true) {
        const std::u16string key = u"Software\\Quorin\\TQSDK\\" + version + u"\\Dispatch\\" + sub;
        if (withCuid) setNumber(key, u"cuid", cuid);
        setString(key, u"path", path);
    };
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"");
    entry(u"v1", u"a", 0x3870DB28, u"/v1");
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"/v1");
    entry(u"v10", u"a", 0x3870DB28, u"/v10");
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"/v10");
    entry(u"v9", u"a", 0x1111, u"/v9-other");
    entry(u"v9", u"b", 0, u"/v9-nocuid", false);
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"/v10");
    entry(u"v9", u"c", 0x3870DB28, u"/v9");
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"/v9");
    // Names that are not "v" and digits only are never visited.
    for (const char16_t* name : {u"vx", u"V99", u"v", u"v99a", u"w99"}) entry(name, u"a", 0x3870DB28, u"/wrong");
    EXPECT_EQ(tqsdk::FindLoggingLibraryPath(), u"/v9");
}

TEST(LogSetupNames, ModuleNamesAndFolders) {
    struct Case {
        const char16_t* path;
        const char16_t* name;
    };
    for (const Case& c : std::vector<Case>{{u"/usr/lib/libhxclient.so", u"libhxclient"},
                                           {u"/usr/lib/libhxclient.so.1", u"libhxclient"},
                                           {u"C:\\Program Files\\TavrixKIVM710.exe", u"TavrixKIVM710"},
                                           {u"dir/module.dll.so", u"module"},
                                           {u"/opt/bin/TavrixKIVM710", u"TavrixKIVM710"},
                                           {u"Upper.DLL", u"Upper.DLL"},
                                           {u"", u""}}) {
        EXPECT_EQ(tqsdk::ModuleNameFromPath(c.path), c.name);
    }
    for (const auto& [in, out] : std::vector<std::pair<std::u16string, std::u16string>>{
             {u"/a/b/c.so", u"/a/b/"}, {u"a\\b/c", u"a\\b/"}, {u"a/b\\c", u"a/b\\"}, {u"plain", u"plain"}}) {
        std::u16string path = in;
        tqsdk::TruncateToFolder(path);
        EXPECT_EQ(path, out);
    }
    EXPECT_STREQ(tqsdk::LevelName(2500), "VERBOSE");
    EXPECT_STREQ(tqsdk::LevelName(50000), "FATAL");
    EXPECT_STREQ(tqsdk::LevelName(20001), "");
}

TEST(LogSetupModule, ThisModulesInstanceAndTheTestSeam) {
    LogUtil& module = LogUtil::Module();
    EXPECT_NE(module.Logger(), nullptr);
    tqsdk::EmptyLogger replacement;
    module.ReplaceLoggerForTesting(&replacement);
    EXPECT_EQ(module.Logger(), &replacement);
    module.ReplaceLoggerForTesting(nullptr);
    EXPECT_NE(module.Logger(), &replacement);
}

}  // namespace
