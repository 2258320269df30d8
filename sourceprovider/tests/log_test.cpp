// Records of the component logger and function tracing.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "capture_logger.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

using sourceprovider_test::CaptureScope;

namespace {

constexpr int32_t kTrace = 5000, kDebug = 10000, kInfo = 20000;

// Three scopes give six records. The third is left by an exception, and its exit line is still
// written because the destructor runs during unwinding, before the handler is entered.
TEST(ProviderTracing, EntryAndExitLinesAtTrace) {
    CaptureScope capture(kTrace);
    { kiv::ScopeLog trace("ServiceStatusNotifier::ServiceStatusNotifier"); }
    { kiv::ScopeLog trace("FrameProviderBase::Start", u"Color"); }
    try {
        kiv::ScopeLog trace("FrameProviderBase::Stop", u"Depth");
        throw std::runtime_error("leaves");
    } catch (const std::runtime_error&) {
    }
    const auto& r = capture.logger.records;
    ASSERT_EQ(r.size(), 6u);
    // Without a detail the entry line ends in a blank and has no second dash. The exit line uses
    // one format for both constructors, so it ends in " - " with nothing after it.
    const char* expected[] = {"ENTER - ServiceStatusNotifier::ServiceStatusNotifier ",
                              "EXIT - ServiceStatusNotifier::ServiceStatusNotifier - ",
                              "ENTER - FrameProviderBase::Start - Color",
                              "EXIT - FrameProviderBase::Start - Color",
                              "ENTER - FrameProviderBase::Stop - Depth",
                              "EXIT - FrameProviderBase::Stop - Depth"};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].message, expected[i]);
        EXPECT_EQ(r[i].level, kTrace);
        EXPECT_EQ(r[i].file, "TqsdkLog");
        // The function text comes from __PRETTY_FUNCTION__, whose exact form depends on the
        // compiler, so only a part of it is looked for.
        EXPECT_NE(r[i].function.find("ScopeLog"), std::string::npos);
    }
}

// A silent trace costs one level query in the constructor and one in the destructor; neither goes
// on to format a message.
TEST(ProviderTracing, BelowTraceOnlyTheLevelIsAsked) {
    CaptureScope capture(kDebug);
    { kiv::ScopeLog trace("Quiet::Function", u"Infrared"); }
    EXPECT_TRUE(capture.logger.records.empty());
    EXPECT_EQ(capture.logger.queries, 2);  // one at entry, one at exit
}

TEST(ProviderLog, WideTextsAndTheCutAt1022Characters) {
    CaptureScope capture(kInfo);
    // The format is rewritten before printing: "%S" becomes "%s" and its wide argument is
    // narrowed. "%%" is stepped over as a pair, so the S after it stays and the output ends in
    // "%S".
    TQSDK_LOG(kInfo, "Unit", "a %S b %s %d %%S", u"wide", "narrow", 5);
    TQSDK_LOG(kInfo, "Unit", "%S", std::u16string(u"owned"));
    TQSDK_LOG(kDebug, "Unit", "%s", "below the level");
    // vsnprintf is given a size of 1023 and keeps one place for the terminator, which leaves 1022
    // characters. Lengths 1021 and 1022 come through whole, while 1023 and 3000 are both cut to
    // 1022.
    for (size_t length : {1021u, 1022u, 1023u, 3000u}) TQSDK_LOG(kInfo, "Unit", "%s", std::string(length, 'x').c_str());
    const auto& r = capture.logger.records;
    // Two records from the wide texts and four from the lengths; the debug line is below the
    // threshold and adds none.
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].message, "a wide b narrow 5 %S");
    EXPECT_EQ(r[0].file, "Unit");
    EXPECT_EQ(r[1].message, "owned");
    EXPECT_EQ(r[2].message.size(), 1021u);
    EXPECT_EQ(r[3].message.size(), 1022u);
    EXPECT_EQ(r[4].message.size(), 1022u);
    EXPECT_EQ(r[5].message.size(), 1022u);
}

// Uses no CaptureScope, so this is the logger set up while the component loaded.
TEST(ProviderLog, TheComponentLoggerIsAlwaysThere) {
    ASSERT_NE(TavrixCam::ComponentLogger(), nullptr);
    TQSDK_LOG(kInfo, "Unit", "%s", "goes somewhere or nowhere, without failing");
}

}  // namespace

namespace {

// Points the registry and the event log at a fresh temporary directory. The loggers are set up
// when a module loads, so the variables and levels must be in place before Levels loads the probe.
class ProviderLoggers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hxprovlog-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so pattern holds the real path
        // only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("HX_REGISTRY_PATH", (dir_ + "/registry").c_str(), 1);
        setenv("HX_EVENTLOG_FILE", (dir_ + "/events").c_str(), 1);
        unsetenv("QUORIN_LIBQWTNOTIFY64");
    }
    void TearDown() override {
        unsetenv("HX_REGISTRY_PATH");
        unsetenv("HX_EVENTLOG_FILE");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    static void SetLevel(const char16_t* name, const std::u16string& level) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  0);
        // The size is in bytes and includes the terminator: "TRACE" gives (5 + 1) * 2 = 12.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(level.c_str()), DWORD((level.size() + 1) * 2));
        RegCloseKey(key);
    }
    // The component's and the module's logger levels of a fresh load of the probe module.
    static std::pair<int, int> Levels() {
        HMODULE module = LoadLibraryW(platform::toUtf16(HX_TEST_PROBE_MODULE).c_str());
        EXPECT_NE(module, nullptr);
        if (!module) return {-1, -1};
        auto component = reinterpret_cast<int (*)()>(GetProcAddress(module, "hxProviderComponentLevel"));
        auto own = reinterpret_cast<int (*)()>(GetProcAddress(module, "hxProviderModuleLevel"));
        // A missing export gives -1, which no test expects, so it cannot pass for a level.
        std::pair<int, int> levels{component ? component() : -1, own ? own() : -1};
        // Unloading lets the next call run the load-time setup again; the levels are plain numbers
        // by now and outlive the module.
        FreeLibrary(module);
        return levels;
    }
    std::string dir_;
};

// Different levels under the two names show that each logger reads its own setting; with equal
// ones a mix-up would go unnoticed.
TEST_F(ProviderLoggers, ComponentLoggerIsNamedAPPLoggerM710AndTheOtherAfterTheModule) {
    SetLevel(u"APPLoggerM710", u"TRACE");
    SetLevel(u"libsourceprovider_probe", u"ERROR");
    EXPECT_EQ(Levels(), std::make_pair(5000, 40000));
}

// The registry in the new directory holds no levels, and both loggers then report 0.
TEST_F(ProviderLoggers, WithoutSettingsBothDiscardEverything) {
    EXPECT_EQ(Levels(), std::make_pair(0, 0));
}

}  // namespace
