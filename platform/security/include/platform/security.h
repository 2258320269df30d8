#pragma once
// Security descriptors, ACLs, ACEs and SIDs in their binary layouts, and the calls that build and
// edit them. There is no access check here: the layouts exist so that stored descriptors (such as a
// COM server's launch permission) can be read and written as the system stores them.
//
// Allocations handed out are freed with FreeSid (AllocateAndInitializeSid) or LocalFree
// (ConvertStringSidToSidW, SetEntriesInAclW); every other call works in caller-provided memory.
// Failures return FALSE with the last error set (SetEntriesInAclW returns its error).

#include "platform/errors.h"
#include "platform/types.h"

using ACCESS_MASK = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

// The SID starts at SidStart and runs to the end of the entry.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using SYSTEM_AUDIT_ACE = ACCESS_ALLOWED_ACE;
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;
using PACCESS_DENIED_ACE = ACCESS_DENIED_ACE*;

// Absolute form: the parts are pointers to memory of their own.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};

// Self-relative form: the parts follow the header in one block, found by their offsets (0: none).
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

struct ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
};
struct ACL_REVISION_INFORMATION {
    DWORD AclRevision;
};
enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation = 2 };

// Entries of an access list as SetEntriesInAclW takes them.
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

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;
constexpr DWORD ERROR_NO_SECURITY_ON_OBJECT = 1350;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_REVISION_MISMATCH = 1306;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD ACL_REVISION = 2;
constexpr DWORD ACL_REVISION_DS = 4;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;

// Inheritance of an entry: its flags, as EXPLICIT_ACCESS_W::grfInheritance gives them.
constexpr DWORD NO_INHERITANCE = 0;
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// Well-known authorities and relative ids.
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
constexpr DWORD SECURITY_PRINCIPAL_SELF_RID = 10;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;

// SIDs
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID* sid);
// Returns null; frees what AllocateAndInitializeSid handed out.
PVOID FreeSid(PSID sid);
DWORD GetSidLengthRequired(BYTE subAuthorityCount);
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);
BOOL IsValidSid(PSID sid);
// Only meaningful for a valid SID.
DWORD GetLengthSid(PSID sid);
// ERROR_INSUFFICIENT_BUFFER when the destination is shorter than the SID.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// FALSE with ERROR_SUCCESS for two valid SIDs that differ.
BOOL EqualSid(PSID a, PSID b);
// "S-1-<authority>-<sub>…" in decimal, one to 15 sub-authorities; free with LocalFree. Other text
// fails with ERROR_INVALID_SID, a null argument with ERROR_INVALID_PARAMETER.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// The local machine (null or empty system name) knows one account, "LocalService" (any case, also
// with the domain "NT AUTHORITY\"): S-1-5-19 in the domain "NT AUTHORITY", a well-known group.
// Other names fail with ERROR_NONE_MAPPED; another machine with ERROR_INVALID_PARAMETER. A SID or
// domain buffer that is null or short fails with ERROR_INSUFFICIENT_BUFFER and both sizes set
// (the domain's in characters with its terminator).
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domainName,
                        LPDWORD domainSize, PSID_NAME_USE use);

// ACLs. Entries are walked by their sizes; an entry shorter than 8 bytes, or one that runs past the
// ACL's size, makes the ACL invalid (ERROR_INVALID_ACL) for the calls that walk it.
BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD informationLength, ACL_INFORMATION_CLASS infoClass);
// ERROR_INVALID_PARAMETER for an index past the last entry.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
// Inserts the entries of aceList (aceListLength bytes, walked by size) before entry `startingIndex`;
// MAXDWORD appends. ERROR_ALLOTTED_SPACE_EXCEEDED when they do not fit.
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength);
BOOL DeleteAce(PACL acl, DWORD index);
BOOL AddAccessAllowedAce(PACL acl, DWORD aceRevision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD aceRevision, ACCESS_MASK mask, PSID sid);
// A new ACL (free with LocalFree) of the entries, trustees given as SIDs: the deny entries first,
// then the grant and set ones, each in the order given; revoke and unused entries add nothing.
// Merging into an existing list is not supported: a non-null oldAcl is ERROR_INVALID_PARAMETER,
// as are a trustee that is no valid SID and inheritance beyond the four inheritance flags.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl);

// Security descriptors. The getters take either form; the setters only the absolute form
// (ERROR_INVALID_SECURITY_DESCR for a self-relative one).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control, LPDWORD revision);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL daclPresent, PACL* dacl, LPBOOL daclDefaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL ownerDefaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL ownerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL groupDefaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL groupDefaulted);

// Absolute to self-relative: header, then SACL, DACL, owner and group, each at a 4-byte boundary.
// A short buffer (or a null one) fails with ERROR_INSUFFICIENT_BUFFER and the size needed.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD relativeLength);
// Self-relative to absolute, each part into its own buffer; any short buffer fails the call with
// ERROR_INSUFFICIENT_BUFFER and every size set.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteSize, PACL dacl,
                    LPDWORD daclSize, PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize, PSID primaryGroup,
                    LPDWORD primaryGroupSize);

namespace platform::security {

// Whether `size` bytes hold a whole self-relative descriptor: its header, and every part its
// offsets name lying inside the bytes (valid SIDs, ACLs whose entries all fit). Stored descriptors
// come from outside, so they are checked with this before any other call reads them.
bool validRelativeDescriptor(const void* bytes, size_t size);

}  // namespace platform::security
