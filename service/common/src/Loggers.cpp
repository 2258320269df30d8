// The in-process loggers, the event-log reporter and the record writer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"

namespace tqsdk {

const char* LevelName(int32_t level) {
    switch (level) {
        case LOG_VERBOSE: return "VERBOSE";
        case LOG_TRACE: return "TRACE";
        case LOG_DEBUG: return "DEBUG";
        case LOG_INFO: return "INFO";
        case LOG_WARN: return "WARN";
        case LOG_ERROR: return "ERROR";
        case LOG_FATAL: return "FATAL";
        // An empty text rather than null, so the result can go straight to "%s" in
        // LoggerDebugView::Write.
        default: return "";
    }
}

// The match is exact and case-sensitive: "WARN" gives LOG_WARN, while "warn" or an empty text
// falls through to LOG_INFO.
int32_t LevelFromName(const std::u16string& name) {
    static constexpr struct {
        const char16_t* name;
        int32_t level;
    } kLevels[] = {{u"FATAL", LOG_FATAL}, {u"ERROR", LOG_ERROR}, {u"WARN", LOG_WARN},       {u"INFO", LOG_INFO},
                   {u"DEBUG", LOG_DEBUG}, {u"TRACE", LOG_TRACE}, {u"VERBOSE", LOG_VERBOSE}};
    for (const auto& l : kLevels)
        if (name == l.name) return l.level;
    return LOG_INFO;
}

void* KZTBaseImpl::QueryInstance(uint32_t iid) {
    if (iid == KZT_IID_BASE || iid == KZT_IID_LOGGING_SERVICE || iid == KZT_IID_LOGGING_SERVICE_EX)
        return static_cast<KZTLoggingService*>(this);
    return nullptr;
}

void WriteRecord(KZTLoggingService* logger, int32_t level, const char* file, int line, const char* function,
                 const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 1023 and always terminates
    va_end(args);
    // The text is fully formatted here, so a logger must treat it as plain text and not as a
    // format again.
    logger->Log(level, buffer, file, line, function);
}

}  // namespace tqsdk

int32_t LoggerDebugView::SetName(const WCHAR* name) {
    // m_name has no lock, so set it before other threads log; InitDebugView does so before it
    // stores the logger.
    m_name = platform::toUtf8(name);
    return 0;
}

int32_t LoggerDebugView::SetLevel(int32_t level) {
    // Relaxed order is enough, because the level stands alone and publishes no other data.
    m_level.store(level, std::memory_order_relaxed);
    return 0;
}

void LoggerDebugView::Write(int32_t level, const char* message, const char* file, int32_t line) {
    // A record at exactly the set level is still written.
    if (level < m_level.load(std::memory_order_relaxed)) return;
    // Only a backslash ends the folder part; forward slashes stay in what is printed.
    const char* part = file ? file : "";
    if (const char* slash = std::strrchr(part, '\\')) part = slash + 1;
    // The name, level, file and line share these 1024 bytes with the message, so long prefixes
    // leave less room for it.
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%s: %s: %s: %d: %s\n", m_name.c_str(), tqsdk::LevelName(level), part,
                  static_cast<int>(line), message ? message : "");
    OutputDebugStringA(buffer);
}

void LoggerDebugView::Log(int32_t level, const char* message, const char* file, int32_t line, const char*) {
    Write(level, message, file, line);
}

void LoggerDebugView::LogWide(int32_t level, const WCHAR* message, const char* file, int32_t line, const char*) {
    // Write tests the level again; this earlier test spares the UTF-8 conversion for records that
    // would be dropped.
    if (level < m_level.load(std::memory_order_relaxed)) return;
    Write(level, platform::toUtf8(message).c_str(), file, line);
}

LoggerEventHandler::~LoggerEventHandler() {
    if (m_source) DeregisterEventSource(m_source);
}

bool LoggerEventHandler::Report(DWORD, const WCHAR* text) const {
    // Without a registered source nothing is reported, and the caller gets false rather than an
    // exception.
    if (!m_source) return false;
    // ReportEventW takes an array of strings; this one has a single entry, matching the count of 1
    // below.
    LPCWSTR strings[] = {text ? text : u""};
    return ReportEventW(m_source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr) != FALSE;
}
