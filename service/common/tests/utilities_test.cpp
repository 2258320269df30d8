// Registry key holder, text conversions, product version and the Win32 exception text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"
#include "service/common/Registry.h"

namespace {

namespace fs = std::filesystem;
using quorin::win32::RegistryKey;
using quorin::win32::Win32Exception;

// Checks the service's Win32 helpers: registry keys, text conversion, module versions and paths,
// and exception text. Only the registry test uses this fixture, which points the registry at a
// file in a fresh temporary folder; the other tests stand alone. Failures are checked through
// Win32Exception, whose Context names the failed step and whose Code holds the Win32 error.
class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxregkey-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(RegistryKeyTest, OpensExistingKeysAndThrowsForAbsentOnes) {
    try {
        RegistryKey key(u"Software\\Quorin\\Absent", false);
        // Without this line the test would pass silently if nothing were thrown, as the checks sit
        // in the handler.
        FAIL() << "opened an absent key";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(), "RegOpenKeyEx");
        EXPECT_EQ(e.Code(), ERROR_FILE_NOT_FOUND);
    }
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\Present", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &created, nullptr),
              0);
    RegCloseKey(created);

    // Declared outside the inner block so that the copy outlives the key it was made from.
    std::vector<RegistryKey> copies;
    {
        RegistryKey writable(u"Software\\Quorin\\Present", true);
        const DWORD value = 5;
        EXPECT_EQ(RegSetValueExW(writable.Handle(), u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
        copies.push_back(writable);
    }
    // The copy keeps the key open after the original went.
    DWORD read = 0;
    // In and out: the buffer's capacity before the call, the number of bytes stored after it.
    DWORD size = sizeof read;
    EXPECT_EQ(RegGetValueW(copies[0].Handle(), nullptr, u"n", RRF_RT_REG_DWORD, nullptr, &read, &size), 0);
    EXPECT_EQ(read, 5u);
    EXPECT_EQ(copies[0].Path(), u"Software\\Quorin\\Present");

    RegistryKey readOnly(u"Software\\Quorin\\Present", false, true);
    // A key opened without write access must refuse the write with a nonzero error code.
    EXPECT_NE(RegSetValueExW(readOnly.Handle(), u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&read), 4), 0);
}

TEST(TextConversion, BothDirections) {
    struct Case {
        const char* label;
        std::string utf8;
        std::u16string utf16;
    };
    // U+1F600 takes four bytes in UTF-8 and the surrogate pair D83D DE00 in UTF-16. The embedded
    // zero case passes its length of 3, because a constructor taking only the pointer would stop
    // after "a".
    const std::vector<Case> cases = {
        {"empty", "", u""},
        {"ascii", "TavrixKIVM710", u"TavrixKIVM710"},
        {"two and three bytes", "\u00e9\u20ac", u"\u00e9\u20ac"},
        {"outside the basic plane", "\U0001F600", u"\U0001F600"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Utf8ToWide(c.utf8), c.utf16);
        EXPECT_EQ(WideToUtf8(c.utf16), c.utf8);
    }
    // A byte that never occurs in UTF-8, a lead byte without its continuation, and an encoded
    // surrogate (D800). One bad sequence empties the whole result, so even "abc" is lost, and a
    // caller cannot tell this from empty input by the result alone.
    for (const std::string bad : {"\xff", "abc\xc3", "\xed\xa0\x80"}) EXPECT_EQ(Utf8ToWide(bad), u"");
    // A high surrogate without its low half has no UTF-8 form.
    EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "");
}

TEST(ProductVersion, FormsOfTheVersionText) {
    struct Case {
        const char* module;
        std::u16string expected;
    };
    // The first two modules must yield the same dotted text; the third yields 0.0.0 instead of an
    // exception.
    const std::vector<Case> cases = {
        {"commas", u"2.1.24.3501"},
        {"blanks", u"2.1.24.3501"},
        {"otherblock", u"0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string path = std::string(HX_TEST_LIB_DIR) + "/libservice_common_version_" + c.module + ".so";
        HMODULE library = LoadLibraryW(platform::toUtf16(path).c_str());
        ASSERT_NE(library, nullptr);
        {
            // Any address inside a library identifies it, here that of its exported marker
            // function. The inner block ends this handle's life before the library is freed.
            const ModuleHandle module(reinterpret_cast<const void*>(GetProcAddress(library, "hxVersionModuleMarker")));
            EXPECT_EQ(module.ProductVersion(), c.expected);
            // Holds for the third module too, so its 0.0.0 does not come from a missing version
            // resource.
            EXPECT_FALSE(module.LoadResourceData(RT_VERSION, MAKEINTRESOURCEW(1)).empty());
        }
        FreeLibrary(library);
    }
    // This program has no texts of its own: the build's version.
    EXPECT_EQ(ModuleHandle().ProductVersion(), platform::toUtf16(platform::productVersionText()));
}

TEST(ProductVersion, MissingResourceThrowsWithTheStep) {
    const ModuleHandle module;
    try {
        module.LoadResourceData(MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(1));
        FAIL() << "found a resource that does not exist";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(), "FindResourceEx");
        // The error says that the resource type is absent, not merely the name within it.
        EXPECT_EQ(e.Code(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    int onTheStack = 0;
    // A stack address lies in no loaded module, so the constructor throws.
    EXPECT_THROW(ModuleHandle{&onTheStack}, Win32Exception);
}

TEST(ModulePath, FileAndFolderOfTheModule) {
    const ModuleHandle module;
    const std::u16string path = ModuleFileName(module.Get());
    // canonical follows the link to the executable's real path.
    EXPECT_EQ(platform::toUtf8(path), std::filesystem::canonical("/proc/self/exe").string());
    // The folder comes without a trailing slash: /a/b/test gives /a/b.
    EXPECT_EQ(ModuleFolder(module.Get()), path.substr(0, path.rfind(u'/')));
    int onTheStack = 0;
    try {
        ModuleFileName(reinterpret_cast<HMODULE>(&onTheStack));
        FAIL() << "a path for no module";
    } catch (const Win32Exception& e) {
        EXPECT_EQ(e.Context(), "GetModuleFileName");
        EXPECT_EQ(e.Code(), ERROR_MOD_NOT_FOUND);
    }
}

TEST(Win32ExceptionText, ContextCodeAndSystemText) {
    struct Case {
        std::string context;
        DWORD code;
        std::string expected;
    };
    // The code is printed in lowercase hex without padding. An empty context drops the leading
    // "context: " part, and a code without a system text, such as 0xabcdef, ends at the
    // parenthesis with no trailing blank.
    const std::vector<Case> cases = {
        {"RegOpenKeyEx", 2, "RegOpenKeyEx: (error 0x2) " + platform::systemMessage(2)},
        {"", 5, "(error 0x5) " + platform::systemMessage(5)},
        {"CoCreateInstance", 0x80004005u, "CoCreateInstance: (error 0x80004005) " + platform::systemMessage(0x80004005u)},
        {"Call", 0xABCDEFu, "Call: (error 0xabcdef)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // If system texts were empty, the expected strings could not show that the exception
        // includes them.
        ASSERT_FALSE(platform::systemMessage(2).empty());
        const Win32Exception e(c.context, c.code);
        EXPECT_EQ(std::string(e.what()), c.expected);
        // Compares the two pointers, not the characters, so both calls must return the same
        // buffer.
        EXPECT_EQ(e.what(), e.what());  // built once
        // The copy is made after the text was built and must still return it in full.
        const Win32Exception copy = e;
        EXPECT_EQ(std::string(copy.what()), c.expected);
    }
    // The constructor given only a context takes its code from the thread's last error, so nothing
    // that could change that error may come between.
    SetLastError(ERROR_ACCESS_DENIED);
    const Win32Exception fromLastError("CreateEvent failed");
    EXPECT_EQ(fromLastError.Code(), ERROR_ACCESS_DENIED);
    // The DWORD type selects the constructor that takes only a code and leaves the context empty.
    const Win32Exception codeOnly(DWORD{2});
    EXPECT_EQ(codeOnly.Context(), "");
    EXPECT_EQ(std::string(codeOnly.what()), "(error 0x2) " + platform::systemMessage(2));
}

}  // namespace
