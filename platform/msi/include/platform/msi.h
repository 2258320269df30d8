#pragma once
// Installer session stand-in: the installer's property calls on a session handle. A session is
// opened by whoever plays the installer (platform/msi_sim.h); custom actions get its handle.

#include "platform/errors.h"
#include "platform/types.h"

using MSIHANDLE = uint32_t;

constexpr UINT ERROR_INSTALL_FAILURE = 1603;
constexpr UINT ERROR_INVALID_HANDLE_STATE = 1609;

// A property that was never set reads as "". `cchValue` counts characters without the terminator;
// a short (or null) buffer gets ERROR_MORE_DATA and the length needed. An unknown handle:
// ERROR_INVALID_HANDLE.
UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value, LPDWORD cchValue);
// A null or empty value removes the property.
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value);
