// The logging library as a module loads it: through its export table, configured from a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kztlog/KZTLoggingService.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;

// Loads the logging library at run time and drives it only through its exported table, checking
// what it writes. SetUp makes a private temporary directory and loads the library. A test then
// gets a logger from create(), writes a properties file with write(), configures the logger with
// it, and compares the output with the expected text. The fixture owns the directory, the library
// handle and the logger from create(), and TearDown gives them back in reverse order of use.
class KztLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxkzt-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so tmpl holds the real directory name
        // only after this call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const std::u16string path = platform::toUtf16(HX_TEST_KZTLOG);
        library_ = LoadLibraryW(path.c_str());
        ASSERT_NE(library_, nullptr);
    }
    void TearDown() override {
        // The logger goes first because its code lives in the library; Release after FreeLibrary
        // would jump into unmapped memory. Both checks matter, since TearDown also runs when SetUp
        // stopped early.
        if (logger_) logger_->Release();
        if (library_) FreeLibrary(library_);
        fs::remove_all(dir_);
    }

    const KZTDLLExportEntry* table(LPCSTR name) {
        // The export is data, not a function, so the address itself is cast to the table entry.
        return reinterpret_cast<const KZTDLLExportEntry*>(GetProcAddress(library_, name));
    }

    KZTLoggingService* create() {
        const KZTDLLExportEntry* entry = table("KZTDLLExportTable");
        KZTBase* object = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
        // return one.
        EXPECT_EQ(entry->create(nullptr, nullptr, nullptr, entry, KZT_IID_LOGGING_SERVICE, &object), 0);
        EXPECT_NE(object, nullptr);
        // Kept for TearDown to release, so a test must not release it, and a second create() would
        // overwrite the first pointer.
        logger_ = static_cast<KZTLoggingService*>(object->QueryInstance(KZT_IID_LOGGING_SERVICE));
        return logger_;
    }

    std::u16string write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(dir_ / name) << text;
        return platform::toUtf16((dir_ / name).string());
    }

    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    HMODULE library_ = nullptr;
    KZTLoggingService* logger_ = nullptr;
};

TEST_F(KztLogTest, ExportTableByNameAndOrdinal) {
    const KZTDLLExportEntry* named = table("KZTDLLExportTable");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->tag, KZT_EXPORT_TABLE_TAG);
    // MAKEINTRESOURCEA puts ordinal 1 in the pointer value itself; both lookups must reach the
    // same address.
    EXPECT_EQ(table(MAKEINTRESOURCEA(1)), named);

    KZTBase* object = nullptr;
    EXPECT_EQ(named->create(nullptr, nullptr, nullptr, named, 0x1234, &object), KZT_STATUS_UNSUPPORTED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(named->create(nullptr, nullptr, nullptr, named, KZT_IID_LOGGING_SERVICE, &object), 0);
    EXPECT_EQ(object->QueryInstance(KZT_IID_LOGGING_SERVICE_EX), object);
    EXPECT_EQ(object->QueryInstance(KZT_IID_BASE), object);
    EXPECT_EQ(object->QueryInstance(0x3870DB2A), nullptr);
    // Made without create(), so logger_ is still null and TearDown would not release this object.
    object->Release();
}

TEST_F(KztLogTest, WritesThroughTheConfiguredFile) {
    KZTLoggingService* logger = create();
    EXPECT_FALSE(logger->IsConfigured());
    EXPECT_FALSE(logger->IsLevelEnabled(50000));
    EXPECT_EQ(logger->Configure(1, u"x", 0), KZT_STATUS_UNSUPPORTED);
    // A directory and a missing file both fail, and neither may leave the logger configured.
    EXPECT_EQ(logger->Configure(KZT_CONFIGURATION_PROPERTIES, platform::toUtf16(dir_.string()).c_str(), 0),
              KZT_STATUS_FAILED);
    EXPECT_EQ(logger->Configure(KZT_CONFIGURATION_PROPERTIES, u"/nonexistent/kztlog.properties", 0), KZT_STATUS_FAILED);
    EXPECT_FALSE(logger->IsConfigured());

    const std::string out = (dir_ / "out.log").string();
    const std::u16string config = write("kztlog.properties",
                                        "log4j.rootLogger = WARN, F\n"
                                        "log4j.logger.tqsdk.Module = DEBUG\n"
                                        "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                        "log4j.appender.F.File=" + out + "\n"
                                        "log4j.appender.F.Encoding=UTF-8\n"
                                        "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                        "log4j.appender.F.layout.ConversionPattern=%p %c %F:%L %m%n\n");
    ASSERT_EQ(logger->Configure(KZT_CONFIGURATION_PROPERTIES, config.c_str(), 0), 0);
    EXPECT_TRUE(logger->IsConfigured());
    // No name is set yet, so the root's WARN answers: 30000. After SetName the module's own DEBUG
    // gives 10000.
    EXPECT_EQ(logger->GetLevel(), 30000);
    EXPECT_EQ(logger->SetName(u"tqsdk.Module"), 0);
    EXPECT_EQ(logger->GetLevel(), 10000);
    EXPECT_TRUE(logger->IsLevelEnabled(10000));
    EXPECT_FALSE(logger->IsLevelEnabled(5000));

    // 20000 is under the root's 30000 but passes the module's 10000, and it still reaches the
    // root's appender F.
    logger->Log(20000, "narrow text", "src/dir/file.cpp", 12, "void f()");
    logger->LogWide(40000, u"wide \u00e9", "file.cpp", 13, "void g()");
    logger->Log(5000, "below the level", "file.cpp", 14, "void h()");
    // Read while the logger is still alive, so each line must already be flushed. The 5000 message
    // is absent.
    EXPECT_EQ(read("out.log"), "INFO tqsdk.Module src/dir/file.cpp:12 narrow text\nERROR tqsdk.Module file.cpp:13 wide \u00e9\n");
}

TEST_F(KztLogTest, GeneratedTracingConfigurationGoesToTheDebuggerOutput) {
    // The library has its own debugger-output sink, which is standard error.
    testing::internal::CaptureStderr();
    KZTLoggingService* logger = create();
    const std::u16string config = write("kztlog.properties",
                                        "log4j.rootLogger = TRACE, QWT\n"
                                        "log4j.appender.QWT=org.apache.log4j.QWTAppender\n"
                                        "log4j.appender.QWT.layout=org.apache.log4j.PatternLayout\n"
                                        "log4j.appender.QWT.layout.ConversionPattern=%m\n");
    ASSERT_EQ(logger->Configure(KZT_CONFIGURATION_PROPERTIES, config.c_str(), 0), 0);
    logger->SetName(u"tqsdk.Module");
    // No level is configured for this name, so it inherits the root's TRACE, 5000; the 2500
    // message below falls under it.
    EXPECT_EQ(logger->GetLevel(), 5000);
    logger->Log(5000, "traced", "f.cpp", 1, "f");
    logger->Log(2500, "verbose", "f.cpp", 2, "f");
    // The pattern has no %n, so the captured text ends without a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "traced");
}

}  // namespace
