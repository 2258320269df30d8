#pragma once
// Process-wide COM security. The descriptor is built with the calls of platform/security.h. The
// transport's own rules stay what decides who connects: a class socket is mode 0600, 0660 for the
// group HX_SERVICE_GROUP names (platform/com.h), and every peer's credentials are checked; granting
// the COM execute right to Everyone widens nothing beyond that group.

#include "platform/com.h"
#include "platform/security.h"

constexpr DWORD COM_RIGHTS_EXECUTE = 1;

constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD EOAC_DYNAMIC_CLOAKING = 0x40;
constexpr DWORD EOAC_DISABLE_AAA = 0x1000;
constexpr DWORD EOAC_NO_CUSTOM_MARSHAL = 0x2000;
constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119u);

// Once per process (RPC_E_TOO_LATE after that). The descriptor must be a valid absolute one with
// an access list; only authentication services chosen by COM (-1) are known.
HX_COM_API HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServices, void* authServiceList,
                                        void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList,
                                        DWORD capabilities, void* reserved3);
