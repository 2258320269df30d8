#pragma once
// The account the process runs as.

#include "platform/types.h"

// The user name of the effective user (its password-database entry, else the decimal user id).
// `size` is the buffer's room in characters; on success it becomes the length with the NUL. A
// buffer too small gives ERROR_INSUFFICIENT_BUFFER and the room needed in `size`; null arguments
// ERROR_INVALID_PARAMETER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
