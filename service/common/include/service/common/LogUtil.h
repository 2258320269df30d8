#pragma once
// The per-module logger set-up. Each module that links this library owns one tqsdk::LogUtil, built
// while the module loads, which picks the module's logger once: the debugger-output logger when the
// registry names a level for the module, else the SDK logging library's logger when a configuration
// is found or generated and the library loads, else a logger that discards everything.
//
// Log calls go through TQ_LOG: the level is asked first, and only an enabled record is formatted.

#include <atomic>
#include <cstdint>
#include <string>

#include "kztlog/KZTLoggingService.h"
#include "platform/types.h"

namespace tqsdk {

constexpr int32_t LOG_VERBOSE = 2500;
constexpr int32_t LOG_TRACE = 5000;
constexpr int32_t LOG_DEBUG = 10000;
constexpr int32_t LOG_INFO = 20000;
constexpr int32_t LOG_WARN = 30000;
constexpr int32_t LOG_ERROR = 40000;
constexpr int32_t LOG_FATAL = 50000;

// The name of exactly these values; "" for any other.
const char* LevelName(int32_t level);
// The value of a level name, compared exactly; any other text gives LOG_INFO.
int32_t LevelFromName(const std::u16string& name);

// The common base of the in-process loggers: answers the ids 0, 0x3870DB28 and 0x3870DB29, and
// Release deletes the object.
class KZTBaseImpl : public KZTLoggingService {
public:
    void* QueryInstance(uint32_t iid) override;
    void Release() override { delete this; }
};

// Discards everything; nothing is ever enabled.
class EmptyLogger final : public KZTBaseImpl {
public:
    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t) override { return 0; }
    bool IsLevelEnabled(int32_t) override { return false; }
    int32_t GetLevel() override { return 0; }
    void Log(int32_t, const char*, const char*, int32_t, const char*) override {}
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}
};

}  // namespace tqsdk

// Writes "<name>: <level name>: <file>: <line>: <message>\n" to the debugger output, cut at 1023
// bytes. Name and level are set during the set-up only; records may be written from any thread.
class LoggerDebugView final : public tqsdk::KZTBaseImpl {
public:
    explicit LoggerDebugView(int32_t level) : m_level(level) {}
    int32_t SetName(const WCHAR* name) override;
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t level) override;
    bool IsLevelEnabled(int32_t level) override { return level >= m_level.load(std::memory_order_relaxed); }
    int32_t GetLevel() override { return m_level.load(std::memory_order_relaxed); }
    void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) override;
    void LogWide(int32_t level, const WCHAR* message, const char* file, int32_t line, const char* function) override;
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

private:
    void Write(int32_t level, const char* message, const char* file, int32_t line);
    std::atomic<int32_t> m_level;
    std::string m_name;  // UTF-8
};

// Reports failures of the set-up to the event log, as error entries.
class LoggerEventHandler {
public:
    explicit LoggerEventHandler(HANDLE source = nullptr) : m_source(source) {}
    ~LoggerEventHandler();
    LoggerEventHandler(const LoggerEventHandler&) = delete;
    LoggerEventHandler& operator=(const LoggerEventHandler&) = delete;
    bool Report(DWORD, const WCHAR* text) const;

private:
    HANDLE m_source;
};

namespace tqsdk {

namespace detail {
// The module's logger as log calls read it: the empty logger until the module's LogUtil has chosen.
extern EmptyLogger& g_bootLogger;
extern std::atomic<KZTLoggingService*> g_moduleLogger;
}  // namespace detail

// This module's logger; never null. Read from any thread, without a lock.
inline KZTLoggingService* ModuleLogger() { return detail::g_moduleLogger.load(std::memory_order_acquire); }

// Where the set-up looks. Folders end with '/'.
struct LogSetupPlaces {
    std::u16string moduleName;        // the module's file name, cut at ".dll", ".exe" or ".so"
    std::u16string libraryFolder;     // of a loaded "libkztsession.so", else of the module
    std::u16string executableFolder;  // base of a relative "ConfigFile"
    std::u16string temporaryFolder;   // the user's temporary folder
    std::u16string eventSource;       // the executable's path

    // The places of the module that holds `addressInModule`, for the running process.
    static LogSetupPlaces ForModule(const void* addressInModule);
};

// The file name without its folder, cut at the first ".dll", ".exe" or ".so".
std::u16string ModuleNameFromPath(const std::u16string& path);
// Cuts after the last '/' or '\'; a path with neither is left unchanged.
void TruncateToFolder(std::u16string& path);
// The user's temporary folder ($TMPDIR, else /tmp) followed by "tqsdk_logs/".
std::u16string GetTemporaryLogFolder(const std::u16string& temporaryFolder);
// Writes the four lines of the generated tracing configuration into a private folder (created 0700
// when missing, refused when it is a link, someone else's or open to others), never following a
// link at the file. 0 on success, -3 otherwise.
int WriteTracingConfiguration(const std::u16string& path);
// The library path of the SDK's dispatch table (HKLM Software\Quorin\TQSDK\v<digits>\Dispatch\*,
// "cuid" 0x3870DB28, "path"), searching the greatest version name first; empty when none.
std::u16string FindLoggingLibraryPath();

class LogUtil {
public:
    explicit LogUtil(const LogSetupPlaces& places) : LogUtil(places, false) {}
    ~LogUtil();
    LogUtil(const LogUtil&) = delete;
    LogUtil& operator=(const LogUtil&) = delete;

    // Never null once constructed. Read from any thread.
    KZTLoggingService* Logger() const { return m_logger.load(std::memory_order_acquire); }
    bool UsesEmptyLogger() const { return Logger() == &m_emptyLogger; }
    bool UsesLibrary() const { return m_library != nullptr; }

    // This module's instance, built while the module loads; it publishes its logger to ModuleLogger.
    static LogUtil& Module();

    // Tests only: makes `logger` (not owned; null restores the chosen one) the one records go to.
    void ReplaceLoggerForTesting(KZTLoggingService* logger);

private:
    LogUtil(const LogSetupPlaces& places, bool moduleInstance);
    void Publish();
    void Init(const WCHAR*);
    bool InitDebugView();
    void InitLibrary();
    KZTLoggingService* CreateLibraryLogger(const std::u16string& path, int32_t watchDelay);

    std::atomic<KZTLoggingService*> m_logger{nullptr};
    EmptyLogger m_emptyLogger;
    HMODULE m_library = nullptr;
    LoggerEventHandler m_eventHandler;
    LogSetupPlaces m_places;
    KZTLoggingService* m_chosen = nullptr;  // what Init chose, kept while a test replaces it
    bool m_moduleInstance = false;
};

// Formats into 1024 bytes (cut at 1023, always terminated) and hands the record to `logger`.
void WriteRecord(KZTLoggingService* logger, int32_t level, const char* file, int line, const char* function,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace tqsdk

#define TQ_LOG(level, ...)                                                                         \
    do {                                                                                           \
        KZTLoggingService* tqLogger_ = ::tqsdk::ModuleLogger();                                    \
        if (tqLogger_->IsLevelEnabled(level))                                                      \
            ::tqsdk::WriteRecord(tqLogger_, level, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)
