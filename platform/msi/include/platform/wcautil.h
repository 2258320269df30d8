#pragma once
// The custom-action utility kit: one process-wide action context (opened by WcaInitialize, ended by
// WcaFinalize), property reads and log records. Each record is "<log name>:  <text>"; an error
// record's text is "Error 0x%x: " and the message.
//
// Formats are printf's, with "%ls" and "%S" taking a 16-bit string (LPCWSTR) and "%s" a UTF-8 one.

#include "platform/hresult.h"
#include "platform/msi.h"

enum LOGLEVEL { LOGMSG_TRACEONLY, LOGMSG_VERBOSE, LOGMSG_STANDARD };

// Fails with HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) for an unknown session and with
// HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE_STATE) while another context is open.
HRESULT WcaInitialize(MSIHANDLE install, const char* logName);
// Ends the context; returns ERROR_INSTALL_FAILURE for a failed result, else ERROR_SUCCESS.
UINT WcaFinalize(UINT result);
bool WcaIsVerbose();
// A copy of the property to release with ReleaseStr. Without an open context: E_UNEXPECTED.
HRESULT WcaGetProperty(LPCWSTR name, LPWSTR* value);
// Trace-only lines are never written; verbose ones only with verbose logging.
void WcaLog(LOGLEVEL level, const char* format, ...);
void WcaLogError(HRESULT hr, const char* format, ...);
void ReleaseStr(LPWSTR text);
