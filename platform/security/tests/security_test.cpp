// Security descriptors in their binary layouts.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/security.h"
#include "platform/strings.h"

namespace {

// These tests drive the SID, ACL and security descriptor calls and compare the results byte for
// byte with layouts written out by hand. The expected SIDs come from one helper: revision 1, the
// sub-authority count, a six-byte authority with its high byte first, then each sub-authority with
// its low byte first. So {32, 544} under authority 5 becomes 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0,
// 0x20, 2, 0, 0, and n sub-authorities take 8 + 4n bytes. Calls that report a needed size are made
// first without buffers, then again with them.
std::vector<BYTE> sidBytes(BYTE authority, std::vector<DWORD> subs) {
    std::vector<BYTE> out{1, BYTE(subs.size()), 0, 0, 0, 0, 0, authority};
    for (DWORD s : subs)
        for (int i = 0; i < 4; ++i) out.push_back(BYTE(s >> (8 * i)));
    return out;
}

TEST(Security, DescriptorRoundTripsThroughBothFormsByteForByte) {
    PSID admins = nullptr, local = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    BYTE localSid[12];
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    // With no buffers this only asks for sizes: sidSize becomes 8 + 4 for one sub-authority and
    // then serves as the capacity in the next call. The two spellings of the name also show that
    // lookup ignores case.
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"localservice", nullptr, &sidSize, nullptr, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sidSize, 12u);
    WCHAR domain[32];
    domainSize = 32;
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"LocalService", localSid, &sidSize, domain, &domainSize, &use));
    local = localSid;
    EXPECT_EQ(std::vector<BYTE>(localSid, localSid + 12), sidBytes(5, {19}));
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"Guest", localSid, &sidSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);

    alignas(8) BYTE aclBytes[64];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x1F, admins));
    // The denial is appended after the allowance and not sorted before it; the index checks
    // further down rely on it being entry 1.
    ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 0x1, local));
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 2u);
    // The ACL header takes 8 bytes; each entry adds 4 of header, 4 of mask and its SID, so 8 + 16
    // for admins and 8 + 12 for the local service, 52 in all.
    EXPECT_EQ(info.AclBytesInUse, 8u + 24 + 20);
    EXPECT_EQ(info.AclBytesFree, 64u - 52);

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorGroup(&sd, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    DWORD length = 0;
    EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &length));
    // The list counts with its full declared 64 bytes, not the 52 in use. The same admins SID is
    // written twice, once as owner and once as group.
    EXPECT_EQ(length, 20u + 64 + 16 + 16);
    std::vector<BYTE> rel(length);
    ASSERT_TRUE(MakeSelfRelativeSD(&sd, rel.data(), &length));
    // Header: revision 1, control DACL present | self-relative, owner 84, group 100, no SACL, DACL 20.
    const BYTE header[20] = {1, 0, 0x04, 0x80, 84, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
    // The offsets follow from the sizes: the list starts after the 20-byte header, the owner at 20
    // + 64 = 84, the group at 84 + 16 = 100, and the end is 116.
    EXPECT_EQ(std::memcmp(rel.data(), header, 20), 0);
    EXPECT_EQ(std::memcmp(rel.data() + 20, aclBytes, 64), 0);
    EXPECT_EQ(std::vector<BYTE>(rel.begin() + 84, rel.begin() + 100), sidBytes(5, {32, 544}));
    EXPECT_TRUE(platform::security::validRelativeDescriptor(rel.data(), rel.size()));
    // The group SID fills bytes 100 to 115, so a length of 115 cuts off its last byte and the
    // descriptor must be refused.
    EXPECT_FALSE(platform::security::validRelativeDescriptor(rel.data(), rel.size() - 1));
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), length);

    // Back to absolute: sizes first, then the parts.
    DWORD absSize = 0, daclSize = 0, saclSize = 0, ownerSize = 0, groupSize = 0;
    EXPECT_FALSE(MakeAbsoluteSD(rel.data(), nullptr, &absSize, nullptr, &daclSize, nullptr, &saclSize, nullptr,
                                &ownerSize, nullptr, &groupSize));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(daclSize, 64u);
    SECURITY_DESCRIPTOR back;
    alignas(8) BYTE dacl[64], owner[16], group[16];
    // The sizes filled in by the failed call above are passed back as capacities. The SACL buffer
    // stays null because the descriptor has none.
    ASSERT_TRUE(MakeAbsoluteSD(rel.data(), &back, &absSize, reinterpret_cast<PACL>(dacl), &daclSize, nullptr, &saclSize,
                               owner, &ownerSize, group, &groupSize));
    BOOL present = FALSE, defaulted = TRUE;
    PACL got = nullptr;
    // An absolute descriptor holds pointers, so got refers to the dacl buffer; the edits below
    // change that copy and leave aclBytes alone.
    ASSERT_TRUE(GetSecurityDescriptorDacl(&back, &present, &got, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(std::memcmp(got, aclBytes, 64), 0);

    // Entries by index, deletion and insertion.
    LPVOID ace = nullptr;
    ASSERT_TRUE(GetAce(got, 1, &ace));
    EXPECT_EQ(static_cast<ACCESS_DENIED_ACE*>(ace)->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart, local));
    // Valid indexes run from 0 to AceCount - 1, so 2 is just past the end of this two-entry list.
    EXPECT_FALSE(GetAce(got, 2, &ace));
    ASSERT_TRUE(GetAce(got, 0, &ace));
    // The entry is copied out before the deletion, because DeleteAce moves the later entries down
    // over its bytes and ace would then point at something else.
    std::vector<BYTE> first(static_cast<BYTE*>(ace), static_cast<BYTE*>(ace) + 24);
    ASSERT_TRUE(DeleteAce(got, 0));
    EXPECT_EQ(got->AceCount, 1);
    // MAXDWORD as the index appends, so the allowance now follows the denial, at index 1. It fits:
    // 8 + 20 + 24 = 52 of 64 bytes.
    ASSERT_TRUE(AddAce(got, ACL_REVISION, MAXDWORD, first.data(), DWORD(first.size())));
    ASSERT_TRUE(GetAce(got, 1, &ace));
    EXPECT_EQ(std::memcmp(ace, first.data(), first.size()), 0);
    FreeSid(admins);
}

TEST(Security, MalformedAclsAreRefusedNotWalkedPast) {
    alignas(8) BYTE bytes[32] = {};
    auto* acl = reinterpret_cast<PACL>(bytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof bytes, ACL_REVISION));
    // The count is raised without adding an entry, so the zeroed bytes after the header are read
    // as one. A walk that advanced by its size of 0 would never move on.
    acl->AceCount = 1;  // an entry of size 0
    LPVOID ace = nullptr;
    EXPECT_FALSE(GetAce(acl, 0, &ace));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
    bytes[8] = 0;
    // Byte 10 is the low byte of the first entry's size, as the entry starts at 8 and its size
    // field 2 bytes later. 8 + 40 = 48 exceeds the 32 bytes of the list.
    bytes[10] = 40;  // runs past the ACL
    EXPECT_FALSE(IsValidAcl(acl));
    ACL_SIZE_INFORMATION info;
    EXPECT_FALSE(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_FALSE(GetAclInformation(nullptr, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Eight bytes cannot even hold the 20-byte descriptor header.
    EXPECT_FALSE(platform::security::validRelativeDescriptor(bytes, 8));
}

TEST(Security, StringSidsConvertToTheBinaryLayoutOrAreRefused) {
    // The accepted rows reach the limits, 15 sub-authorities and the largest 32-bit value; the
    // refused ones go one past them, or break the strict form with a sign, a blank, a missing
    // part, a lowercase prefix or another revision.
    const struct {
        const char16_t* text;
        std::vector<BYTE> bytes;  // empty: refused
    } cases[] = {
        {u"S-1-5-32-544", sidBytes(5, {32, 544})},
        {u"S-1-1-0", sidBytes(1, {0})},
        {u"S-1-5-4294967295", sidBytes(5, {0xFFFFFFFFu})},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", sidBytes(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", {}},  // more than 15 sub-authorities
        {u"S-1-5-4294967296", {}},
        {u"S-1-5", {}},
        {u"S-1-5-", {}},
        {u"S-1-5--3", {}},
        {u"S-1-5-+3", {}},
        {u"S-1-5- 3", {}},
        {u"S-1-5-x", {}},
        {u"S-1-5-32-544 ", {}},
        {u"S-2-5-32", {}},
        {u"s-1-5-32", {}},
        {u"S-1-281474976710656-1", {}},  // authority past 48 bits
        {u"", {}},
    };
    for (const auto& c : cases) {
        // The pointer starts null for each row, so a refused text must leave nothing behind that
        // would need freeing.
        PSID sid = nullptr;
        const BOOL ok = ConvertStringSidToSidW(c.text, &sid);
        if (c.bytes.empty()) {
            EXPECT_FALSE(ok) << platform::toUtf8(c.text);
            EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
            EXPECT_EQ(sid, nullptr);
            continue;
        }
        ASSERT_TRUE(ok) << platform::toUtf8(c.text);
        EXPECT_TRUE(IsValidSid(sid));
        // This has to stop the test on a mismatch, since the next check reads that many bytes from
        // the SID.
        ASSERT_EQ(GetLengthSid(sid), c.bytes.size());
        EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + c.bytes.size()), c.bytes)
            << platform::toUtf8(c.text);
        LocalFree(sid);
    }
    PSID sid = nullptr;
    // A null text is a bad parameter, unlike the empty text in the table, which is a malformed
    // SID.
    EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-1-0", nullptr));
}

TEST(Security, EntriesMakeAValidAclWithDenialsFirst) {
    PSID everyone = nullptr, admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &admins));
    // The SID travels in ptstrName, and TrusteeForm says how to read that pointer. Only the
    // pointer is stored, so the SID must outlive the entry's use.
    const auto entry = [](DWORD rights, ACCESS_MODE mode, DWORD inheritance, PSID sid) {
        EXPLICIT_ACCESS_W e{};
        e.grfAccessPermissions = rights;
        e.grfAccessMode = mode;
        e.grfInheritance = inheritance;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
        e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
        return e;
    };
    EXPLICIT_ACCESS_W entries[] = {entry(0x1, SET_ACCESS, NO_INHERITANCE, everyone),
                                   entry(0x7, REVOKE_ACCESS, NO_INHERITANCE, admins),
                                   entry(0x2, DENY_ACCESS, CONTAINER_INHERIT_ACE, admins),
                                   entry(0x4, GRANT_ACCESS, NO_INHERITANCE, admins)};
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(4, entries, nullptr, &acl), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(IsValidAcl(acl));
    // Three entries remain from four inputs, because the revocation adds none: 8 of header, 8 + 12
    // for everyone and twice 8 + 16 for admins, 76 bytes.
    EXPECT_EQ(acl->AclSize, 8u + 20 + 24 + 24);
    const struct {
        BYTE type, flags;
        ACCESS_MASK mask;
        // The denial was third in the input and comes out first; the two allowances keep their
        // input order.
        PSID sid;
    } expected[] = {{ACCESS_DENIED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x2, admins},
                    {ACCESS_ALLOWED_ACE_TYPE, 0, 0x1, everyone},
                    {ACCESS_ALLOWED_ACE_TYPE, 0, 0x4, admins}};
    ASSERT_EQ(acl->AceCount, 3);
    for (DWORD i = 0; i < 3; ++i) {
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        const auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(a->Header.AceType, expected[i].type) << i;
        EXPECT_EQ(a->Header.AceFlags, expected[i].flags) << i;
        EXPECT_EQ(a->Mask, expected[i].mask) << i;
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&a->SidStart), expected[i].sid)) << i;
    }
    // The list goes into a descriptor as any other.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    // The descriptor above only points to the list, so it must not be used once the list is freed.
    LocalFree(acl);

    // No entries still yield an allocated, empty list and not a null pointer, so the caller has
    // something to free.
    ASSERT_EQ(SetEntriesInAclW(0, nullptr, nullptr, &acl), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(IsValidAcl(acl));
    EXPECT_EQ(acl->AceCount, 0);
    LocalFree(acl);

    // Refused: trustees that are no SID, inheritance bits that are no inheritance, merging, unknown modes.
    BYTE notSid[8] = {};
    EXPLICIT_ACCESS_W byName = entry(0x1, SET_ACCESS, NO_INHERITANCE, everyone);
    byName.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    EXPLICIT_ACCESS_W unknownMode = entry(0x1, SET_ACCESS, NO_INHERITANCE, everyone);
    unknownMode.grfAccessMode = static_cast<ACCESS_MODE>(9);
    EXPLICIT_ACCESS_W refused[] = {byName, entry(0x1, SET_ACCESS, NO_INHERITANCE, notSid),
                                   entry(0x1, SET_ACCESS, NO_INHERITANCE, nullptr),
                                   entry(0x1, SET_ACCESS, 0x10, everyone), unknownMode};
    for (auto& bad : refused) {
        // The result is preset to a non-null address, which is never followed, so the check below
        // proves that a refusal clears it.
        acl = reinterpret_cast<PACL>(&bad);
        EXPECT_EQ(SetEntriesInAclW(1, &bad, nullptr, &acl), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(acl, nullptr);
    }
    // Eight bytes are just a header: even an old list without entries is refused, as merging is
    // not offered.
    alignas(8) BYTE old[8];
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(old), sizeof old, ACL_REVISION));
    EXPECT_EQ(SetEntriesInAclW(1, entries, reinterpret_cast<PACL>(old), &acl), DWORD(ERROR_INVALID_PARAMETER));
    // A null array is accepted only with a count of 0, as shown earlier; with a count of 1 it is
    // an error.
    EXPECT_EQ(SetEntriesInAclW(1, nullptr, nullptr, &acl), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetEntriesInAclW(1, entries, nullptr, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    LocalFree(everyone);
    LocalFree(admins);
}

}  // namespace
