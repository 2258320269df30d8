/*
 * Packs severity, facility and code into one signed 32-bit value, so the sign alone tells success
 * from failure. Win32 errors are wrapped into that layout by one function and taken apart again by
 * two masks; the constants are complete values in the same layout.
 */
#pragma once
// HRESULT tests and the codes the system uses.

#include "platform/types.h"

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The codes are written as unsigned hex with the top bit set; the cast keeps the bits and makes
// them negative.
constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }
// Zero, and values whose top bit is already set, pass through unchanged, so converting twice is
// harmless. Otherwise 5 becomes 0x80070005, which equals E_ACCESSDENIED; bits above the low 16 are
// dropped.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
    return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                          : static_cast<HRESULT>((err & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFFu; }
// The mask removes the severity bit: 0x80070057 gives 0x8007, then 7.
constexpr DWORD HRESULT_FACILITY(HRESULT hr) { return (static_cast<DWORD>(hr) >> 16) & 0x1FFFu; }

constexpr HRESULT S_OK = 0;
// Not negative, so SUCCEEDED accepts it; only a comparison with S_OK tells the two apart.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
// Wraps 14, ERROR_OUTOFMEMORY; converting ERROR_NOT_ENOUGH_MEMORY (8) gives 0x80070008, which does
// not compare equal.
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT E_BOUNDS = MakeHResult(0x8000000Bu);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000Au);
constexpr HRESULT E_ILLEGAL_METHOD_CALL = MakeHResult(0x8000000Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FDu);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105u);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = MakeHResult(0x800706BAu);  // the RPC server is unavailable
// Facility 7 with code 0x6BE, so HRESULT_CODE gives 1726.
constexpr HRESULT RPC_S_CALL_FAILED_HR = MakeHResult(0x800706BEu);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802Bu);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
