// The registrar's scripts, type-library registration and Windows Runtime strings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/comptr.h"
#include "platform/comregistrar.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/typelib.h"
#include "platform/winstring.h"

namespace fs = std::filesystem;

namespace {

// Points the registry at a file in a temporary directory and removes both afterwards, so a test
// starts without the keys of the one before. The process id in the directory's name keeps test
// programs running at the same time apart.
class Registrar : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hx_registrar_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed removal cannot fail a test
        // during clean-up.
        fs::remove_all(dir_, ignored);
    }
    static std::u16string value(const std::u16string& key, const WCHAR* name = nullptr) {
        WCHAR buffer[256] = {};
        DWORD bytes = sizeof buffer;
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, nullptr, buffer,
                         &bytes) != ERROR_SUCCESS)
            return u"<none>";
        return std::u16string(buffer, platform::wcsnlen(buffer, 256));
    }
    static bool exists(const std::u16string& key) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    fs::path dir_;
};

// One tree covers the syntax: nested keys, named values, a quoted key name with a space, and both
// escapes. A doubled quote stands for one quote and %% for one percent sign, so '100%% sure' is
// stored as "100% sure".
constexpr char16_t kScript[] = uR"(HKCR
{
    NoRemove Things
    {
        ForceRemove {11111111-2222-3333-4444-555555555555} = s 'It''s %NAME%'
        {
            Sub = s '%MODULE%'
            {
                val Model = s 'Both'
                val Count = d '42'
            }
        }
        'Spaced Key' = s '100%% sure'
    }
}
)";

}  // namespace

TEST_F(Registrar, WritesAndRemovesAScript) {
    platform::com::Registrar r;
    // The replacement contains a quote, which must not end the quoted text it is put into: 'It''s
    // %NAME%' has to become "It's Bob's".
    r.AddReplacement(u"NAME", u"Bob's");
    r.AddReplacement(u"MODULE", u"/lib/x.so");
    ASSERT_EQ(r.StringRegister(kScript), S_OK);
    const std::u16string key = u"Things\\{11111111-2222-3333-4444-555555555555}";
    EXPECT_EQ(value(key), u"It's Bob's");
    EXPECT_EQ(value(key + u"\\Sub"), u"/lib/x.so");
    EXPECT_EQ(value(key + u"\\Sub", u"Model"), u"Both");
    EXPECT_EQ(value(u"Things\\Spaced Key"), u"100% sure");
    // On entry bytes gives the size of the buffer, so it has to be set before the call.
    DWORD count = 0, bytes = sizeof count;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (key + u"\\Sub").c_str(), u"Count", RRF_RT_REG_DWORD, nullptr, &count,
                           &bytes),
              ERROR_SUCCESS);
    // The d type turns the text '42' into a number, hence the read as a DWORD.
    EXPECT_EQ(count, 42u);
    // Removal is driven by the same script, with the replacements still set on r.
    ASSERT_EQ(r.StringUnregister(kScript), S_OK);
    EXPECT_FALSE(exists(key));
    EXPECT_FALSE(exists(u"Things\\Spaced Key"));
    EXPECT_TRUE(exists(u"Things"));  // NoRemove
}

TEST_F(Registrar, ABadScriptWritesNothing) {
    // Each script has one error. In the last, the first block is valid, so Good stays absent only
    // if the whole text is parsed before the first key is written.
    const char16_t* bad[] = {
        u"HKXX { A }",                            // unknown root
        u"HKCR { A = s 'open }",                  // unterminated text
        u"HKCR { A = q 'x' }",                    // unknown value type
        u"HKCR { A = d 'twelve' }",               // not a number
        u"HKCR { val A = s 'x' }",                // a value outside a key
        u"HKCR { A { B }",                        // unclosed block
        u"HKCR { A = s '%UNKNOWN%' }",            // no such replacement
        u"HKCR { Good = s 'x' } HKCR { Bad = }",  // a later block that does not parse
    };
    for (const char16_t* script : bad) {
        // A new Registrar has no replacements, which is what makes %UNKNOWN% an error.
        platform::com::Registrar r;
        EXPECT_EQ(r.StringRegister(script), E_INVALIDARG) << platform::toUtf8(script);
    }
    EXPECT_FALSE(exists(u"A"));
    EXPECT_FALSE(exists(u"Good"));
}

TEST_F(Registrar, TypeLibraryRegistrationAndRemoval) {
    const fs::path file = dir_ / "lib.tlb";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(file) << "typelib 1\n"
                           "library {C337BD80-9B21-49B5-B47E-7C7470932ED6} 1.0 win64 TestLib\n"
                           "interface {F3CE6E4B-3154-4069-9A93-F33EB542C675} IThing oleautomation\n"
                           "interface {BF94C121-5B05-4E6F-8000-BA598961414D} IPlain\n"
                           "coclass {590620BE-78DD-4D53-BF61-2B5754739790} Thing creatable\n";
    ATL::CComPtr<ITypeLib> lib;
    const std::u16string path = platform::toUtf16(file.string());
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib), S_OK);
    // Two interfaces and one coclass make three; the library line is not counted.
    EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
    const std::u16string base = u"TypeLib\\{C337BD80-9B21-49B5-B47E-7C7470932ED6}\\1.0";
    EXPECT_EQ(value(base), u"TestLib");
    // Below the version come the locale, 0 here, and the platform, and that key holds the file's
    // path.
    EXPECT_EQ(value(base + u"\\0\\win64"), path);
    EXPECT_EQ(value(base + u"\\FLAGS"), u"0");
    EXPECT_EQ(value(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}\\TypeLib", u"Version"), u"1.0");
    // IPlain lacks the oleautomation word, so registering the library writes no Interface key for
    // it.
    EXPECT_FALSE(exists(u"Interface\\{BF94C121-5B05-4E6F-8000-BA598961414D}"));
    ASSERT_EQ(UnRegisterTypeLib(GUID{0xC337BD80, 0x9B21, 0x49B5, {0xB4, 0x7E, 0x7C, 0x74, 0x70, 0x93, 0x2E, 0xD6}}, 1, 0,
                                0, SYS_WIN64),
              S_OK);
    // The key of the whole library must go, not just its 1.0 subkey, since no other version is
    // registered.
    EXPECT_FALSE(exists(u"TypeLib\\{C337BD80-9B21-49B5-B47E-7C7470932ED6}"));
    EXPECT_FALSE(exists(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}"));
    // Opening the file again empties it, so this header is all that is left. An unknown format
    // version and a missing file give the same error.
    std::ofstream(file) << "typelib 2\n";
    ATL::CComPtr<ITypeLib> none;
    EXPECT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &none), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLibEx(u"/no/such/file", REGKIND_NONE, &none), TYPE_E_CANTLOADLIBRARY);
}

// Looks in the user's hive alone. The fixture's exists() uses the merged HKEY_CLASSES_ROOT and
// could not tell which hive holds a key; machineKeyExists is the counterpart for the machine's
// hive.
bool userKeyExists(const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}
bool machineKeyExists(const std::u16string& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\" + key).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Per user, a script's HKCR and a type library's keys live in the user's own classes only.
TEST_F(Registrar, PerUserRegistrationWritesTheUsersClasses) {
    platform::com::Registrar r;
    // Set before the script runs, because it decides where HKCR leads.
    r.SetPerUser(true);
    r.AddReplacement(u"NAME", u"x");
    r.AddReplacement(u"MODULE", u"/m.so");
    ASSERT_EQ(r.StringRegister(kScript), S_OK);
    const std::u16string key = u"Things\\{11111111-2222-3333-4444-555555555555}";
    EXPECT_TRUE(userKeyExists(key));
    EXPECT_FALSE(machineKeyExists(key));
    EXPECT_EQ(value(key + u"\\Sub", u"Model"), u"Both");  // the merged view sees it
    ASSERT_EQ(r.StringUnregister(kScript), S_OK);
    EXPECT_FALSE(userKeyExists(key));

    const fs::path file = dir_ / "user.tlb";
    std::ofstream(file) << "typelib 1\n"
                           "library {3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B} 1.0 win64 UserLib\n"
                           "enum Model GENERIC=0 M710=0x20000F\n"
                           "record Info 1056 4 name:ushort[224] model:Model\n"
                           "interface {F3CE6E4B-3154-4069-9A93-F33EB542C675} IThing oleautomation\n";
    ATL::CComPtr<ITypeLib> lib;
    std::u16string path = platform::toUtf16(file.string());
    // REGKIND_NONE loads without registering, so the keys checked below can only come from
    // RegisterTypeLibForUser.
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib), S_OK);
    // The enumeration, the record and the interface are indexed in file order, so 0 is the
    // enumeration and 1 the record.
    ASSERT_EQ(lib->GetTypeInfoCount(), 3u);
    TYPEKIND kind{};
    ASSERT_EQ(lib->GetTypeInfoType(0, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_ENUM);
    ASSERT_EQ(lib->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_RECORD);
    // The path is passed through data() because the parameter is a pointer to non-const
    // characters, so the string cannot be const.
    ASSERT_EQ(RegisterTypeLibForUser(lib, path.data(), nullptr), S_OK);
    const std::u16string base = u"TypeLib\\{3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B}\\1.0";
    EXPECT_TRUE(userKeyExists(base));
    EXPECT_TRUE(userKeyExists(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}"));
    EXPECT_FALSE(machineKeyExists(base));
    EXPECT_EQ(value(base), u"UserLib");
    const GUID libid{0x3C64A6AD, 0x7990, 0x44E8, {0x97, 0xA1, 0xA8, 0xBC, 0xEA, 0xE3, 0x0B, 0x8B}};
    ASSERT_EQ(UnRegisterTypeLibForUser(libid, 1, 0, 0, SYS_WIN64), S_OK);
    EXPECT_FALSE(userKeyExists(u"TypeLib\\{3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B}"));
    EXPECT_FALSE(userKeyExists(u"Interface\\{F3CE6E4B-3154-4069-9A93-F33EB542C675}"));

    // Records need a size and an alignment, fields a type, enumeration members a value.
    for (const char* bad : {"record Info\n", "record Info 0 4\n", "record Info 8 4 name\n", "enum Model GENERIC\n"}) {
        // The header and library lines are valid each time, so a refusal can only come from the
        // line in bad.
        std::ofstream(file) << "typelib 1\nlibrary {3C64A6AD-7990-44E8-97A1-A8BCEAE30B8B} 1.0 win64 L\n" << bad;
        ATL::CComPtr<ITypeLib> refused;
        EXPECT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &refused), TYPE_E_CANTLOADLIBRARY) << bad;
    }
}

TEST(WindowsString, EmptyIsTheNullHandleAndTextIsCopied) {
    // The handle starts as a non-null dummy, so the null seen below must have been written by the
    // call.
    HSTRING s = reinterpret_cast<HSTRING>(1);
    EXPECT_EQ(WindowsCreateString(u"", 0, &s), S_OK);
    EXPECT_EQ(s, nullptr);
    // A null handle still reads as a pointer to an empty string; building a std::u16string from a
    // null pointer would be undefined.
    EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(s, nullptr)), u"");
    // A null source is only an error with a length above zero.
    EXPECT_EQ(WindowsCreateString(nullptr, 3, &s), E_POINTER);
    // Two of the three letters are taken, and the copy needs its own terminator after "ab": the
    // comparison below reads up to a zero, not up to length.
    ASSERT_EQ(WindowsCreateString(u"abc", 2, &s), S_OK);
    UINT32 length = 0;
    EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(s, &length)), u"ab");
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(WindowsDeleteString(s), S_OK);
}
