#pragma once
// Process-wide COM security and the few security-descriptor calls a server uses to build its
// descriptor. The transport's own rules stay what decides who connects: a class socket is mode 0600,
// 0660 for the group HX_SERVICE_GROUP names (platform/com.h), and every peer's credentials are
// checked; granting the COM execute right to Everyone widens nothing beyond that group.

#include "platform/com.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr DWORD SECURITY_WORLD_RID = 0;

struct ACL;
using PACL = ACL*;

struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

enum ACCESS_MODE : int { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
enum TRUSTEE_FORM : int { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME };
enum TRUSTEE_TYPE : int { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP, TRUSTEE_IS_DOMAIN, TRUSTEE_IS_ALIAS,
                          TRUSTEE_IS_WELL_KNOWN_GROUP };
struct TRUSTEE_W {
    TRUSTEE_W* pMultipleTrustee;
    int MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // a PSID for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
constexpr DWORD NO_INHERITANCE = 0;
constexpr DWORD COM_RIGHTS_EXECUTE = 1;

constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD EOAC_DYNAMIC_CLOAKING = 0x40;
constexpr DWORD EOAC_DISABLE_AAA = 0x1000;
constexpr DWORD EOAC_NO_CUSTOM_MARSHAL = 0x2000;
constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119u);

// Security identifiers: free with FreeSid (allocated) or LocalFree (converted from text, "S-1-…").
HX_COM_API BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount,
                                         DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6,
                                         DWORD s7, PSID* sid);
HX_COM_API PVOID FreeSid(PSID sid);
HX_COM_API BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
// An access list of the entries (trustees given as SIDs); free it with LocalFree.
HX_COM_API DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl);
HX_COM_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
HX_COM_API BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
HX_COM_API BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted);
HX_COM_API BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);

// Once per process (RPC_E_TOO_LATE after that). The descriptor must be an initialised absolute one
// with an access list; only authentication services chosen by COM (-1) are known.
HX_COM_API HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServices, void* authServiceList,
                                        void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList,
                                        DWORD capabilities, void* reserved3);
