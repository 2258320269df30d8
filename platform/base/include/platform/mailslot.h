#pragma once
// Mailslots: one reader receives whole messages that writers of the same user send to a name
// "\\.\mailslot\<name>". The reader is a datagram socket "<runtime>/mailslot/<name>", '\' as '/',
// in folders of mode 0700 under this user's runtime folder (platform/shm.h), so only this user's
// processes reach it. Writers open the name with CreateFileW and send with WriteFile; the reader
// reads with ReadFile (platform/file.h). Messages sent to a mailslot that is re-created after a
// writer opened it do not reach the new one: the writer opens the name again.

#include "platform/handles.h"
#include "platform/types.h"

constexpr DWORD MAILSLOT_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr DWORD MAILSLOT_NO_MESSAGE = 0xFFFFFFFFu;

// `name` is "\\.\mailslot\" followed by one or more parts separated by '\'; a part may not be empty,
// "." or "..", nor hold '/' (ERROR_INVALID_NAME). `maxMessageSize` is accepted and not enforced.
// `readTimeout` is 0 (a read without a message fails at once) or
// MAILSLOT_WAIT_FOREVER; a timed read would wait outside the clock seam, so other values give
// ERROR_INVALID_PARAMETER. A mailslot of that name that is still read gives ERROR_ALREADY_EXISTS;
// one whose reader died is replaced. ERROR_FILENAME_EXCED_RANGE when the socket path is too long,
// ERROR_PATH_NOT_FOUND when the runtime folder cannot be made private. The socket goes with the
// handle (CloseHandle).
HANDLE CreateMailslotW(LPCWSTR name, DWORD maxMessageSize, DWORD readTimeout, LPSECURITY_ATTRIBUTES attributes);
