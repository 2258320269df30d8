/*
 * Offers the Windows event log calls on top of syslog. A registered source is a handle that
 * carries only a name; ReportEventW looks it up, checks the type, joins the strings into one entry
 * and hands that to the replaceable sink or, without one, to syslog. Whichever of the two took it,
 * the entry is then also appended to the file named by HX_EVENTLOG_FILE, if that is set.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "SinkSlot.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/strings.h"

namespace {

class EventSource final : public platform::HandleObject {
public:
    explicit EventSource(std::string n) : name(std::move(n)) {}
    const std::string name;
};

platform::detail::SinkSlot<platform::EventLogSink> sinkSlot;  // empty: syslog

// syslog keeps one ident per process, so the ident is set and used under one lock.
std::mutex syslogMutex;

// Success and information events both fall to the default, LOG_INFO.
int priorityOf(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return LOG_ERR;
        case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
        default: return LOG_INFO;
    }
}

void writeSyslog(const platform::EventLogEntry& entry) {
    std::lock_guard lock(syslogMutex);
    // openlog may keep the pointer instead of copying the name, so entry.source has to live until
    // closelog.
    openlog(entry.source.c_str(), LOG_PID, LOG_USER);
    // The text goes in as an argument, so a percent sign in it is not taken for a format.
    syslog(priorityOf(entry.type), "%s", entry.text.c_str());
    closelog();
}

void appendToFile(const platform::EventLogEntry& entry) {
    const char* file = std::getenv("HX_EVENTLOG_FILE");
    if (!file || !*file) return;
    std::string line = entry.source + " " + std::to_string(entry.type) + " " + entry.text;
    // Line breaks become spaces so that one entry stays one line of the file.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. A failed
    // open is silent, and ReportEventW still returns TRUE.
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // One write per entry with O_APPEND, so entries of several processes never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

namespace platform {

EventLogSink setEventLogSink(EventLogSink sink) { return sinkSlot.exchange(std::move(sink)); }

}  // namespace platform

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (lpUNCServerName && *lpUNCServerName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return platform::insertHandle(std::make_shared<EventSource>(platform::toUtf8(lpSourceName)));
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    // The typed lookup keeps this call from closing a handle of another kind.
    if (!platform::lookupHandleAs<EventSource>(hEventLog)) return FALSE;
    return CloseHandle(hEventLog);
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings, DWORD,
                  LPCWSTR* lpStrings, LPVOID) {
    const auto source = platform::lookupHandleAs<EventSource>(hEventLog);
    if (!source) return FALSE;
    switch (wType) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE: break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    if (wNumStrings && !lpStrings) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::EventLogEntry entry{source->name, wType, wCategory, dwEventID, {}};
    // Strings are joined by single spaces: "disk" and "full" give "disk full". With no strings the
    // text stays empty and the entry is still reported.
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (i) entry.text += ' ';
        entry.text += platform::toUtf8(lpStrings[i]);
    }
    if (const auto sink = sinkSlot.current()) {
        (*sink)(entry);
    } else {
        writeSyslog(entry);
    }
    appendToFile(entry);
    return TRUE;
}
