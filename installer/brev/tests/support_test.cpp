/*
 * Checks the loader's support code: the long-path form, path joining and splitting, file search,
 * the rule for opening modules, and typed registry reads. Tests that need files derive from a
 * fixture that gives each of them a root folder of its own and removes it afterwards. Paths built
 * there are turned into UTF-16 before they are handed to the loader. The module rule runs both
 * over a shared table of cases, each with its own layout on disk, and over a few hand-made folders
 * whose links and modes are changed step by step. Helpers that report through a callback get their
 * result list through a context pointer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brev/corefacil.h"
#include "net_loader.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "trust_cases.h"

namespace {

namespace fs = std::filesystem;
using platform::toUtf16;

class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side out of each other's folders.
        root_ = fs::path(::testing::TempDir()) /
                ("brev_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by an aborted run may already have this
        // name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The mode is set outright because a new folder's mode depends on the umask, and
        // open_module refuses a folder that other users can write to.
        fs::permissions(root_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(root_); }
    // Creates a one-byte file below the root, with its parent folders. The path must be relative:
    // joining an absolute one would replace root_. The mode is set after the write, so a read-only
    // mode works too.
    fs::path file(const std::string& relative, fs::perms mode = fs::perms(0644)) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        fs::permissions(path, mode);
        return path;
    }
    std::u16string u(const fs::path& path) const { return toUtf16(path.string()); }
    fs::path root_;
};

TEST(LongPath, PrefixFrom260Characters) {
    const std::u16string prefix = u"\\\\?\\";
    // length counts the characters after any prefix, so a prefixed case of 10 is a path of 14.
    struct Case {
        size_t length;
        bool prefixed;
        bool expectPrefix;
    };
    // The limit lies between 259, left as it is, and 260, which gets the prefix. The prefixed
    // cases show that a path is never given a second one.
    for (const Case& c : {Case{1, false, false}, Case{259, false, false}, Case{260, false, true},
                          Case{300, false, true}, Case{300, true, false}, Case{10, true, false}}) {
        SCOPED_TRACE(c.length);
        std::u16string path = (c.prefixed ? prefix : u"") + std::u16string(c.length, u'a');
        const std::u16string form = brev::net_loader::long_path_form(path.c_str(), path.size());
        EXPECT_EQ(form, (c.expectPrefix ? prefix : u"") + path);
    }
    // A null or empty path gives 0, unlike a missing file, which gives INVALID_FILE_ATTRIBUTES.
    EXPECT_EQ(brev::net_loader::get_file_attributes_long_path(nullptr), 0u);
    EXPECT_EQ(brev::net_loader::get_file_attributes_long_path(u""), 0u);
}

TEST_F(Folder, LongPathsAreQueriedThroughThePrefix) {
    // Each round adds a separator and 40 characters until the path has at least 300. The length
    // has to come from nesting, since Linux file systems commonly limit a single name to 255
    // bytes.
    fs::path deep = root_;
    while (deep.string().size() < 300) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    EXPECT_EQ(brev::net_loader::get_file_attributes_long_path(u(deep).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(brev::net_loader::is_directory(u(deep)));
    EXPECT_EQ(brev::net_loader::get_file_attributes_long_path(u(deep / "missing").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

TEST(Paths, JoinSplitAndFolders) {
    // The relative part is the first argument and the folder it is joined to the second.
    EXPECT_EQ(brev::make_path(u"net/v4", u"/opt/host", true), u"/opt/host/net/v4");
    EXPECT_EQ(brev::make_path(u"", u"/opt/host", true), u"/opt/host");
    // Backslashes become slashes, and the separators at the end of either part leave no doubled or
    // trailing slash.
    EXPECT_EQ(brev::make_path(u"net\\v4\\", u"/opt/host/", true), u"/opt/host/net/v4");
    EXPECT_EQ(brev::make_path(u"a.brev", u"/opt/host/net/v4", false), u"/opt/host/net/v4/a.brev");
    EXPECT_EQ(brev::directory(u"/opt/host/a.so"), u"/opt/host");
    EXPECT_EQ(brev::directory(u"a.so"), u"");

    std::vector<std::u16string> pieces;
    // The lambda captures nothing; the list reaches it through context. Returning true ends the
    // split.
    auto collect = [](const std::u16string& piece, void* context) {
        auto& list = *static_cast<std::vector<std::u16string>*>(context);
        list.push_back(piece);
        return piece == u"stop";
    };
    // The empty piece between the two separators is kept, and the result is false because no
    // callback asked to stop.
    EXPECT_FALSE(brev::system_helper::split(u"a;;b", u';', collect, &pieces));
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"", u"b"}));
    pieces.clear();
    // The piece that stops the split is still collected, but "b" is never delivered.
    EXPECT_TRUE(brev::system_helper::split(u"a;stop;b", u';', collect, &pieces));
    EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"stop"}));
}

TEST_F(Folder, SameFileAndPathEntries) {
    fs::create_directories(root_ / "net" / "v4");
    const std::u16string folder = u(root_ / "net" / "v4");
    EXPECT_TRUE(brev::is_same_file(folder, u(root_ / "net" / "." / "v4")));
    // The two spellings differ as text, so the match has to come from the folder they lead to.
    EXPECT_TRUE(brev::net_loader::path_entry_matches(u(root_ / "net" / ".." / "net" / "v4"), folder));
    EXPECT_FALSE(brev::net_loader::path_entry_matches(u(root_ / "net"), folder));
    EXPECT_FALSE(brev::net_loader::path_entry_matches(u"", folder));
    EXPECT_FALSE(brev::net_loader::path_entry_matches(u(root_ / "missing"), folder));
}

TEST_F(Folder, SearchFollowsOnlyLinksThatStayInside) {
    file("net/a.brev");
    file("net/sub/b.brev");
    file("net/sub/c.txt");
    file("outside/d.brev");
    // Two links lead out of net, one to a folder and one to a file; neither d.brev nor e.brev may
    // be found.
    fs::create_directory_symlink(root_ / "outside", root_ / "net" / "away");
    fs::create_symlink(root_ / "outside" / "d.brev", root_ / "net" / "e.brev");
    fs::create_directory_symlink(root_ / "net" / "sub", root_ / "net" / "within");
    // This link leads back to its own ancestor. A search that followed it without a check would go
    // round and report a.brev again under longer names.
    fs::create_directory_symlink(root_ / "net", root_ / "net" / "sub" / "loop");
    fs::create_symlink(root_ / "net" / "gone.brev",
                       root_ / "net" / "dangling.brev");  // an entry that cannot be read
    std::vector<std::u16string> hits;
    auto hit = [](const std::u16string& relative, bool is_directory, void* context) {
        if (!is_directory) static_cast<std::vector<std::u16string>*>(context)->push_back(relative);
        return false;
    };
    brev::filesystem_helper::find_files_recursive(u(root_ / "net"), u"*.brev", u"", false, hit, &hits);
    // b.brev is listed twice because within is a second way to the same folder. The comparison
    // also fixes the order of the hits.
    EXPECT_EQ(hits, (std::vector<std::u16string>{u"a.brev", u"sub/b.brev", u"within/b.brev"}));
}

// The path rule's table, through the loader's check; the plug-in folder is the table's own folder.
class ModuleRule : public ::testing::TestWithParam<trusttest::Case> {};

TEST_P(ModuleRule, OpensOnlyModulesNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    const std::string payload = ::testing::TempDir() + "brev-module-" + std::to_string(::getpid());
    std::ofstream(payload) << "module";
    trusttest::Layout layout(payload);
    const std::string path = c.make(layout);
    // The payload is needed only until the case has built its path in the layout.
    std::remove(payload.c_str());
    platform::TrustedPath opened;
    const std::string why = brev::net_loader::open_module(toUtf16(layout.root()), toUtf16(path), &opened);
    if (c.trusted) {
        EXPECT_EQ(why, "");
        EXPECT_TRUE(opened);
    } else {
        EXPECT_FALSE(opened);
        // A refusal must name the entry at fault, the layout's root followed by c.fault, unless
        // the path could not be resolved at all.
        EXPECT_TRUE(why == "cannot be resolved" || why.find(layout.root() + c.fault) != std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleRule, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

TEST_F(Folder, ModulesOutsideTheFolderOrBelowAnOpenFolderAreRefused) {
    fs::create_directories(root_ / "net");
    file("outside.brev");
    fs::create_symlink(root_ / "outside.brev", root_ / "net" / "link.brev");
    platform::TrustedPath opened;
    // The link itself lies in net, so the refusal shows that its target is what counts.
    EXPECT_EQ(brev::net_loader::open_module(u(root_ / "net"), u(root_ / "net" / "link.brev"), &opened),
              "outside the plug-in folder");
    EXPECT_EQ(brev::net_loader::open_module(u(root_ / "net"), u(root_ / "net" / "missing.brev"), &opened),
              "cannot be resolved");
    // Every folder counts, not only those from the plug-in folder down.
    file("net/ok.brev");
    // This success comes first so that the refusal below can only be due to the changed mode of
    // root_.
    EXPECT_EQ(brev::net_loader::open_module(u(root_ / "net"), u(root_ / "net" / "ok.brev"), &opened), "");
    fs::permissions(root_, fs::perms(0777));
    EXPECT_EQ(brev::net_loader::open_module(u(root_ / "net"), u(root_ / "net" / "ok.brev"), &opened),
              root_.string() + " can be written by other users");
    fs::permissions(root_, fs::perms(0755));
}

TEST_F(Folder, RegistryValuesByType) {
    // The registry path lies in the test's folder, so it starts without keys from earlier tests.
    const std::string registry = (root_ / "registry").string();
    ::setenv("HX_REGISTRY_PATH", registry.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\BrevTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    const uint64_t big = 5;
    const std::u16string text = u"C:\\path";
    const BYTE blob[2] = {1, 2};
    RegSetValueExW(key, u"dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegSetValueExW(key, u"qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), sizeof big);
    // The size is in bytes and includes the terminator: 7 characters give (7 + 1) * 2 = 16.
    RegSetValueExW(key, u"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(WCHAR)));
    RegSetValueExW(key, u"blob", 0, REG_BINARY, blob, sizeof blob);
    RegCloseKey(key);

    const brev::reg_key opened(u"HKLM", u"Software\\BrevTest");
    ASSERT_TRUE(opened.exists());
    EXPECT_TRUE(opened.value(u"dword").is_integer());
    EXPECT_EQ(opened.value(u"dword").integer(), 1);
    EXPECT_EQ(opened.value(u"qword").integer(), 5);
    EXPECT_EQ(opened.value(u"text").text(), text);
    // A binary value reads as no value, just like a name that is not there.
    EXPECT_FALSE(opened.value(u"blob").has_value());
    EXPECT_FALSE(opened.value(u"missing").has_value());
    EXPECT_FALSE(brev::reg_key(u"HKLM", u"Software\\NoSuchKey").exists());
    EXPECT_FALSE(brev::reg_key(u"HKXX", u"Software\\BrevTest").exists());
}

}  // namespace
