// The launch and activation right of the local service account on a COM server's AppID.

#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "Action.h"
#include "ltsdkCA2/ltsdkCA2.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "platform/wcautil.h"

namespace ltsdk {
namespace {

// COM reads this value under the AppID key. When it is present it replaces the machine-wide
// default launch permission, so the list written here has to name everyone who may start the
// server.
constexpr char16_t kValueName[] = u"LaunchPermission";
// This name has no row in kWellKnown, so PrincipalSid resolves it through LookupAccountNameW.
constexpr char16_t kPrincipal[] = u"LocalService";
// Callers grant just this bit and leave the finer bits to NormalizeLaunchRights.
constexpr ACCESS_MASK kExecute = 0x1;
constexpr ACCESS_MASK kLaunchBits = 0x1E;  // local and remote launch, local and remote activation
constexpr ACCESS_MASK kLocalBits = 0x2 | 0x8;

using Bytes = std::vector<BYTE>;

// Zero means success to the callers here, so a failed call that left no error code must still
// yield a nonzero one.
DWORD lastError() {
    DWORD error = GetLastError();
    return error ? error : DWORD(ERROR_INVALID_PARAMETER);
}

// `count` tells how many of sub0 and sub1 belong to the SID. With a count of 1, sub1 is only a
// filler.
struct WellKnown {
    const char16_t* name;
    const SID_IDENTIFIER_AUTHORITY* authority;
    BYTE count;
    DWORD sub0, sub1;
};
// Names are matched without regard to case, so u"SYSTEM" in AddLaunchEntries finds the "System"
// row. These rows also spare a lookup by account name.
const WellKnown kWellKnown[] = {
    {u"Administrators", &SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS},
    {u"Power Users", &SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_POWER_USERS},
    {u"Everyone", &SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0},
    {u"System", &SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0},
    {u"Self", &SECURITY_NT_AUTHORITY, 1, SECURITY_PRINCIPAL_SELF_RID, 0},
    {u"Anonymous", &SECURITY_NT_AUTHORITY, 1, SECURITY_ANONYMOUS_LOGON_RID, 0},
    {u"Interactive", &SECURITY_NT_AUTHORITY, 1, SECURITY_INTERACTIVE_RID, 0},
};

// An unknown name and a SID that could not be built both give nullopt, and PrincipalSid then tries
// the account lookup in either case.
std::optional<Bytes> WellKnownPrincipalSid(const char16_t* name) {
    for (const auto& w : kWellKnown) {
        if (platform::compareNoCase(w.name, name) != 0) continue;
        PSID sid = nullptr;
        if (!AllocateAndInitializeSid(w.authority, w.count, w.sub0, w.sub1, 0, 0, 0, 0, 0, 0, &sid)) return std::nullopt;
        std::optional<Bytes> out;
        // The SID is copied into owned memory because FreeSid releases the original before the
        // function returns.
        if (IsValidSid(sid)) {
            Bytes copy(GetLengthSid(sid));
            if (CopySid(DWORD(copy.size()), copy.data(), sid)) out = std::move(copy);
        }
        FreeSid(sid);
        return out;
    }
    return std::nullopt;
}

// The SID of the name, or a Win32 code.
DWORD PrincipalSid(const char16_t* name, Bytes& sid) {
    if (auto known = WellKnownPrincipalSid(name)) {
        sid = std::move(*known);
        return 0;
    }
    // The first lookup passes no buffers and is expected to fail. It only reports the sizes
    // needed, and any error other than ERROR_INSUFFICIENT_BUFFER means the name was not resolved.
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &use);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    sid.assign(sidSize, 0);
    WCHAR domain[255];
    // The sizing call overwrote this with the length it needs, so it is set back to the capacity
    // of `domain`, counted in characters.
    domainSize = 255;
    if (!LookupAccountNameW(nullptr, name, sid.data(), &sidSize, domain, &domainSize, &use)) return lastError();
    return 0;
}

// The stored descriptor of the key, if there is one; a malformed one is refused.
struct Stored {
    // Error 0 with no descriptor means that the key or the value does not exist, which callers
    // treat as a normal case and not as a failure.
    DWORD error = 0;  // a failure other than absence
    std::optional<Bytes> descriptor;
};
// Reads the value in two steps, first its size and then its bytes, and hands out only a descriptor
// that passed validation.
Stored readStored(const std::u16string& keyPath) {
    Stored out;
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (st == LSTATUS(ERROR_FILE_NOT_FOUND)) return out;
    if (st != ERROR_SUCCESS) {
        out.error = DWORD(st);
        return out;
    }
    DWORD type = 0, size = 0;
    st = RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, &size);
    Bytes data(size);
    if (st == ERROR_SUCCESS) st = RegQueryValueExW(key, kValueName, nullptr, &type, data.data(), &size);
    // The key is closed before `st` is examined, so the error returns below need no cleanup of
    // their own.
    RegCloseKey(key);
    if (st == LSTATUS(ERROR_FILE_NOT_FOUND)) return out;
    if (st != ERROR_SUCCESS) {
        out.error = DWORD(st);
        return out;
    }
    // The second query reports how many bytes it really delivered, and the validation must see
    // exactly that length.
    data.resize(size);
    // Stored bytes come from outside: every offset and size is checked before a call reads them.
    if (!platform::security::validRelativeDescriptor(data.data(), data.size())) {
        out.error = ERROR_INVALID_PARAMETER;
        return out;
    }
    out.descriptor = std::move(data);
    return out;
}

// Expects a self-relative descriptor: its parts lie in one block behind the header, so its length
// covers everything that has to be stored. A key that does not exist yet is created, otherwise the
// existing one is opened.
DWORD WriteLaunchPermission(const std::u16string& keyPath, PSECURITY_DESCRIPTOR relative) {
    HKEY key = nullptr;
    // The class parameter is a pointer to non-const characters, so a string literal cannot be
    // passed directly.
    WCHAR noClass[] = u"";
    LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, noClass, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return DWORD(st);
    st = RegSetValueExW(key, kValueName, 0, REG_BINARY, static_cast<const BYTE*>(relative),
                        GetSecurityDescriptorLength(relative));
    RegCloseKey(key);
    return DWORD(st);
}

// An absolute descriptor with the memory its parts live in.
struct Absolute {
    // Once filled, this holds pointers to its owner, group and ACLs, so the buffers they point
    // into must outlive it.
    SECURITY_DESCRIPTOR sd{};
    // A list keeps references to earlier buffers valid while more are added. AddLaunchEntries
    // relies on this when it holds `admins` and `empty` across further additions.
    std::list<Bytes> parts;
    // Returns null both when the descriptor has no DACL and when its DACL pointer is null; callers
    // do not tell the two apart.
    PACL dacl() {
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        GetSecurityDescriptorDacl(&sd, &present, &acl, &defaulted);
        return present ? acl : nullptr;
    }
};

// Unpacks the block into `out`, with the parts copied to buffers of their own. An absolute
// descriptor can take a DACL of another size, which a packed block has no room for.
DWORD makeAbsolute(Bytes& relative, Absolute& out) {
    // The slots are, in order, the descriptor, DACL, SACL, owner and group. The first call fills
    // them in and is expected to fail with ERROR_INSUFFICIENT_BUFFER.
    DWORD sizes[5] = {};
    MakeAbsoluteSD(relative.data(), nullptr, &sizes[0], nullptr, &sizes[1], nullptr, &sizes[2], nullptr, &sizes[3],
                   nullptr, &sizes[4]);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    Bytes& dacl = out.parts.emplace_back(sizes[1]);
    Bytes& sacl = out.parts.emplace_back(sizes[2]);
    Bytes& owner = out.parts.emplace_back(sizes[3]);
    Bytes& group = out.parts.emplace_back(sizes[4]);
    DWORD absoluteSize = sizeof out.sd;
    if (!MakeAbsoluteSD(relative.data(), &out.sd, &absoluteSize, reinterpret_cast<PACL>(dacl.data()), &sizes[1],
                        reinterpret_cast<PACL>(sacl.data()), &sizes[2], owner.data(), &sizes[3], group.data(), &sizes[4]))
        return lastError();
    return 0;
}

// Packs the descriptor and all its parts into one block, again with a sizing call first. The
// result no longer depends on `abs` or its buffers.
DWORD makeRelative(Absolute& abs, Bytes& out) {
    DWORD length = 0;
    MakeSelfRelativeSD(&abs.sd, nullptr, &length);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    try {
        out.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    if (!MakeSelfRelativeSD(&abs.sd, out.data(), &length)) return lastError();
    return 0;
}

// Bit 0x1 decides the launch bits: without it they are cleared; with it and none of them, only the
// local launch and activation bits are added, so an entry that grants execution is never widened
// to remote launch or activation.
DWORD NormalizeLaunchRights(Absolute& abs) {
    // The minor version and service pack stay zero, so the test passes from version 6.0 upwards.
    // On an older system such as 5.1 the rights are left untouched and the call still succeeds.
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    if (!VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask)) return 0;
    PACL acl = abs.dacl();
    if (!acl) return 0;
    // The entries are walked by hand as bytes: a 4-byte header, a 4-byte rights mask, then the
    // SID. memcpy is used so that no alignment has to be assumed.
    BYTE* base = reinterpret_cast<BYTE*>(acl);
    DWORD offset = sizeof(ACL);
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        if (offset + 4 >= acl->AclSize) return ERROR_INVALID_PARAMETER;
        ACE_HEADER header;
        std::memcpy(&header, base + offset, sizeof header);
        // Eight bytes are the least that hold the header and the mask. The second test keeps the
        // entry inside the ACL, so reading and rewriting its mask cannot run past the end.
        if (header.AceSize < 8 || offset + header.AceSize > acl->AclSize) return ERROR_INVALID_PARAMETER;
        ACCESS_MASK rights;
        std::memcpy(&rights, base + offset + 4, sizeof rights);
        // Applied to every entry, whoever it names. For example 0x1 becomes 0xB, 0x3 and 0x1F stay
        // as they are, and 0x1E becomes 0.
        if (!(rights & kExecute)) rights &= ~kLaunchBits;
        else if (!(rights & kLaunchBits)) rights |= kLocalBits;
        std::memcpy(base + offset + 4, &rights, sizeof rights);
        offset += header.AceSize;
    }
    return 0;
}

// The principal's entries of `type` in the stored DACL, last to first, each handed to `edit`;
// written back when there was any. `normalize` runs on the changed descriptor before it is written.
template <class Edit>
DWORD editEntries(const std::u16string& keyPath, const Bytes& principal, BYTE type, bool normalize, Edit edit) {
    Stored stored = readStored(keyPath);
    if (stored.error) return stored.error;
    // Nothing is stored, so there is nothing to edit; AddLaunchEntries builds the descriptor
    // later.
    if (!stored.descriptor) return 0;
    Bytes& data = *stored.descriptor;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(data.data(), &present, &dacl, &defaulted)) return lastError();
    if (!present || !dacl) return 0;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return lastError();
    bool match = false;
    // Deleting an entry moves the later ones down by one. Going backwards, those have already been
    // visited: with entries 0, 1 and 2, deleting 1 moves 2 into its place and the loop goes on
    // with 0.
    for (DWORD i = info.AceCount; i-- > 0;) {
        LPVOID entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return lastError();
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // Allowing and denying entries have the same layout, so one cast serves both once the type
        // has been compared.
        if (ace->Header.AceType != type || !EqualSid(&ace->SidStart, const_cast<BYTE*>(principal.data()))) continue;
        match = true;
        // A failed edit returns before anything is written, so the registry keeps its old value.
        if (!edit(dacl, i, ace)) return lastError();
    }
    if (!match) return 0;
    Absolute abs;
    if (DWORD er = makeAbsolute(data, abs)) return er;
    // `dacl` still points into `data`, where the edits were made. From here on `abs` refers to
    // that memory, so `data` has to live until makeRelative has packed the result.
    if (!SetSecurityDescriptorDacl(&abs.sd, TRUE, dacl, FALSE)) return lastError();
    if (normalize)
        if (DWORD er = NormalizeLaunchRights(abs)) return er;
    Bytes relative;
    if (DWORD er = makeRelative(abs, relative)) return er;
    return WriteLaunchPermission(keyPath, relative.data());
}

// Entries with any of the low 16 mask bits set are deleted. One with none of them, such as a mask
// of 0x20000, is kept, though it still counts as a match and the descriptor is written back.
DWORD RemoveAllowedLaunchEntries(const std::u16string& keyPath, const Bytes& principal) {
    return editEntries(keyPath, principal, ACCESS_ALLOWED_ACE_TYPE, false, [](PACL dacl, DWORD i, ACCESS_ALLOWED_ACE* ace) {
        return (ace->Mask & 0xFFFF) == 0 || DeleteAce(dacl, i);
    });
}

DWORD ClearDeniedLaunchRight(const std::u16string& keyPath, const Bytes& principal) {
    return editEntries(keyPath, principal, ACCESS_DENIED_ACE_TYPE, true, [](PACL dacl, DWORD i, ACCESS_DENIED_ACE* ace) {
        if ((ace->Mask & 0xFFFF) == 0) {
            ace->Mask |= kExecute;
            return true;
        }
        ace->Mask &= ~kExecute;
        if (ace->Mask & kLaunchBits) ace->Mask |= kExecute;
        else if ((ace->Mask & 0xFFFF) == 0) return bool(DeleteAce(dacl, i));
        return true;
    });
}

// Replaces `dacl` with a copy that ends in an allowing entry for the name; the copy lives in `abs`.
DWORD AppendAllowEntry(PACL& dacl, Absolute& abs, ACCESS_MASK mask, const char16_t* name) {
    // The SID is resolved first, so an unknown name leaves both `dacl` and `abs` as they were.
    Bytes sid;
    if (DWORD er = PrincipalSid(name, sid)) return er;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return lastError();
    Bytes* storage = nullptr;
    try {
        // The new entry needs 8 bytes for its header and mask plus the SID. For an empty ACL of 8
        // bytes and a 12-byte SID this reserves 36 bytes, of which 28 are used.
        storage = &abs.parts.emplace_back(info.AclBytesInUse + sid.size() + 16, 0);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    auto* copy = reinterpret_cast<PACL>(storage->data());
    if (!InitializeAcl(copy, DWORD(storage->size()), ACL_REVISION)) return lastError();
    for (DWORD i = 0; i < info.AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return lastError();
        // MAXDWORD appends at the end, so the existing entries keep their order, which matters
        // because access checks go through them in sequence.
        if (!AddAce(copy, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize)) return lastError();
    }
    if (!AddAccessAllowedAce(copy, ACL_REVISION, mask, sid.data())) return lastError();
    // The caller's pointer moves only after every step has succeeded. The descriptor in `abs` is
    // not touched, so the caller still has to attach the new list.
    dacl = copy;
    return 0;
}

// Starts from the stored descriptor or, without one, from a new one, then appends the entry for
// kPrincipal, normalizes and writes.
DWORD AddLaunchEntries(const std::u16string& keyPath) {
    Stored stored = readStored(keyPath);
    if (stored.error) return stored.error;
    Absolute abs;
    bool isNew = !stored.descriptor;
    PACL dacl = nullptr;
    if (isNew) {
        // Owner and group the built-in Administrators, an empty DACL.
        Bytes& admins = abs.parts.emplace_back();
        if (DWORD er = PrincipalSid(u"Administrators", admins)) return er;
        // Room for the ACL header alone. It can stay this small because AppendAllowEntry never
        // adds in place but makes a larger copy.
        Bytes& empty = abs.parts.emplace_back(sizeof(ACL));
        if (!InitializeSecurityDescriptor(&abs.sd, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&abs.sd, admins.data(), FALSE) ||
            !SetSecurityDescriptorGroup(&abs.sd, admins.data(), FALSE) ||
            !InitializeAcl(reinterpret_cast<PACL>(empty.data()), sizeof(ACL), ACL_REVISION) ||
            !SetSecurityDescriptorDacl(&abs.sd, TRUE, reinterpret_cast<PACL>(empty.data()), FALSE))
            return lastError();
        dacl = reinterpret_cast<PACL>(empty.data());
        // Each pass extends the copy made by the pass before. 0x1F is the execute bit together
        // with all of kLaunchBits.
        for (const char16_t* name : {u"SYSTEM", u"Administrators", u"Interactive"})
            if (DWORD er = AppendAllowEntry(dacl, abs, 0x1F, name)) return er;
    } else {
        if (DWORD er = makeAbsolute(*stored.descriptor, abs)) return er;
        dacl = abs.dacl();
        if (!dacl) return ERROR_INVALID_PARAMETER;  // no DACL to add to: everyone's rights stay as they are
    }
    // Only 0x1 is granted here; where the version check passes, NormalizeLaunchRights turns it
    // into 0xB, which is local launch and activation.
    if (DWORD er = AppendAllowEntry(dacl, abs, kExecute, kPrincipal)) return er;
    // Must come before the normalization, which reaches the list through `abs` and would otherwise
    // work on the old one.
    if (!SetSecurityDescriptorDacl(&abs.sd, TRUE, dacl, FALSE)) return lastError();
    if (DWORD er = NormalizeLaunchRights(abs)) return er;
    Bytes relative;
    if (DWORD er = makeRelative(abs, relative)) return er;
    return WriteLaunchPermission(keyPath, relative.data());
}

// An AppID is a GUID, with or without its braces; anything else would change the key path.
std::optional<std::u16string> KeyPathOf(const std::u16string& appId) {
    // Only the opening brace is looked at. A text that begins with one goes to parseGuid
    // unchanged, and any other gets both braces, for the check as well as for the path.
    bool braced = !appId.empty() && appId.front() == u'{';
    if (!platform::parseGuid(braced ? appId : u"{" + appId + u"}")) return std::nullopt;
    return braced ? u"APPID\\" + appId : u"APPID\\{" + appId + u"}";
}

// The principal is resolved before anything is written. The three steps then each read and write
// the registry on their own, so a failure in a later one leaves the earlier changes in place. Old
// allowing entries go first, so that repeated runs do not pile up duplicates of the entry added at
// the end.
DWORD ChangeAppIDLaunchAndActivateACL(const std::u16string& appId) {
    auto keyPath = KeyPathOf(appId);
    if (!keyPath) return ERROR_INVALID_PARAMETER;
    Bytes principal;
    if (DWORD er = PrincipalSid(kPrincipal, principal)) return er;
    if (DWORD er = RemoveAllowedLaunchEntries(*keyPath, principal)) return er;
    if (DWORD er = ClearDeniedLaunchRight(*keyPath, principal)) return er;
    return AddLaunchEntries(*keyPath);
}

}  // namespace
}  // namespace ltsdk

UINT AllowLaunchFromLocalSystemCA(MSIHANDLE install) {
    return ltsdk::RunAction(install, "AllowLaunchFromLocalSystem", []() -> UINT {
        WcaLog(LOGMSG_VERBOSE, "Starting Custom Action AllowLaunchFromLocalSystem...");
        std::u16string appId;
        if (UINT er = ltsdk::ReadCustomActionData(appId)) return er;
        DWORD r = ltsdk::ChangeAppIDLaunchAndActivateACL(appId);
        // The Win32 code appears only in the log line; the action itself reports UINT(-1) for
        // every failure of the change.
        if (r) {
            WcaLogError(-1, "ChangeAppIDLaunchAndActivateACL failed with WIN32 Error: %d", int(r));
            return UINT(-1);
        }
        WcaLog(LOGMSG_VERBOSE, "AllowLaunchFromLocalSystem success...");
        return 0;
    });
}
