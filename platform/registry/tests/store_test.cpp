/*
 * Exercises the registry store from three sides: the text form of the tree, the path the store
 * lives at, and name comparison. The text tests build a skeleton tree, serialize it and parse the
 * result into a fresh tree, either intact or with one edit under a recomputed checksum. The path
 * test changes process-wide environment variables, so guards put them back when it ends.
 */
#include "store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace hx::registry {
namespace {

TEST(RegistryStoreText, AnyNameAndDataSurviveTheTextForm) {
    Tree tree;
    tree.ensureSkeleton(1);
    Key* key = tree.root(Hive::Machine).findSubkey(u"SOFTWARE")->addSubkey(u"Odd name %41 @\u00e9", tree.nextId++, 5);
    key->className = u"class with space";
    const std::u16string loneSurrogate(1, char16_t(0xD800));
    key->values.push_back({u"", 1, {0x41, 0x00, 0x00, 0x00}});
    key->values.push_back({u"back\\slash\n@", 3, {}});
    key->values.push_back({loneSurrogate + u"\U0001F4F7", 0xFFFFFFFF, {0xFF}});
    key->addSubkey(u"-", tree.nextId++, 6);

    const std::string text = serialize(tree);
    Tree back;
    std::string why;
    ASSERT_TRUE(parse(text, back, why)) << why;
    EXPECT_EQ(serialize(back), text);
    // Both lookups use a different case from the stored names; the check on k->name then shows
    // that the original spelling was kept.
    const Key* k = back.root(Hive::Machine).findSubkey(u"software")->findSubkey(u"ODD NAME %41 @\u00c9");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->name, u"Odd name %41 @\u00e9");
    EXPECT_EQ(k->className, u"class with space");
    ASSERT_EQ(k->values.size(), 3u);
    EXPECT_EQ(k->values[0].name, u"");
    EXPECT_EQ(k->values[1].name, u"back\\slash\n@");
    EXPECT_TRUE(k->values[1].data.empty());
    EXPECT_EQ(k->values[2].name, loneSurrogate + u"\U0001F4F7");
    EXPECT_EQ(k->values[2].type, 0xFFFFFFFFu);
    EXPECT_NE(k->findSubkey(u"-"), nullptr);
    EXPECT_EQ(back.nextId, tree.nextId);
}

TEST(RegistryStoreText, MalformedStoresAreRefusedWithAReason) {
    Tree tree;
    tree.ensureSkeleton(1);
    const std::string good = serialize(tree);
    // Re-seals an edited body so that only the edit itself can be the fault.
    auto reseal = [](std::string body) {
        // 64-bit FNV-1a: xor first, then multiply, wrapping modulo 2^64. The unsigned char loop
        // variable keeps bytes above 0x7F from being sign-extended.
        uint64_t h = 14695981039346656037ull;
        for (unsigned char c : body) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char end[32];
        std::snprintf(end, sizeof end, "E %016llx\n", static_cast<unsigned long long>(h));
        return body + end;
    };
    const std::string body = good.substr(0, good.rfind("E "));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no end record", body},
        {"key before its parent", reseal(body + "K 99 0 HKLM\\Absent\\Child\n")},
        {"value before any key", reseal("HXREG 1 100\nV 1 @ -\n" + body.substr(body.find('\n') + 1))},
        {"unknown record", reseal(body + "X what\n")},
        {"odd hex", reseal(body + "V 3 name abc\n")},
        {"duplicate key", reseal(body + "K 98 0 HKLM\\SOFTWARE\n")},
        {"id used twice", reseal(body + "K 7 0 HKLM\\Added\n")},
        {"id beyond the counter", reseal(body + "K 100000 0 HKLM\\New\n")},
    };
    for (const auto& [label, text] : cases) {
        Tree out;
        std::string why;
        EXPECT_FALSE(parse(text, out, why)) << label;
        EXPECT_FALSE(why.empty()) << label;
    }
    Tree out;
    std::string why;
    // The control case: the unedited body passes once resealed, so the refusals above don't come
    // from a wrong checksum.
    EXPECT_TRUE(parse(reseal(body), out, why)) << why;
}

// Saves one environment variable and restores it on scope exit, including an early return. An
// empty optional means the variable was unset, which differs from set but empty.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        // Copied into a string, since a later setenv may invalidate the pointer from getenv.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(RegistryStorePath, OneSettingWithADefaultUnderTheStateDirectory) {
    EnvGuard a("HX_REGISTRY_PATH"), b("XDG_STATE_HOME"), c("HOME");
    setenv("HX_REGISTRY_PATH", "/x/store", 1);
    setenv("XDG_STATE_HOME", "/state", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(platform::RegistryStorePath(), "/x/store");
    unsetenv("HX_REGISTRY_PATH");
    EXPECT_EQ(platform::RegistryStorePath(), "/state/hxstack/registry");
    setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(platform::RegistryStorePath(), "/home/u/.local/state/hxstack/registry");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(platform::RegistryStorePath(), "/home/u/.local/state/hxstack/registry");
}

TEST(RegistryNames, CompareIgnoresCase) {
    EXPECT_TRUE(sameName(u"Software\u00e9", u"SOFTWARE\u00c9"));
    EXPECT_TRUE(sameName(u"\u0436", u"\u0416"));
    EXPECT_FALSE(sameName(u"a", u"b"));
    // Ignoring case, the first name is a prefix of the second, and the shorter sorts first.
    EXPECT_LT(compareNames(u"Alpha", u"alpha2"), 0);
    EXPECT_GT(compareNames(u"beta", u"ALPHA"), 0);
}

}  // namespace
}  // namespace hx::registry
