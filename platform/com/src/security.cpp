// Security identifiers, access lists and descriptors as a server builds them, and the process's COM
// security call.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/comsecurity.h"
#include "platform/errors.h"
#include "platform/strings.h"

namespace {

// Builds SIDs, access lists and security descriptors, and lets the process make its COM security
// call once. SIDs and lists carry a magic number, which later calls check before they accept a
// pointer. A caller makes SIDs, has SetEntriesInAclW copy them into a list, initializes a
// descriptor, attaches the list and perhaps an owner and group, then passes it to
// CoInitializeSecurity. The descriptor holds bare pointers, so the list and SIDs attached to it
// must outlive its use.
constexpr uint32_t kSidMagic = 0x44495348;  // "HSID"
constexpr uint32_t kAclMagic = 0x4C434148;  // "HACL"

// The size is fixed at eight sub-authorities whatever count says, so a plain struct assignment
// copies a whole SID.
struct Sid {
    uint32_t magic;
    BYTE revision;
    BYTE count;
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD sub[8];
};

// The trustee is held by value, so the caller may free its SID once the list is built.
struct AclEntry {
    DWORD access;
    ACCESS_MODE mode;
    DWORD inheritance;
    Sid trustee;
};

std::atomic<bool> g_securitySet{false};

bool IsSid(PSID sid) { return sid && static_cast<const Sid*>(sid)->magic == kSidMagic; }

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

struct ACL {
    uint32_t magic;
    ULONG count;
    AclEntry entries[1];
};

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    if (!authority || !sid || subAuthorityCount == 0 || subAuthorityCount > 8) return Fail(ERROR_INVALID_PARAMETER);
    auto* made = static_cast<Sid*>(std::calloc(1, sizeof(Sid)));
    if (!made) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *made = Sid{kSidMagic, 1, subAuthorityCount, *authority, {s0, s1, s2, s3, s4, s5, s6, s7}};
    // Values passed beyond the stated count are dropped, so unused slots are zero, as in a SID
    // parsed from text.
    for (int i = subAuthorityCount; i < 8; ++i) made->sub[i] = 0;
    *sid = made;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// Parses into a local Sid first and allocates only when the whole text is valid. "S-1-5-32-544"
// gives authority 5, sub-authorities 32 and 544, and count 2.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (!text || !sid) return Fail(ERROR_INVALID_PARAMETER);
    const std::string narrow = platform::toUtf8(text);
    if (narrow.rfind("S-1-", 0) != 0) return Fail(ERROR_INVALID_PARAMETER);
    Sid parsed{kSidMagic, 1, 0, {}, {}};
    const char* at = narrow.c_str() + 4;
    char* end = nullptr;
    const unsigned long long authority = std::strtoull(at, &end, 10);
    if (end == at || authority > 0xFFFFFFFFFFFFull) return Fail(ERROR_INVALID_PARAMETER);
    // The authority is stored big-endian in six bytes: 5 becomes 0, 0, 0, 0, 0, 5. The limit above
    // is the largest 48-bit number.
    for (int i = 0; i < 6; ++i) parsed.authority.Value[5 - i] = BYTE(authority >> (8 * i));
    at = end;
    while (*at == '-') {
        ++at;
        const unsigned long value = std::strtoul(at, &end, 10);
        // A ninth sub-authority is refused here, before the write below could run past sub[7].
        if (end == at || value > 0xFFFFFFFFul || parsed.count == 8) return Fail(ERROR_INVALID_PARAMETER);
        parsed.sub[parsed.count++] = static_cast<DWORD>(value);
        at = end;
    }
    // Text left after the last number, or an authority with no sub-authority behind it, is
    // refused.
    if (*at || parsed.count == 0) return Fail(ERROR_INVALID_PARAMETER);
    auto* made = static_cast<Sid*>(std::malloc(sizeof(Sid)));
    if (!made) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *made = parsed;
    *sid = made;
    return TRUE;
}

DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl) {
    // Merging is not supported: a non-null oldAcl is refused. This function returns its error code
    // directly and leaves the last error alone.
    if (!newAcl || (count && !entries) || oldAcl || count > 64) return ERROR_INVALID_PARAMETER;
    for (ULONG i = 0; i < count; ++i)
        if (entries[i].Trustee.TrusteeForm != TRUSTEE_IS_SID || !IsSid(entries[i].Trustee.ptstrName))
            return ERROR_INVALID_PARAMETER;
    // ACL already contains one entry, so this size has room for count entries with one to spare;
    // an empty list is valid.
    auto* acl = static_cast<ACL*>(std::calloc(1, sizeof(ACL) + sizeof(AclEntry) * (count ? count : 1)));
    if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
    acl->magic = kAclMagic;
    acl->count = count;
    for (ULONG i = 0; i < count; ++i)
        acl->entries[i] = {entries[i].grfAccessPermissions, entries[i].grfAccessMode, entries[i].grfInheritance,
                           *static_cast<const Sid*>(static_cast<PSID>(entries[i].Trustee.ptstrName))};
    *newAcl = acl;
    return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{1, 0, 0, nullptr, nullptr, nullptr, nullptr};
    return TRUE;
}

// Stores the pointer without copying the SID; null clears the owner.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL) {
    if (!descriptor || (owner && !IsSid(owner))) return Fail(ERROR_INVALID_PARAMETER);
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Owner = owner;
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL) {
    if (!descriptor || (group && !IsSid(group))) return Fail(ERROR_INVALID_PARAMETER);
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Group = group;
    return TRUE;
}

// When present is false the stored list is null, even if dacl was given.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL) {
    if (!descriptor || (dacl && dacl->magic != kAclMagic)) return Fail(ERROR_INVALID_PARAMETER);
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Dacl = present ? dacl : nullptr;
    return TRUE;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServices, void* authServiceList, void*,
                             DWORD authnLevel, DWORD impLevel, void*, DWORD, void*) {
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    // A null descriptor is accepted, but one that is given must hold a list made by
    // SetEntriesInAclW.
    if (sd && (sd->Revision != SECURITY_DESCRIPTOR_REVISION || !sd->Dacl || sd->Dacl->magic != kAclMagic))
        return E_INVALIDARG;
    if (authServices != -1 || authServiceList || authnLevel > 6 || impLevel > 4) return E_INVALIDARG;
    // The exchange comes after the argument checks, so a refused call does not use up the single
    // success. Of several threads racing here, one gets S_OK.
    if (g_securitySet.exchange(true)) return RPC_E_TOO_LATE;
    return S_OK;
}
