// Binary security descriptors, ACLs and SIDs.

#include "platform/security.h"

#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace {

// Builds, checks, edits and converts SIDs, ACLs and security descriptors as packed bytes. The
// public calls sit on a few helpers: sidValid and aclValid judge a structure before it is used,
// walk steps through the entries of an ACL, and partsOf turns the absolute and self-relative
// descriptor forms into one set of pointers. Setters accept the absolute form only, through
// absoluteOf. The one state shared between calls is the last-error value, which most failures set
// through fail. Most checks take no buffer length, so bytes of unknown extent belong in
// validRelativeDescriptor first.
constexpr DWORD kSidHeader = 8;  // revision, count, authority
// Smallest entry accepted: the header plus the access mask. It is also the offset of the SID
// within the allow, deny, audit and alarm entries.
constexpr DWORD kAceMinimum = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

// Returns FALSE so that a failing call can set the error and leave in one statement.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}


// Reads only the revision and count bytes, so it can run before the full length is known. Bounding
// the count also bounds what sidLength can return.
bool sidValid(const void* sid) {
    if (!sid) return false;
    const BYTE* b = static_cast<const BYTE*>(sid);
    return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}
// Needs a SID that sidValid has accepted, since it reads the count byte unchecked. A count of 2
// gives 8 + 4 * 2 = 16 bytes.
DWORD sidLength(const void* sid) { return kSidHeader + 4u * static_cast<const BYTE*>(sid)[1]; }

// Walks the ACL's entries; returns false for an entry that is too short or runs past the ACL.
// `visit(offset, size)` sees every entry before `stopAt`.
template <class Visit>
bool walk(const ACL* acl, DWORD stopAt, Visit visit) {
    // Entries start right after the ACL header. With sizes 20 and 24, visit receives (8, 20) and
    // then (28, 24). Passing index + 1 as stopAt makes the entry at index the last one visited,
    // which the callers use to find its offset.
    DWORD offset = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount && i < stopAt; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER header;
        std::memcpy(&header, reinterpret_cast<const BYTE*>(acl) + offset, sizeof header);
        // The minimum size also guarantees progress, as a zero AceSize would leave offset where it
        // is.
        if (header.AceSize < kAceMinimum || offset + header.AceSize > acl->AclSize) return false;
        visit(offset, header.AceSize);
        offset += header.AceSize;
    }
    return true;
}

// The allow, deny, audit and alarm entries end in a SID that must fit them.
bool aclValid(const ACL* acl) {
    if (!acl) return false;
    if (acl->AclRevision < ACL_REVISION || acl->AclRevision > ACL_REVISION_DS) return false;
    // AclSize must be a multiple of 4; InitializeAcl rounds its length down to keep this rule.
    if (acl->AclSize < sizeof(ACL) || acl->AclSize % 4 != 0) return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    // The visitor cannot stop the walk, so a bad SID is recorded here and combined with the walk's
    // own result at the end.
    bool sidsFit = true;
    bool whole = walk(acl, MAXDWORD, [&](DWORD offset, DWORD size) {
        // Entry types above 3 are held only to the size checks in walk, because their layout after
        // the mask is not assumed.
        if (base[offset] > 3) return;
        const BYTE* sid = base + offset + kAceMinimum;
        // The order matters: the entry must hold a SID header before sidValid reads it, and the
        // count must be valid before sidLength uses it. A SID with two sub-authorities needs an
        // entry of at least 8 + 16 = 24 bytes.
        if (size < kAceMinimum + kSidHeader || !sidValid(sid) || kAceMinimum + sidLength(sid) > size) sidsFit = false;
    });
    return whole && sidsFit;
}

// Sums the ACL header and its entries, which is also the offset where the next entry goes. The
// walk's result is dropped, so callers run aclValid first.
DWORD bytesInUse(const ACL* acl) {
    DWORD used = sizeof(ACL);
    walk(acl, MAXDWORD, [&](DWORD, DWORD size) { used += size; });
    return used;
}

// The absolute header of either form; false when `sd` is no descriptor.
struct Parts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    PSID owner = nullptr, group = nullptr;
    PACL sacl = nullptr, dacl = nullptr;
};
bool partsOf(PSECURITY_DESCRIPTOR sd, Parts& out) {
    if (!sd) return false;
    const BYTE* b = static_cast<const BYTE*>(sd);
    if (b[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    SECURITY_DESCRIPTOR_CONTROL control;
    // Copied out rather than read through a cast, because the form of the descriptor is not known
    // until this field has been examined.
    std::memcpy(&control, b + 2, sizeof control);
    out.control = control;
    if (control & SE_SELF_RELATIVE) {
        SECURITY_DESCRIPTOR_RELATIVE rel;
        std::memcpy(&rel, b, sizeof rel);
        BYTE* base = static_cast<BYTE*>(sd);
        // In the self-relative form an offset of 0 means the part is absent; other offsets count
        // from the start of the descriptor. They are used as they stand, because no total size is
        // known here.
        out.owner = rel.Owner ? base + rel.Owner : nullptr;
        out.group = rel.Group ? base + rel.Group : nullptr;
        // An ACL is reported only if its present flag is set, in both forms. A null pointer can
        // therefore mean either an absent ACL or one present but null; the control flags tell them
        // apart.
        out.sacl = rel.Sacl && (control & SE_SACL_PRESENT) ? reinterpret_cast<PACL>(base + rel.Sacl) : nullptr;
        out.dacl = rel.Dacl && (control & SE_DACL_PRESENT) ? reinterpret_cast<PACL>(base + rel.Dacl) : nullptr;
    } else {
        const auto* abs = static_cast<const SECURITY_DESCRIPTOR*>(sd);
        out.owner = abs->Owner;
        out.group = abs->Group;
        out.sacl = (control & SE_SACL_PRESENT) ? abs->Sacl : nullptr;
        out.dacl = (control & SE_DACL_PRESENT) ? abs->Dacl : nullptr;
    }
    return true;
}

// Gives the setters a writable absolute descriptor. It sets the error itself, so callers just
// return FALSE on null.
SECURITY_DESCRIPTOR* absoluteOf(PSECURITY_DESCRIPTOR sd) {
    auto* abs = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (!abs || abs->Revision != SECURITY_DESCRIPTOR_REVISION || (abs->Control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return abs;
}

// Rounds up to a multiple of 4: 13 becomes 16, while 16 stays 16.
DWORD align4(DWORD n) { return (n + 3u) & ~3u; }

// Appends one entry after those in use. All checks come before the first write, so a failed call
// leaves the ACL as it was.
BOOL addEntry(PACL acl, DWORD revision, BYTE type, BYTE flags, ACCESS_MASK mask, PSID sid) {
    if (!aclValid(acl)) return fail(ERROR_INVALID_ACL);
    if (!sidValid(sid)) return fail(ERROR_INVALID_SID);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_REVISION_MISMATCH);
    DWORD used = bytesInUse(acl);
    DWORD size = kAceMinimum + sidLength(sid);
    // Staying within AclSize also keeps size within the 16-bit AceSize field. The count test stops
    // AceCount from wrapping to 0.
    if (used + size > acl->AclSize || acl->AceCount == 0xFFFF) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER header{type, flags, WORD(size)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, &mask, sizeof mask);
    std::memcpy(at + kAceMinimum, sid, sidLength(sid));
    ++acl->AceCount;
    // The ACL's revision is raised when the entry asks for a higher one and is never lowered.
    if (revision > acl->AclRevision) acl->AclRevision = BYTE(revision);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Subtracts instead of adding offset and length, so large values cannot wrap. Offset 20 and length
// 12 fit a size of 32, but not 31, where only 11 bytes remain.
bool inside(size_t offset, size_t length, size_t size) { return offset <= size && length <= size - offset; }

bool validRelativeSid(const BYTE* base, size_t size, DWORD offset) {
    // Offset 0 marks an absent owner or group, which is allowed.
    if (offset == 0) return true;
    // The fixed header must lie in the buffer before the count byte is read; only then can the
    // full length be tested.
    if (!inside(offset, kSidHeader, size)) return false;
    if (!sidValid(base + offset)) return false;
    return inside(offset, sidLength(base + offset), size);
}

// Offset 0 is not treated as absent here, so the caller filters it out.
bool validRelativeAcl(const BYTE* base, size_t size, DWORD offset) {
    if (!inside(offset, sizeof(ACL), size)) return false;
    ACL acl;
    std::memcpy(&acl, base + offset, sizeof acl);
    // Once AclSize bytes are known to lie in the buffer, aclValid stays inside it, because it
    // holds the entries to AclSize.
    if (!inside(offset, acl.AclSize, size)) return false;
    return aclValid(reinterpret_cast<const ACL*>(base + offset));
}

}  // namespace

// Builds a SID in a new block that the caller owns and releases with FreeSid. Values beyond count
// are ignored.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    // The limit is 8, not the SID maximum, because only eight values can be passed.
    if (!authority || !sid || count > 8) return fail(ERROR_INVALID_PARAMETER);
    *sid = nullptr;
    void* memory = std::calloc(1, GetSidLengthRequired(count));
    if (!memory) return fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(memory, authority, count);
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    for (BYTE i = 0; i < count; ++i) *GetSidSubAuthority(memory, i) = subs[i];
    *sid = memory;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns null, and a null argument does nothing.
PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

DWORD GetSidLengthRequired(BYTE count) { return kSidHeader + 4u * count; }

// Writes only the 8 header bytes. The buffer must have room for GetSidLengthRequired(count), and
// the caller fills in the sub-authorities afterwards through GetSidSubAuthority.
BOOL InitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority, BYTE count) {
    if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) return fail(ERROR_INVALID_PARAMETER);
    BYTE* b = static_cast<BYTE*>(sid);
    b[0] = SID_REVISION;
    b[1] = count;
    std::memcpy(b + 2, authority->Value, 6);
    return TRUE;
}

// Returns a pointer into the SID itself, usable for reading or writing. Neither argument is
// checked, so index must be below the SID's count.
PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + kSidHeader + 4u * index);
}

BOOL IsValidSid(PSID sid) {
    if (sidValid(sid)) return TRUE;
    return fail(ERROR_INVALID_SID);
}

// Returns 0 for an invalid SID without setting the last error.
DWORD GetLengthSid(PSID sid) { return sidValid(sid) ? sidLength(sid) : 0; }

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    if (!sidValid(source)) return fail(ERROR_INVALID_SID);
    if (!destination || destinationLength < sidLength(source)) return fail(ERROR_INSUFFICIENT_BUFFER);
    // memmove allows the two buffers to overlap. Only the SID's own length is written, even if the
    // destination is larger.
    std::memmove(destination, source, sidLength(source));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
    if (!sidValid(a) || !sidValid(b)) return fail(ERROR_INVALID_SID);
    // FALSE can mean unequal or invalid, so the last error is cleared here to let the caller tell
    // the two apart.
    SetLastError(ERROR_SUCCESS);
    // Comparing lengths first keeps memcmp from reading past the shorter SID.
    return sidLength(a) == sidLength(b) && std::memcmp(a, b, sidLength(a)) == 0;
}

// Parses the whole text before allocating, so no syntax error leaves memory to free.
// "S-1-5-32-544" gives authority 5 and sub-authorities 32 and 544, a SID of 16 bytes.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (!text || !sid) return fail(ERROR_INVALID_PARAMETER);
    *sid = nullptr;
    // Each part is decimal digits only, so no sign, space or empty part slips through.
    const auto number = [&text](unsigned long long limit, unsigned long long& value) {
        value = 0;
        const LPCWSTR start = text;
        for (; *text >= u'0' && *text <= u'9'; ++text) {
            value = value * 10 + unsigned(*text - u'0');
            // Testing after each digit keeps value close to limit, so the 64-bit product cannot
            // overflow however long the digits run.
            if (value > limit) return false;
        }
        return text != start;
    };
    static constexpr char16_t kPrefix[] = u"S-1-";
    // A text shorter than the prefix mismatches at its terminator, so nothing beyond it is read.
    // The "S" must be a capital.
    for (const char16_t* p = kPrefix; *p; ++p, ++text)
        if (*text != *p) return fail(ERROR_INVALID_SID);
    unsigned long long authority = 0;
    if (!number(0xFFFFFFFFFFFFull, authority)) return fail(ERROR_INVALID_SID);
    DWORD subs[SID_MAX_SUB_AUTHORITIES];
    BYTE count = 0;
    for (; *text == u'-'; ++count) {
        ++text;
        unsigned long long value = 0;
        // The count is tested before the number is stored, which keeps subs from overflowing when
        // there is one part too many.
        if (count == SID_MAX_SUB_AUTHORITIES || !number(0xFFFFFFFFull, value)) return fail(ERROR_INVALID_SID);
        subs[count] = DWORD(value);
    }
    // Rejects trailing characters and a text that has an authority but no sub-authority.
    if (*text || count == 0) return fail(ERROR_INVALID_SID);
    SID_IDENTIFIER_AUTHORITY id;
    // The authority is stored with its highest byte first, so 5 becomes 0, 0, 0, 0, 0, 5.
    for (int i = 0; i < 6; ++i) id.Value[5 - i] = BYTE(authority >> (8 * i));
    void* memory = std::malloc(GetSidLengthRequired(count));
    if (!memory) return fail(ERROR_NOT_ENOUGH_MEMORY);
    InitializeSid(memory, &id, count);
    for (BYTE i = 0; i < count; ++i) std::memcpy(GetSidSubAuthority(memory, i), &subs[i], sizeof(DWORD));
    *sid = memory;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Resolves a single account, LocalService, with or without the "NT AUTHORITY\" prefix. Any other
// name fails with ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domainName,
                        LPDWORD domainSize, PSID_NAME_USE use) {
    // Only the local system is served, given as null or an empty name.
    if (systemName && *systemName) return fail(ERROR_INVALID_PARAMETER);
    if (!accountName || !sidSize || !domainSize || !use) return fail(ERROR_INVALID_PARAMETER);
    static constexpr char16_t kDomain[] = u"NT AUTHORITY";
    std::u16string name(accountName);
    std::u16string prefix = std::u16string(kDomain) + u"\\";
    // The strict comparison leaves a name consisting of the prefix alone unchanged, and it then
    // matches no account.
    if (name.size() > prefix.size() && platform::compareNoCase(name.substr(0, prefix.size()), prefix) == 0)
        name = name.substr(prefix.size());
    if (platform::compareNoCase(name, u"LocalService") != 0) return fail(ERROR_NONE_MAPPED);
    const DWORD needSid = GetSidLengthRequired(1);
    // Counted in characters with the terminator: 12 + 1 = 13. On success the size returned leaves
    // the terminator out and is 12.
    const DWORD needDomain = DWORD(std::char_traits<char16_t>::length(kDomain) + 1);
    // Both sizes are reported even if only one buffer is short, so one probing call tells the
    // caller everything to allocate.
    if (!sid || *sidSize < needSid || !domainName || *domainSize < needDomain) {
        *sidSize = needSid;
        *domainSize = needDomain;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    InitializeSid(sid, &SECURITY_NT_AUTHORITY, 1);
    *GetSidSubAuthority(sid, 0) = SECURITY_LOCAL_SERVICE_RID;
    std::memcpy(domainName, kDomain, needDomain * sizeof(WCHAR));
    *sidSize = needSid;
    *domainSize = needDomain - 1;
    *use = SidTypeWellKnownGroup;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Writes only the header; the space for entries keeps its old bytes. The stored size is rounded
// down to a multiple of 4, so a length of 30 gives an ACL of 28 bytes.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl) return fail(ERROR_INVALID_PARAMETER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_REVISION_MISMATCH);
    // 0xFFFC is the largest multiple of 4 that fits the 16-bit AclSize.
    if (length < sizeof(ACL) || length > 0xFFFC) return fail(ERROR_INSUFFICIENT_BUFFER);
    *acl = ACL{BYTE(revision), 0, WORD(length & ~3u), 0, 0};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL IsValidAcl(PACL acl) { return aclValid(acl) ? TRUE : fail(ERROR_INVALID_ACL); }

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS infoClass) {
    if (!acl || !information) return fail(ERROR_INVALID_PARAMETER);
    if (!aclValid(acl)) return fail(ERROR_INVALID_ACL);
    if (infoClass == AclSizeInformation) {
        if (length < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
        ACL_SIZE_INFORMATION info{acl->AceCount, bytesInUse(acl), 0};
        // A 64-byte ACL with one 20-byte entry has 8 + 20 = 28 bytes in use and 36 free.
        info.AclBytesFree = acl->AclSize - info.AclBytesInUse;
        std::memcpy(information, &info, sizeof info);
    } else if (infoClass == AclRevisionInformation) {
        if (length < sizeof(ACL_REVISION_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
        ACL_REVISION_INFORMATION info{acl->AclRevision};
        std::memcpy(information, &info, sizeof info);
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns a pointer into the ACL, not a copy, so AddAce or DeleteAce can shift what it refers to.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!acl || !ace) return fail(ERROR_INVALID_PARAMETER);
    if (index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
    DWORD found = 0;
    // found is overwritten at each visit and ends at the entry asked for. Entries after index are
    // not examined.
    if (!walk(acl, index + 1, [&](DWORD offset, DWORD) { found = offset; })) return fail(ERROR_INVALID_ACL);
    *ace = reinterpret_cast<BYTE*>(acl) + found;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Inserts a packed list of entries before the one at startingIndex, or appends it when that index
// is at or past the end.
BOOL AddAce(PACL acl, DWORD revision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength) {
    if (!aclValid(acl)) return fail(ERROR_INVALID_ACL);
    if (!aceList && aceListLength) return fail(ERROR_INVALID_PARAMETER);
    if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return fail(ERROR_REVISION_MISMATCH);
    // Count the new entries and check they are whole.
    DWORD count = 0;
    for (DWORD offset = 0; offset < aceListLength;) {
        if (aceListLength - offset < sizeof(ACE_HEADER)) return fail(ERROR_INVALID_PARAMETER);
        ACE_HEADER header;
        std::memcpy(&header, static_cast<BYTE*>(aceList) + offset, sizeof header);
        // Each size is held to what remains of the list, so the subtraction at the top of the loop
        // cannot go below zero.
        if (header.AceSize < kAceMinimum || header.AceSize > aceListLength - offset) return fail(ERROR_INVALID_PARAMETER);
        offset += header.AceSize;
        ++count;
    }
    DWORD used = bytesInUse(acl);
    if (used + aceListLength > acl->AclSize || acl->AceCount + count > 0xFFFF) return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    DWORD at = used;
    if (startingIndex < acl->AceCount) walk(acl, startingIndex + 1, [&](DWORD offset, DWORD) { at = offset; });
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    // Opens a gap before the list is copied in. With 20-byte entries at 8 and 28, inserting 24
    // bytes at index 1 moves the 20 bytes at 28 up to 52.
    std::memmove(base + at + aceListLength, base + at, used - at);
    std::memcpy(base + at, aceList, aceListLength);
    acl->AceCount = WORD(acl->AceCount + count);
    if (revision > acl->AclRevision) acl->AclRevision = BYTE(revision);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD index) {
    if (!aclValid(acl)) return fail(ERROR_INVALID_ACL);
    if (index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
    DWORD at = 0, size = 0;
    // The result can be ignored because aclValid has already walked every entry.
    walk(acl, index + 1, [&](DWORD offset, DWORD s) { at = offset, size = s; });
    // Measured before AceCount drops, since bytesInUse counts only as many entries as AceCount
    // states.
    DWORD used = bytesInUse(acl);
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    // Closes the gap and then clears the freed tail. With 20-byte entries at 8 and 28, deleting
    // index 0 moves the second down to 8 and zeroes bytes 28 to 47.
    std::memmove(base + at, base + at + size, used - at - size);
    std::memset(base + used - size, 0, size);
    --acl->AceCount;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return addEntry(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}

// Appends like the allow version and does not move ahead of existing grants. Entries are evaluated
// in order, so callers add denies first.
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return addEntry(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

// Works in two passes: the first checks the entries and sums their sizes, the second writes them.
// The result comes back as an error code, and the caller owns the new ACL. A count of 0 yields an
// ACL with no entries.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl) {
    if (!newAcl) return ERROR_INVALID_PARAMETER;
    *newAcl = nullptr;
    if ((count && !entries) || oldAcl) return ERROR_INVALID_PARAMETER;
    constexpr DWORD kInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;
    // With no old ACL to merge into, setting and granting access come to the same thing. Unused
    // and revoke entries are still checked but add nothing.
    const auto adds = [](const EXPLICIT_ACCESS_W& e) {
        return e.grfAccessMode == GRANT_ACCESS || e.grfAccessMode == SET_ACCESS || e.grfAccessMode == DENY_ACCESS;
    };
    DWORD length = sizeof(ACL);
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        if (e.grfAccessMode < NOT_USED_ACCESS || e.grfAccessMode > REVOKE_ACCESS) return ERROR_INVALID_PARAMETER;
        if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || !sidValid(e.Trustee.ptstrName)) return ERROR_INVALID_PARAMETER;
        if (e.grfInheritance & ~kInheritance) return ERROR_INVALID_PARAMETER;
        if (adds(e)) length += kAceMinimum + sidLength(e.Trustee.ptstrName);
        // Tested inside the loop, so the sum can neither wrap nor exceed what InitializeAcl
        // accepts. Two entries with one sub-authority each need 8 + 20 + 20 = 48 bytes.
        if (length > 0xFFFC) return ERROR_ALLOTTED_SPACE_EXCEEDED;
    }
    auto* acl = static_cast<PACL>(std::calloc(1, length));
    if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
    InitializeAcl(acl, length, ACL_REVISION);
    // Deny entries go before the grants, so that a grant never outweighs a deny.
    for (bool deny : {true, false})
        for (ULONG i = 0; i < count; ++i) {
            const EXPLICIT_ACCESS_W& e = entries[i];
            // Each adding entry is written in exactly one of the two passes, and the caller's
            // order is kept within the denies and within the grants.
            if (!adds(e) || (e.grfAccessMode == DENY_ACCESS) != deny) continue;
            addEntry(acl, ACL_REVISION, deny ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE, BYTE(e.grfInheritance),
                     e.grfAccessPermissions, e.Trustee.ptstrName);
        }
    *newAcl = acl;
    return ERROR_SUCCESS;
}

// Resets the descriptor to an empty absolute one with no flags and null parts. Anything it pointed
// to before is not freed.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd) return fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
    *static_cast<SECURITY_DESCRIPTOR*>(sd) = SECURITY_DESCRIPTOR{BYTE(revision), 0, 0, nullptr, nullptr, nullptr, nullptr};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
    Parts parts;
    if (!partsOf(sd, parts)) return fail(ERROR_INVALID_SECURITY_DESCR);
    // A missing part is acceptable; only the parts that exist are checked.
    if ((parts.owner && !sidValid(parts.owner)) || (parts.group && !sidValid(parts.group)) ||
        (parts.dacl && !aclValid(parts.dacl)) || (parts.sacl && !aclValid(parts.sacl)))
        return fail(ERROR_INVALID_SECURITY_DESCR);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    Parts parts;
    if (!partsOf(sd, parts)) return 0;
    DWORD length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    // The parts are summed in the order in which MakeSelfRelativeSD places them, and the two must
    // stay in step.
    if (parts.sacl) length = align4(length) + parts.sacl->AclSize;
    if (parts.dacl) length = align4(length) + parts.dacl->AclSize;
    if (parts.owner) length = align4(length) + sidLength(parts.owner);
    if (parts.group) length = align4(length) + sidLength(parts.group);
    // The sum starts from the self-relative header, so the absolute form adds the difference in
    // header size. MakeSelfRelativeSD takes the same difference off again.
    if (!(parts.control & SE_SELF_RELATIVE)) length += sizeof(SECURITY_DESCRIPTOR) - sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    return length;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control, LPDWORD revision) {
    Parts parts;
    if (!control || !revision) return fail(ERROR_INVALID_PARAMETER);
    if (!partsOf(sd, parts)) return fail(ERROR_INVALID_SECURITY_DESCR);
    *control = parts.control;
    *revision = SECURITY_DESCRIPTOR_REVISION;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Hands out a pointer to the descriptor's own ACL, not a copy. present can be TRUE with a null
// DACL, which Windows treats as full access for everyone, unlike an empty ACL, which grants
// nothing.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    Parts parts;
    if (!present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
    if (!partsOf(sd, parts)) return fail(ERROR_INVALID_SECURITY_DESCR);
    *present = (parts.control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = parts.dacl;
    *defaulted = (parts.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    SECURITY_DESCRIPTOR* abs = absoluteOf(sd);
    if (!abs) return FALSE;
    // Both flags are cleared first, so nothing from an earlier call survives. If present is FALSE,
    // dacl and defaulted are ignored.
    abs->Control = SECURITY_DESCRIPTOR_CONTROL(abs->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    // Only the pointer is stored, so the ACL must outlive the descriptor.
    abs->Dacl = present ? dacl : nullptr;
    if (present) abs->Control |= SE_DACL_PRESENT;
    if (present && defaulted) abs->Control |= SE_DACL_DEFAULTED;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
    Parts parts;
    if (!owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
    if (!partsOf(sd, parts)) return fail(ERROR_INVALID_SECURITY_DESCR);
    *owner = parts.owner;
    *defaulted = (parts.control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
    SECURITY_DESCRIPTOR* abs = absoluteOf(sd);
    if (!abs) return FALSE;
    // Stored by pointer and not validated here; IsValidSecurityDescriptor does that later. Null
    // removes the owner.
    abs->Owner = owner;
    abs->Control = SECURITY_DESCRIPTOR_CONTROL(abs->Control & ~SE_OWNER_DEFAULTED);
    if (defaulted) abs->Control |= SE_OWNER_DEFAULTED;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
    Parts parts;
    if (!group || !defaulted) return fail(ERROR_INVALID_PARAMETER);
    if (!partsOf(sd, parts)) return fail(ERROR_INVALID_SECURITY_DESCR);
    *group = parts.group;
    *defaulted = (parts.control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
    SECURITY_DESCRIPTOR* abs = absoluteOf(sd);
    if (!abs) return FALSE;
    // As with the owner, the SID stays the caller's and must remain alive while the descriptor
    // refers to it.
    abs->Group = group;
    abs->Control = SECURITY_DESCRIPTOR_CONTROL(abs->Control & ~SE_GROUP_DEFAULTED);
    if (defaulted) abs->Control |= SE_GROUP_DEFAULTED;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Packs an absolute descriptor and its parts into one block. If the buffer is null or too small,
// relativeLength receives the size needed.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR relative, LPDWORD relativeLength) {
    if (!relativeLength) return fail(ERROR_INVALID_PARAMETER);
    SECURITY_DESCRIPTOR* abs = absoluteOf(absolute);
    if (!abs) return FALSE;
    // Must come before the length is computed, because that reads sizes from within the SIDs and
    // ACLs.
    if (IsValidSecurityDescriptor(absolute) == FALSE) return FALSE;
    DWORD need = GetSecurityDescriptorLength(absolute) - (sizeof(SECURITY_DESCRIPTOR) - sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    if (!relative || *relativeLength < need) {
        *relativeLength = need;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    BYTE* out = static_cast<BYTE*>(relative);
    std::memset(out, 0, need);
    SECURITY_DESCRIPTOR_RELATIVE header{abs->Revision, abs->Sbz1, SECURITY_DESCRIPTOR_CONTROL(abs->Control | SE_SELF_RELATIVE),
                                        0, 0, 0, 0};
    DWORD at = sizeof header;
    // Copies one part to the next aligned position and returns its offset for the header. With a
    // 28-byte DACL and a 12-byte owner, the DACL lands at 20 and the owner at 48, for 60 bytes in
    // all.
    auto place = [&](const void* part, DWORD size) {
        at = align4(at);
        std::memcpy(out + at, part, size);
        DWORD offset = at;
        at += size;
        return offset;
    };
    Parts parts;
    partsOf(absolute, parts);
    if (parts.sacl) header.Sacl = place(parts.sacl, parts.sacl->AclSize);
    if (parts.dacl) header.Dacl = place(parts.dacl, parts.dacl->AclSize);
    if (parts.owner) header.Owner = place(parts.owner, sidLength(parts.owner));
    if (parts.group) header.Group = place(parts.group, sidLength(parts.group));
    // Written last, because the offsets are known only once the parts are placed. Absent parts
    // keep offset 0.
    std::memcpy(out, &header, sizeof header);
    *relativeLength = need;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Splits a self-relative descriptor into a header and four separate buffers supplied by the
// caller. Nothing is copied unless all of them are large enough.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR relative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteSize, PACL dacl,
                    LPDWORD daclSize, PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize, PSID group,
                    LPDWORD groupSize) {
    if (!absoluteSize || !daclSize || !saclSize || !ownerSize || !groupSize) return fail(ERROR_INVALID_PARAMETER);
    Parts parts;
    if (!partsOf(relative, parts) || !(parts.control & SE_SELF_RELATIVE)) return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
    if (IsValidSecurityDescriptor(relative) == FALSE) return FALSE;
    // need, sizes and buffers share one index order: descriptor, DACL, SACL, owner, group. A
    // change to one must be made in all three.
    const DWORD need[5] = {DWORD(sizeof(SECURITY_DESCRIPTOR)), parts.dacl ? parts.dacl->AclSize : 0u,
                           parts.sacl ? parts.sacl->AclSize : 0u, parts.owner ? sidLength(parts.owner) : 0u,
                           parts.group ? sidLength(parts.group) : 0u};
    LPDWORD sizes[5] = {absoluteSize, daclSize, saclSize, ownerSize, groupSize};
    const void* buffers[5] = {absolute, dacl, sacl, owner, group};
    bool shortBuffer = false;
    // An absent part needs 0 bytes, so its buffer may be null.
    for (int i = 0; i < 5; ++i)
        if (*sizes[i] < need[i] || (need[i] && !buffers[i])) shortBuffer = true;
    if (shortBuffer) {
        for (int i = 0; i < 5; ++i) *sizes[i] = need[i];
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* abs = static_cast<SECURITY_DESCRIPTOR*>(absolute);
    const BYTE* rel = static_cast<const BYTE*>(relative);
    *abs = SECURITY_DESCRIPTOR{rel[0], rel[1], SECURITY_DESCRIPTOR_CONTROL(parts.control & ~SE_SELF_RELATIVE), nullptr,
                               nullptr, nullptr, nullptr};
    // The new descriptor points into the caller's buffers, which must live as long as it does.
    // Absent parts keep the null set above.
    if (parts.dacl) abs->Dacl = static_cast<PACL>(std::memcpy(dacl, parts.dacl, need[1]));
    if (parts.sacl) abs->Sacl = static_cast<PACL>(std::memcpy(sacl, parts.sacl, need[2]));
    if (parts.owner) abs->Owner = std::memcpy(owner, parts.owner, need[3]);
    if (parts.group) abs->Group = std::memcpy(group, parts.group, need[4]);
    for (int i = 0; i < 5; ++i) *sizes[i] = need[i];
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform::security {

// Checks a self-relative descriptor against a known buffer size, which IsValidSecurityDescriptor
// cannot do. It returns only true or false and sets no last error.
bool validRelativeDescriptor(const void* bytes, size_t size) {
    if (!bytes || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    const BYTE* base = static_cast<const BYTE*>(bytes);
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, base, sizeof header);
    if (header.Revision != SECURITY_DESCRIPTOR_REVISION || !(header.Control & SE_SELF_RELATIVE)) return false;
    if (!validRelativeSid(base, size, header.Owner) || !validRelativeSid(base, size, header.Group)) return false;
    // An ACL whose present flag is clear is skipped, matching partsOf, which does not report it
    // either.
    if ((header.Control & SE_DACL_PRESENT) && header.Dacl && !validRelativeAcl(base, size, header.Dacl)) return false;
    if ((header.Control & SE_SACL_PRESENT) && header.Sacl && !validRelativeAcl(base, size, header.Sacl)) return false;
    return true;
}

}  // namespace platform::security
