#pragma once
// The event log: entries go to syslog with the source name as the ident (error → LOG_ERR, warning →
// LOG_WARNING, information and success → LOG_INFO, audit types → LOG_NOTICE), and are also appended
// as lines "<source> <type> <text>" to the file named by HX_EVENTLOG_FILE when it is set (line
// breaks inside the text become blanks, so one entry stays one line).
//
// This library is linked statically: each module has its own sink (below), while the syslog and
// the file are shared by every module. Thread-safe.

#include <functional>
#include <string>

#include "platform/types.h"

using PSID = void*;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local machine (null or empty server name; otherwise ERROR_NOT_SUPPORTED). A null or
// empty source fails with ERROR_INVALID_PARAMETER. The handle is closed by DeregisterEventSource.
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);
// The entry's text is its insertion strings joined by blanks (a null string counts as empty); the
// raw data is not kept. An unknown handle fails with ERROR_INVALID_HANDLE, an unknown type with
// ERROR_INVALID_PARAMETER.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);

namespace platform {

struct EventLogEntry {
    std::string source;  // UTF-8
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::string text;  // UTF-8
};

// Receives this module's entries in place of syslog (the file still gets them); called on the
// reporting thread, outside every lock of this library. Returns the previous sink; an empty sink
// restores syslog.
using EventLogSink = std::function<void(const EventLogEntry&)>;
EventLogSink setEventLogSink(EventLogSink sink);

}  // namespace platform
