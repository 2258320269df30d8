#pragma once
// The RPC run time's UUID calls: fresh random UUIDs and their 36-character string form.

#include "platform/types.h"

using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_WSTR = WCHAR*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;

// A random (version 4) UUID.
RPC_STATUS UuidCreate(UUID* uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal, no braces; free with RpcStringFreeW.
RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* text);
// Frees the string and sets it to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
