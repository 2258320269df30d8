// The launch permission of an AppID, compared byte for byte with descriptors built here by hand.

#include <string>
#include <vector>

#include "ActionFixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Kept without braces, since the action has to accept both forms and lead both to kKey, where the
// braces are part of the name.
const std::u16string kAppId = u"6663F46E-FCF0-4CD1-91BE-5B93756F41C2";
const std::u16string kKey = u"APPID\\{" + kAppId + u"}";

// Low byte first, as the binary security structures need: 0x8004 as 32 bits becomes 04 80 00 00.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) {
    b.push_back(BYTE(v));
    b.push_back(BYTE(v >> 8));
}
// Revision, number of sub-authorities, a six-byte authority stored high byte first, then the
// sub-authorities low byte first. sid(5, {32, 544}) is S-1-5-32-544 and takes 8 + 2 * 4 = 16
// bytes.
Bytes sid(BYTE authority, std::vector<uint32_t> subs) {
    Bytes out{1, BYTE(subs.size()), 0, 0, 0, 0, 0, authority};
    for (auto s : subs) put32(out, s);
    return out;
}
const Bytes kSystem = sid(5, {18});
const Bytes kAdmins = sid(5, {32, 544});
const Bytes kInteractive = sid(5, {4});
const Bytes kLocalService = sid(5, {19});
const Bytes kEveryone = sid(1, {0});

struct Ace {
    // 0 allows and 1 denies.
    BYTE type;
    // COM launch rights: 1 execute, 2 local launch, 4 remote launch, 8 local activation, 0x10
    // remote activation. So 0x1F is all of them and 0xB is execute with the two local ones.
    uint32_t mask;
    Bytes sid;
};
// An ACL of `size` bytes (0: just big enough) holding the entries.
Bytes acl(const std::vector<Ace>& aces, uint16_t size = 0) {
    Bytes body;
    for (const auto& a : aces) {
        body.push_back(a.type);
        body.push_back(0);
        // Four bytes of header, four of mask, then the SID: 20 bytes for the local service, 24 for
        // the administrators.
        put16(body, uint16_t(8 + a.sid.size()));
        put32(body, a.mask);
        body.insert(body.end(), a.sid.begin(), a.sid.end());
    }
    if (!size) size = uint16_t(8 + body.size());
    Bytes out{2, 0};
    put16(out, size);
    put16(out, uint16_t(aces.size()));
    put16(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    // Fills the room behind the last entry with zeros. A given size must not be smaller than the
    // entries need, or this would cut them off.
    out.resize(size, 0);
    return out;
}
// Self-relative: header, DACL, owner, group.
Bytes descriptor(const Bytes& dacl, const Bytes& owner = kAdmins, const Bytes& group = kAdmins) {
    Bytes out{1, 0};
    // Self-relative (0x8000) with a DACL present (0x0004). The offsets follow in the order owner,
    // group, SACL, DACL, so for a DACL of 100 bytes they are 120, 136, 0 and 20.
    put16(out, 0x8004);
    put32(out, uint32_t(20 + dacl.size()));
    put32(out, uint32_t(20 + dacl.size() + owner.size()));
    put32(out, 0);
    put32(out, 20);
    out.insert(out.end(), dacl.begin(), dacl.end());
    out.insert(out.end(), owner.begin(), owner.end());
    out.insert(out.end(), group.begin(), group.end());
    return out;
}

class LaunchPermission : public ActionTest {
protected:
    static std::optional<Bytes> stored(const std::u16string& key = kKey) {
        BYTE buffer[1024];
        DWORD size = sizeof buffer, type = 0;
        // Accepts any type, so a value written with the wrong type is reported by the check below
        // and not mistaken for a missing one.
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), u"LaunchPermission", RRF_RT_ANY, &type, buffer, &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        EXPECT_EQ(type, REG_BINARY);
        return Bytes(buffer, buffer + size);
    }
    // Creates the key if it is not there and replaces an earlier value, so a loop can store one
    // descriptor after another without clearing up.
    static void store(const Bytes& value, const std::u16string& key = kKey) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, u"LaunchPermission", 0, REG_BINARY, value.data(), DWORD(value.size())), ERROR_SUCCESS);
        RegCloseKey(k);
    }
};

// The default entries keep 0x1F; the local service's execute right is widened to local launch and
// activation (0xB), not to remote ones.
const Bytes kFresh = descriptor(acl({{0, 0x1F, kSystem}, {0, 0x1F, kAdmins}, {0, 0x1F, kInteractive}, {0, 0xB, kLocalService}},
                                    100));

TEST_F(LaunchPermission, NoValueGetsTheDefaultDescriptorAndRerunsKeepOneEntry) {
    Run r = run(AllowLaunchFromLocalSystemCA, kAppId);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "AllowLaunchFromLocalSystem:  Starting Custom Action AllowLaunchFromLocalSystem...",
                           "AllowLaunchFromLocalSystem:  WcaGetProperty success...",
                           "AllowLaunchFromLocalSystem:  AllowLaunchFromLocalSystem success...",
                       }));
    // The entries take 20 + 24 + 20 + 20 bytes and the ACL header 8, which makes 92; the DACL is
    // stored with 8 spare bytes, hence the 100 in kFresh.
    ASSERT_EQ(stored(), kFresh);
    // Run again, with the braces this time: the same key, still one entry for the account.
    EXPECT_EQ(run(AllowLaunchFromLocalSystemCA, u"{" + kAppId + u"}").result, 0u);
    // Equality down to the byte also shows that the DACL does not grow from one run to the next.
    EXPECT_EQ(stored(), kFresh);
}

TEST_F(LaunchPermission, ExistingEntriesOfTheAccountAreReplacedOrTrimmed) {
    // Execute without any local or remote bit is widened to 0xB, for other accounts too, while 0x5
    // already names a remote right and stays. A deny for the account loses a lone execute bit and
    // goes if nothing is left. The new allow entry always comes last, even behind a deny that was
    // kept.
    struct Case {
        const char* name;
        std::vector<Ace> before;
        std::vector<Ace> after;  // the new allow entry is appended by the action
    } cases[] = {
        {"an allow entry moves to the end",
         {{0, 0x1F, kLocalService}, {0, 0x1, kEveryone}},
         {{0, 0xB, kEveryone}, {0, 0xB, kLocalService}}},
        {"a deny of execute only is deleted", {{1, 0x1, kLocalService}, {0, 0x1F, kAdmins}}, {{0, 0x1F, kAdmins}, {0, 0xB, kLocalService}}},
        {"a deny of everything stays", {{1, 0x1F, kLocalService}}, {{1, 0x1F, kLocalService}, {0, 0xB, kLocalService}}},
        {"a deny with a remote bit keeps it", {{1, 0x5, kLocalService}}, {{1, 0x5, kLocalService}, {0, 0xB, kLocalService}}},
        {"a deny of no launch bits gets execute, widened locally",
         {{1, 0x10000, kLocalService}},
         {{1, 0x1000B, kLocalService}, {0, 0xB, kLocalService}}},
        {"an allow entry with remote rights elsewhere keeps them", {{0, 0x5, kEveryone}}, {{0, 0x5, kEveryone}, {0, 0xB, kLocalService}}},
    };
    for (const auto& c : cases) {
        Bytes before = descriptor(acl(c.before));
        store(before);
        Run r = run(AllowLaunchFromLocalSystemCA, kAppId);
        EXPECT_EQ(r.result, 0u) << c.name;
        auto got = stored();
        // Stops the test before the optional is dereferenced.
        ASSERT_TRUE(got) << c.name;
        // The DACL's size is what its last copy was given: the entries in use plus 16 bytes of room less
        // the appended entry's SID.
        Bytes expectedAcl = acl(c.after);
        // The SID's length cancels out, so the result is the packed size plus 8. With two entries
        // of 20 bytes that is 48 + 8 = 56.
        uint16_t size = uint16_t(expectedAcl.size() - (8 + kLocalService.size()) + kLocalService.size() + 16);
        EXPECT_EQ(*got, descriptor(acl(c.after, size))) << c.name;
    }
}

TEST_F(LaunchPermission, BadAppIdsAndMalformedDescriptorsFailWithoutWriting) {
    // Empty, a path, too short, text after the closing brace, and an opening brace without its
    // partner. Each has to be refused with 87, ERROR_INVALID_PARAMETER, before a key name is built
    // from it.
    for (const std::u16string appId : {u"", u"..\\CLSID", u"6663F46E", u"{6663F46E-FCF0-4CD1-91BE-5B93756F41C2}\\x",
                                       u"{6663F46E-FCF0-4CD1-91BE-5B93756F41C2"}) {
        Run r = run(AllowLaunchFromLocalSystemCA, appId);
        EXPECT_EQ(r.result, 0xFFFFFFFFu);
        EXPECT_EQ(r.lines.back(),
                  "AllowLaunchFromLocalSystem:  Error 0xffffffff: ChangeAppIDLaunchAndActivateACL failed with WIN32 Error: 87");
    }
    HKEY appIds = nullptr;
    // Shows that no key was created for a refused id. It has to run before the store() calls
    // below, which create APPID themselves.
    EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"APPID", 0, KEY_READ, &appIds), ERROR_SUCCESS);

    Bytes good = descriptor(acl({{0, 0x1F, kAdmins}}));
    Bytes shortAce = good;
    // Byte 20 starts the DACL, 8 skips its header, and 2 is the low byte of the first entry's
    // size. Header and mask alone need 8 bytes.
    shortAce[20 + 8 + 2] = 4;  // an entry of 4 bytes
    Bytes pastEnd = good;
    // The low byte of the ACL size, whose true value here is 8 + 24 = 32.
    pastEnd[20 + 2] = 200;  // the ACL claims more than is stored
    // Takes the last three bytes of the group SID, so its offset is valid but its end is not.
    Bytes cut(good.begin(), good.end() - 3);
    // No DACL at all grants everyone everything; one entry for the account would take that away.
    Bytes noDacl{1, 0, 0x00, 0x80};
    // Owner at 20, group at 20 + 16 = 36, no SACL and no DACL; the control word above has only the
    // self-relative bit.
    for (uint32_t offset : {20u, 36u, 0u, 0u}) put32(noDacl, offset);
    noDacl.insert(noDacl.end(), kAdmins.begin(), kAdmins.end());
    noDacl.insert(noDacl.end(), kAdmins.begin(), kAdmins.end());
    for (const Bytes& bad : {shortAce, pastEnd, cut, Bytes{1, 0}, noDacl}) {
        store(bad);
        Run r = run(AllowLaunchFromLocalSystemCA, kAppId);
        EXPECT_EQ(r.result, 0xFFFFFFFFu);
        EXPECT_EQ(r.lines.back(),
                  "AllowLaunchFromLocalSystem:  Error 0xffffffff: ChangeAppIDLaunchAndActivateACL failed with WIN32 Error: 87");
        // The malformed value has to stay exactly as it was, neither repaired nor replaced by the
        // default.
        EXPECT_EQ(stored(), bad);
    }
}

}  // namespace
