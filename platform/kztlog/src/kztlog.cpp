// The SDK logging library: a KZTLoggingService that writes its records through log4cxx, configured
// from a properties file (log4j property syntax) in a logger hierarchy of its own, so that it never
// changes the configuration of another log4cxx user in the same process.

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/file.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/hierarchy.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/spi/loggingevent.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

#include "kztlog/KZTLoggingService.h"
#include "platform/process.h"
#include "platform/strings.h"

// C linkage keeps the names unmangled, so they can be looked up as plain strings and named by the
// alias below; default visibility keeps them exported even in a build that hides symbols.
#define KZT_EXPORT extern "C" __attribute__((visibility("default")))

namespace log4cxx {

// "org.apache.log4j.QWTAppender": sends each formatted record to the debugger output.
class QWTAppender final : public AppenderSkeleton {
public:
    // Registers the class with log4cxx so that a properties file can name it; nothing in this code
    // creates one directly.
    DECLARE_LOG4CXX_OBJECT(QWTAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(QWTAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void close() override {}
    bool requiresLayout() const override { return true; }

protected:
    void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override {
        LogString text;
        if (const LayoutPtr layout = getLayout()) {
            layout->format(text, event, pool);
        } else {
            text = event->getRenderedMessage();
        }
        // The character type of LogString depends on how log4cxx was built, so the text is
        // converted before the narrow-character call.
        std::string narrow;
        helpers::Transcoder::encode(text, narrow);
        OutputDebugStringA(narrow.c_str());
    }
};

IMPLEMENT_LOG4CXX_OBJECT(QWTAppender)

}  // namespace log4cxx

namespace {

// Rounds a number down to the nearest named level: 35000 gives warn, 4999 gives VERBOSE, and
// anything under 2500 gives ALL.
log4cxx::LevelPtr levelOf(int32_t level) {
    static const log4cxx::LevelPtr verbose = std::make_shared<log4cxx::Level>(2500, LOG4CXX_STR("VERBOSE"), 7);
    if (level >= 50000) return log4cxx::Level::getFatal();
    if (level >= 40000) return log4cxx::Level::getError();
    if (level >= 30000) return log4cxx::Level::getWarn();
    if (level >= 20000) return log4cxx::Level::getInfo();
    if (level >= 10000) return log4cxx::Level::getDebug();
    if (level >= 5000) return log4cxx::Level::getTrace();
    if (level >= 2500) return verbose;
    return log4cxx::Level::getAll();
}

std::string fileName(const char* path) {
    std::string name = path ? path : "";
    // Accepts both separators, so a path ending in "src\a.cpp" or "src/a.cpp" gives "a.cpp". A
    // null path gives an empty name.
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

class LoggingService final : public KZTLoggingService {
public:
    void* QueryInstance(uint32_t iid) override {
        if (iid == KZT_IID_BASE || iid == KZT_IID_LOGGING_SERVICE || iid == KZT_IID_LOGGING_SERVICE_EX) return this;
        return nullptr;
    }
    // There is no reference count: one Release ends the object, and with it every pointer obtained
    // through QueryInstance.
    void Release() override { delete this; }

    int32_t SetName(const WCHAR* name) override {
        std::lock_guard lock(mutex_);
        name_ = platform::toUtf8(name);
        // Does nothing until a hierarchy exists. Configure attaches again with the remembered
        // name, so the two calls may come in either order.
        attachLogger();
        return KZT_STATUS_OK;
    }

    int32_t Configure(int32_t kind, const WCHAR* path, int32_t) override {
        if (kind != KZT_CONFIGURATION_PROPERTIES) return KZT_STATUS_UNSUPPORTED;
        const std::string file = platform::toUtf8(path);
        struct stat st {};
        if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return KZT_STATUS_FAILED;
        // The new hierarchy is built aside and without the lock, so a file that fails to configure
        // leaves the current logger working and writers are not held up by the parsing.
        auto hierarchy = log4cxx::Hierarchy::create();
        const auto status = log4cxx::PropertyConfigurator().doConfigure(log4cxx::File(file), hierarchy);
        if (status != log4cxx::spi::ConfigurationStatus::Configured) return KZT_STATUS_FAILED;
        std::lock_guard lock(mutex_);
        // Closes the appenders of the replaced configuration before its last reference here is
        // dropped.
        if (hierarchy_) hierarchy_->shutdown();
        hierarchy_ = hierarchy;
        attachLogger();
        // Set after attachLogger has stored the threshold, so IsLevelEnabled does not pair a first
        // configuration with the initial threshold.
        configured_ = true;
        return KZT_STATUS_OK;
    }

    bool IsConfigured() override { return configured_; }

    int32_t SetLevel(int32_t level) override {
        std::lock_guard lock(mutex_);
        if (logger_) logger_->setLevel(levelOf(level));
        // With a logger, the threshold is the rounded level, so 35000 is stored as 30000. Without
        // one the number is kept as given.
        threshold_ = logger_ ? logger_->getEffectiveLevel()->toInt() : level;
        return KZT_STATUS_OK;
    }

    // Reads only atomics, so callers can test a level without waiting for the lock.
    bool IsLevelEnabled(int32_t level) override { return configured_ && level >= threshold_.load(); }
    int32_t GetLevel() override { return threshold_; }

    void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) override {
        write(level, message ? message : "", file, line, function);
    }
    void LogWide(int32_t level, const WCHAR* message, const char* file, int32_t line,
                 const char* function) override {
        write(level, platform::toUtf8(message), file, line, function);
    }
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    ~LoggingService() override {
        if (hierarchy_) hierarchy_->shutdown();
    }

private:
    // With mutex_ held.
    void attachLogger() {
        if (!hierarchy_) return;
        logger_ = name_.empty() ? hierarchy_->getRootLogger() : hierarchy_->getLogger(name_);
        // The configured level, possibly inherited from a parent logger, replaces whatever
        // threshold was stored before.
        threshold_ = logger_->getEffectiveLevel()->toInt();
    }

    void write(int32_t level, const std::string& message, const char* file, int32_t line, const char* function) {
        log4cxx::LoggerPtr logger;
        {
            // Only the pointer is copied under the lock. Formatting and output then run without
            // it, and the copy keeps the logger object alive if Configure replaces it meanwhile.
            std::lock_guard lock(mutex_);
            logger = logger_;
        }
        // Before a successful Configure there is no logger, and records are dropped.
        if (!logger || level < threshold_) return;
        const std::string shortName = fileName(file);
        // Messages are UTF-8 whatever the process's locale says.
        log4cxx::LogString text;
        log4cxx::helpers::Transcoder::decodeUTF8(message, text);
        // The forced call skips log4cxx's own level test, which the threshold check above has
        // already stood in for. shortName is a named local so that its characters outlast the
        // call.
        logger->forcedLogLS(levelOf(level), text,
                          log4cxx::spi::LocationInfo(file ? file : "", shortName.c_str(), function ? function : "", line));
    }

    std::mutex mutex_;
    std::string name_;                        // GUARDED_BY(mutex_)
    log4cxx::HierarchyPtr hierarchy_;         // GUARDED_BY(mutex_)
    log4cxx::LoggerPtr logger_;               // GUARDED_BY(mutex_)
    std::atomic<bool> configured_{false};
    // The info level by levelOf's scale, in force until SetLevel or a configuration replaces it.
    std::atomic<int32_t> threshold_{20000};
};

int32_t createLoggingService(KZTSession*, KZTSchedulerService*, void*, const KZTDLLExportEntry*, uint32_t iid,
                             KZTBase** object) {
    if (!object) return KZT_STATUS_FAILED;
    *object = nullptr;
    // Unknown ids are refused before anything is allocated, leaving the output null. On success
    // the caller owns the object and ends it with Release.
    if (iid != KZT_IID_LOGGING_SERVICE && iid != KZT_IID_LOGGING_SERVICE_EX && iid != KZT_IID_BASE)
        return KZT_STATUS_UNSUPPORTED;
    *object = new LoggingService;
    return KZT_STATUS_OK;
}

}  // namespace

KZT_EXPORT const KZTDLLExportEntry KZTDLLExportTable = {nullptr, &createLoggingService, KZT_EXPORT_TABLE_TAG, 0};
// A second name for the same object, not a copy, so both exports have one address. An alias needs
// its target defined in this same source file.
KZT_EXPORT const KZTDLLExportEntry KZTDLLExportTable_1 __attribute__((alias("KZTDLLExportTable")));
