/*
 * Drives the Win32-style registry calls against a real store file and checks status codes, sizes,
 * contents and what is left on disk. The fixture points HX_REGISTRY_PATH into a new temporary
 * folder before a test, its helpers note the handles they open in open_, and teardown closes those
 * and removes the folder. The process has a single store whose file is chosen by that variable, so
 * a test that changes the variable must put it back before its next call. Later tests damage or
 * replace the file directly, or write to it from two forked processes.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

// The codes are DWORDs, the calls return LONG as Win32 has them.
constexpr LONG rc(DWORD code) { return static_cast<LONG>(code); }

// Copies the UTF-16 units as they lie in memory and adds no terminating zero, so u"abc" gives 6
// bytes. The tests for unterminated text and for double-terminated lists depend on that.
std::vector<BYTE> bytesOf(std::u16string_view s) {
    const auto* p = reinterpret_cast<const BYTE*>(s.data());
    return std::vector<BYTE>(p, p + s.size() * sizeof(char16_t));
}

// Text with its terminating zero, as callers store it.
std::vector<BYTE> textBytes(std::u16string s) { return bytesOf(std::u16string_view(s.c_str(), s.size() + 1)); }

// Binary mode keeps the bytes exact, which the damage test needs for its before-and-after
// comparison. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place instead of renaming a new one over it, so an existing store keeps
// its inode and the change shows only in its size and times.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every test gets its own store file.
class RegistryTest : public ::testing::Test {
protected:
    // Only the temporary folder is made here, not "state" inside it, so the first write of a test
    // also has to create the store's parent folder.
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxreg-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer it is given, so tmpl holds the real
        // folder name afterwards and has to be writable.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        store_ = dir_ / "state" / "registry";
        setenv("HX_REGISTRY_PATH", store_.c_str(), 1);
    }
    void TearDown() override {
        // Results are ignored because open_ can hold a null handle from a create or open that
        // failed. The handles are closed while the variable still names this test's store.
        for (HKEY h : open_) RegCloseKey(h);
        unsetenv("HX_REGISTRY_PATH");
        // The error_code overload keeps a failed cleanup from throwing out of teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Makes the process forget what it read, so the next call loads the store file afresh.
    void reload() {
        // No file is ever made at this path, because the only call against it is a read. That call
        // must come between the two setenv calls, since it is what makes the store notice the
        // other path. Not finding the key also proves that the old contents were dropped. Open
        // handles stay usable across the switch.
        const fs::path other = dir_ / "other";
        setenv("HX_REGISTRY_PATH", other.c_str(), 1);
        HKEY h = nullptr;
        ASSERT_EQ(rc(ERROR_FILE_NOT_FOUND), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"none", 0, KEY_READ, &h));
        setenv("HX_REGISTRY_PATH", store_.c_str(), 1);
    }

    // Uses EXPECT because gtest's ASSERT macros work only in functions returning void, so a failed
    // create still returns its null handle and the test goes on. TearDown closes the handle; a
    // test that closes it earlier takes it out of open_, as DeleteKeyAndDeleteTree does.
    HKEY create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY h = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(rc(ERROR_SUCCESS),
                  RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h, &disposition));
        open_.push_back(h);
        return h;
    }

    HKEY open(HKEY root, const char16_t* path, REGSAM sam = KEY_READ) {
        HKEY h = nullptr;
        EXPECT_EQ(rc(ERROR_SUCCESS), RegOpenKeyExW(root, path, 0, sam, &h));
        open_.push_back(h);
        return h;
    }

    // For opens that may fail: the status goes back to the caller instead of being checked here. A
    // failed open must also leave the output handle null, and a successful one is noted for
    // TearDown.
    LONG tryOpen(HKEY root, const char16_t* path, REGSAM sam = KEY_READ) {
        HKEY h = nullptr;
        const LONG st = RegOpenKeyExW(root, path, 0, sam, &h);
        if (st == ERROR_SUCCESS) {
            open_.push_back(h);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        return st;
    }

    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with the
    // failure recorded.
    void setDword(HKEY h, const char16_t* name, DWORD v) {
        ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
    }

    // size goes in as the room in v and comes back as the size of the data. The type is checked
    // only on success, so callers can use this for expected failures too.
    LONG getDword(HKEY h, const char16_t* name, DWORD& v) {
        DWORD type = 0, size = sizeof v;
        const LONG st = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        if (st == ERROR_SUCCESS) {
            EXPECT_EQ(type, REG_DWORD);
        }
        return st;
    }

    // Walks the indexes from 0 until the call reports the end. 256 units are enough for the
    // longest allowed name of 255 and its zero, and on success len excludes the zero, so it can be
    // used directly as the string length.
    std::vector<std::u16string> subkeyNames(HKEY h) {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD len = 256;
            const LONG st = RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (st == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(rc(ERROR_SUCCESS), st);
            // A status other than success or the end would repeat for every index, so stopping
            // here prevents an endless loop.
            if (st != ERROR_SUCCESS) break;
            names.emplace_back(name, len);
        }
        return names;
    }

    fs::path dir_;
    fs::path store_;
    // Handles that TearDown closes. A handle opened by calling the API directly is not in here
    // unless the test adds it.
    std::vector<HKEY> open_;
};

// One value to store and read back. The label serves as the value's name in the registry as well
// as the trace text on failure.
struct TypedValue {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
};

TEST_F(RegistryTest, EveryValueTypeRoundTripsAndSurvivesAFreshLoad) {
    const DWORD dword = 0xDEADBEEF;
    const ULONGLONG qword = 0x0123456789ABCDEFull;
    // The multi-string passes its length because a plain literal would end at the first zero: 3 +
    // 1 + 3 + 1 + 1 = 9 units, 18 bytes. The binary case holds the bytes for newline, space and
    // percent, which the store's text form must carry unchanged. The last two cases check that a
    // value without data and a type number outside the usual set are kept as given.
    const std::vector<TypedValue> cases = {
        {"dword", REG_DWORD, std::vector<BYTE>(reinterpret_cast<const BYTE*>(&dword),
                                                reinterpret_cast<const BYTE*>(&dword) + 4)},
        {"qword", REG_QWORD, std::vector<BYTE>(reinterpret_cast<const BYTE*>(&qword),
                                                reinterpret_cast<const BYTE*>(&qword) + 8)},
        {"sz", REG_SZ, textBytes(u"C:\\Program Files\\Quorin 100% \U0001F4F7")},
        {"empty sz", REG_SZ, textBytes(u"")},
        {"expand sz", REG_EXPAND_SZ, textBytes(u"%HOME%\\config")},
        {"multi sz", REG_MULTI_SZ, bytesOf(std::u16string_view(u"one\0two\0\0", 9))},
        {"binary", REG_BINARY, {0x00, 0xFF, 0x10, 0x0A, 0x20, 0x25}},
        {"none", REG_NONE, {}},
        {"odd type", 0x1234, {1, 2, 3}},
    };
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Types");
    for (const auto& c : cases) {
        // Widens the label one character at a time, which is correct only because the labels are
        // plain ASCII.
        const std::u16string name(c.label, c.label + std::strlen(c.label));
        ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, name.c_str(), 0, c.type, c.data.data(),
                                                static_cast<DWORD>(c.data.size())))
            << c.label;
    }
    // Reads each value the way Win32 callers do: a first call without a buffer asks for type and
    // size, a second one fetches the data.
    auto check = [&](HKEY h) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const std::u16string name(c.label, c.label + std::strlen(c.label));
            DWORD type = 0, size = 0;
            ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &size));
            EXPECT_EQ(type, c.type);
            ASSERT_EQ(size, c.data.size());
            // The extra byte keeps the buffer pointer non-null for the value with no data, while
            // the size passed on stays the exact stored size. The 0xCC filling makes bytes that
            // were never written differ from the expected data.
            std::vector<BYTE> got(size + 1, 0xCC);
            ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryValueExW(h, name.c_str(), nullptr, &type, got.data(), &size));
            // Cuts off the extra byte, and also exposes a second call that reports another size
            // than the first, since the comparison would then fail.
            got.resize(size);
            EXPECT_EQ(got, c.data);
        }
    };
    // This first check can be answered from the contents in memory; the ones after reload() have
    // to come from the file.
    check(key);
    reload();
    // The old handle still names the same key after the fresh load, and so does a new one.
    check(key);
    // The path differs in case from the one used to create the key, so this also checks caseless
    // lookup at every level below the hive.
    check(open(HKEY_LOCAL_MACHINE, u"software\\QUORIN\\types"));
}

TEST_F(RegistryTest, MissingKeysAndValuesAndBadHandles) {
    HKEY key = create(HKEY_CURRENT_USER, u"Software\\Quorin");
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), tryOpen(HKEY_CURRENT_USER, u"Software\\Quorin\\Absent"));
    // A missing parent gives the same status as a missing last component.
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), tryOpen(HKEY_CURRENT_USER, u"Absent\\Deeper"));
    DWORD v = 0;
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), getDword(key, u"absent", v));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), RegDeleteValueW(key, u"absent"));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), RegDeleteKeyW(key, u"absent"));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), RegDeleteTreeW(key, u"absent"));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), RegGetValueW(key, u"absent", u"v", RRF_RT_ANY, nullptr, nullptr, nullptr));

    // A number that no call in this test returned as a handle.
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777));
    EXPECT_EQ(rc(ERROR_INVALID_HANDLE), RegCloseKey(bogus));
    EXPECT_EQ(rc(ERROR_INVALID_HANDLE), getDword(bogus, u"v", v));
    EXPECT_EQ(rc(ERROR_INVALID_HANDLE), tryOpen(nullptr, u"x"));
    // Opened directly and not through open(), because the test closes it itself and TearDown must
    // not close it again.
    HKEY closed = nullptr;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &closed));
    EXPECT_EQ(rc(ERROR_SUCCESS), RegCloseKey(closed));
    // A closed handle is no longer known, so closing it twice is reported, and the enumeration
    // below is refused in the same way.
    EXPECT_EQ(rc(ERROR_INVALID_HANDLE), RegCloseKey(closed));
    WCHAR name[8];
    DWORD len = 8;
    EXPECT_EQ(rc(ERROR_INVALID_HANDLE), RegEnumKeyExW(closed, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(rc(ERROR_SUCCESS), RegCloseKey(HKEY_LOCAL_MACHINE));  // predefined keys are never really closed
}

TEST_F(RegistryTest, InvalidParameters) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin");
    HKEY h = nullptr;
    // The two view flags contradict each other, so asking for both is an error and neither one
    // wins.
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER),
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &h));
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr));
    // Empty components inside or at the start of a path are refused: "SOFTWARE\\Quorin" with a
    // doubled separator has one in the middle, and a leading separator has one at the front.
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Quorin", 0, KEY_READ, &h));
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &h));
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\V", 0, nullptr,
                                                       REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    // One character over the limit of 255 for a single key name.
    const std::u16string tooLong(256, u'k');
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegCreateKeyExW(key, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                       &h, nullptr));
    BYTE buffer[4];
    // A buffer without a size gives the call no way to know its room. The value "v" does not exist
    // here, so the expected status also shows that parameters are checked before the value is
    // looked up.
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegQueryValueExW(key, u"v", nullptr, nullptr, buffer, nullptr));
    // A null data pointer is an error only together with a length that is not zero.
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegSetValueExW(key, u"v", 0, REG_BINARY, nullptr, 4));
    // Flags of 0 allow no type at all, so no value could ever match.
    EXPECT_EQ(rc(ERROR_INVALID_PARAMETER), RegGetValueW(key, nullptr, u"v", 0, nullptr, nullptr, nullptr));
    // A trailing backslash is tolerated.
    EXPECT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\"));
}

TEST_F(RegistryTest, TooSmallBuffersReportTheNeededSize) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Sizes");
    // Four characters and the zero make 5 units of 2 bytes each.
    const auto text = textBytes(u"four");  // 10 bytes
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, u"LongValueName", 0, REG_SZ, text.data(), 10));
    create(key, u"LongSubKeyName");

    BYTE small[4];
    DWORD size = sizeof small, type = 0;
    // A buffer that is too small must still yield the type and the full size, so that a caller can
    // allocate 10 bytes and ask again.
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegQueryValueExW(key, u"LongValueName", nullptr, &type, small, &size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_SZ);

    WCHAR name[4];
    DWORD len = 4;
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    // The count includes the zero when the buffer is too small but leaves it out on success. The
    // same 14-character name therefore reports 15 here and 14 below, where a buffer of exactly 15
    // is enough.
    EXPECT_EQ(len, 15u);  // 14 characters and the zero
    WCHAR fits[15];
    len = 15;
    EXPECT_EQ(rc(ERROR_SUCCESS), RegEnumKeyExW(key, 0, fits, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(std::u16string(fits), u"LongSubKeyName");

    // Name and data are both too small here, and one call must report both needs: 13 characters
    // and the zero for the name, in units, and 10 for the data, in bytes.
    len = 4;
    size = sizeof small;
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegEnumValueW(key, 0, name, &len, nullptr, &type, small, &size));
    EXPECT_EQ(len, 14u);
    EXPECT_EQ(size, 10u);

    WCHAR got[8];
    // RegGetValueW counts its buffer in bytes, so 8 units are passed as 16, unlike the name
    // lengths above.
    size = sizeof got;
    EXPECT_EQ(rc(ERROR_SUCCESS), RegGetValueW(key, nullptr, u"LongValueName", RRF_RT_REG_SZ, &type, got, &size));
    size = 4;
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegGetValueW(key, nullptr, u"LongValueName", RRF_RT_REG_SZ, &type, got, &size));
    EXPECT_EQ(size, 10u);
}

TEST_F(RegistryTest, EnumerationOrderAndEndAndKeyInfo) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Enum");
    // Created out of order on purpose: sub-keys must come back sorted without regard to case, with
    // "Alpha" before "ALPHA2" because it is the shorter prefix. Values, in contrast, keep the
    // order in which they were first set.
    for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"ALPHA2"}) create(key, n);
    const auto values = {u"zeta", u"Eta", u"alpha"};
    for (const char16_t* n : values) setDword(key, n, 1);
    setDword(key, u"ETA", 2);  // same value, other case: updated in place, name kept

    EXPECT_EQ(subkeyNames(key), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma"}));
    std::vector<std::u16string> valueNames;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        DWORD len = 64;
        const LONG st = RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc(ERROR_SUCCESS), st);
        valueNames.emplace_back(name, len);
    }
    // Three names, not four: setting "ETA" changed the data of "Eta" and left both its spelling
    // and its position alone.
    EXPECT_EQ(valueNames, (std::vector<std::u16string>{u"zeta", u"Eta", u"alpha"}));
    DWORD v = 0;
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(key, u"eta", v));
    EXPECT_EQ(v, 2u);

    DWORD subkeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
    FILETIME written{};
    ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &count,
                                              &maxName, &maxData, nullptr, &written));
    EXPECT_EQ(subkeys, 4u);
    // Longest names are counted without the zero: "ALPHA2" gives 6 for the sub-keys and "alpha"
    // gives 5 for the values. The largest data is one DWORD, 4 bytes.
    EXPECT_EQ(maxSub, 6u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(maxName, 5u);
    EXPECT_EQ(maxData, 4u);
    // A FILETIME counts 100 ns steps from the year 1601, so for any present-day time the high half
    // is not zero. A zero would mean that the write time was never set.
    EXPECT_NE(written.dwHighDateTime, 0u);

    // "beta" exists already, so this opens it. A key without contents reports the end at index 0
    // and not an error.
    HKEY empty = create(key, u"beta");
    WCHAR name[8];
    DWORD len = 8;
    EXPECT_EQ(rc(ERROR_NO_MORE_ITEMS), RegEnumKeyExW(empty, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(rc(ERROR_NO_MORE_ITEMS), RegEnumValueW(empty, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, CreateReportsDispositionAndKeepsNameCase) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    // A writable array, because Win32 declares the class parameter without const.
    WCHAR cls[] = u"QuorinClass";
    ASSERT_EQ(rc(ERROR_SUCCESS), RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK2014", 0, cls, 0,
                                             KEY_WRITE, nullptr, &h, &disposition));
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    open_.push_back(h);
    // The other spelling must find the same key. It passes no class, and the check at the end
    // shows that opening an existing key this way does not clear the class it was created with.
    ASSERT_EQ(rc(ERROR_SUCCESS), RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\quorin\\tqsdk2014", 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &h, &disposition));
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    open_.push_back(h);
    // One entry in its first spelling: the second create neither added a key nor renamed this one.
    EXPECT_EQ(subkeyNames(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUORIN")), std::vector<std::u16string>{u"TQSDK2014"});
    WCHAR got[32];
    DWORD len = 32;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryInfoKeyW(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK2014"), got, &len,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr));
    EXPECT_EQ(std::u16string(got, len), u"QuorinClass");
}

TEST_F(RegistryTest, AccessRightsOfAHandleAreChecked) {
    create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Rights");
    HKEY reader = open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Rights", KEY_READ);
    DWORD v = 1;
    // The key itself was created with full access; what counts is the access asked for when this
    // handle was opened.
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), RegSetValueExW(reader, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), RegDeleteValueW(reader, u"v"));
    HKEY h = nullptr;
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED),
              RegCreateKeyExW(reader, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr));
    // Only the right to set values: reading through this handle and deleting through it are both
    // refused, so no right implies another.
    HKEY writer = open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Rights", KEY_SET_VALUE);
    setDword(writer, u"v", 7);
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), getDword(writer, u"v", v));
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), RegDeleteTreeW(writer, nullptr));
    // The older read handle sees the value set through the other one, because rights belong to a
    // handle while the contents belong to the key.
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(reader, u"v", v));
    EXPECT_EQ(v, 7u);
}

TEST_F(RegistryTest, The32BitViewIsSeparateFromThe64BitView) {
    // The same path under both view flags must give two separate keys. The differing values, 1 in
    // the 32-bit view and 0 in the 64-bit view, tell below which one a call reached.
    HKEY view32 = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    HKEY view64 = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    setDword(view32, u"EnableAllMFCameras", 1);
    setDword(view64, u"EnableAllMFCameras", 0);
    // Starts at a value that neither view holds, so a read that stores nothing cannot pass for a
    // match.
    DWORD v = 9;
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK"), u"EnableAllMFCameras", v));
    // Without a view flag the path leads to the 64-bit key.
    EXPECT_EQ(v, 0u);
    // The 32-bit copy is reachable by its own path from the native view, and only once redirected.
    HKEY wow = open(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Quorin\\TQSDK");
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(wow, u"EnableAllMFCameras", v));
    EXPECT_EQ(v, 1u);
    // The path names the 32-bit branch and the flag asks for it as well. Redirecting twice would
    // look for a second Wow6432Node below the first and find nothing.
    EXPECT_EQ(rc(ERROR_SUCCESS),
              tryOpen(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Quorin\\TQSDK", KEY_READ | KEY_WOW64_32KEY));
    // A handle in the 32-bit view opens its sub-keys in that view.
    HKEY software32 = open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ | KEY_WOW64_32KEY);
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(open(software32, u"Quorin\\TQSDK"), u"EnableAllMFCameras", v));
    EXPECT_EQ(v, 1u);

    // Only HKLM\SOFTWARE and the user's classes are split; the rest of HKCU is shared.
    HKEY user32 = create(HKEY_CURRENT_USER, u"Software\\Quorin", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    setDword(user32, u"shared", 3);
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(open(HKEY_CURRENT_USER, u"Software\\Quorin"), u"shared", v));
    EXPECT_EQ(v, 3u);
    // With the 32-bit flag a class registration must land below Wow6432Node\Classes, and the
    // native Classes key must not show it.
    create(HKEY_CLASSES_ROOT, u"CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}\\InprocServer32",
           KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    EXPECT_EQ(rc(ERROR_SUCCESS),
              tryOpen(HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}\\InprocServer32"));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND),
              tryOpen(HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Classes\\CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}\\InprocServer32"));
    HKEY deleted = nullptr;
    // Deletes the copy in one view only; the two opens that follow check that the 32-bit key is
    // gone and the 64-bit key is still there.
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK", KEY_WOW64_32KEY, 0));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK", 0,
                                                  KEY_READ | KEY_WOW64_32KEY, &deleted));
    EXPECT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\TQSDK"));
}

TEST_F(RegistryTest, ClassesRootMergesUserClassesOverMachineClasses) {
    const char16_t* path = u"CLSID\\{79960447-F923-4437-835F-825CFED03C79}\\InprocServer32";
    // With no per-user key at this path, creating through the classes root puts the key in the
    // machine's classes, as the next open confirms.
    HKEY machine = create(HKEY_CLASSES_ROOT, path);
    ASSERT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE,
                                     u"SOFTWARE\\Classes\\CLSID\\{79960447-F923-4437-835F-825CFED03C79}\\InprocServer32"));
    setDword(machine, u"which", 1);
    DWORD v = 0;
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(open(HKEY_CLASSES_ROOT, path), u"which", v));
    EXPECT_EQ(v, 1u);
    // A per-user registration takes precedence.
    HKEY user = create(HKEY_CURRENT_USER,
                       u"Software\\Classes\\CLSID\\{79960447-F923-4437-835F-825CFED03C79}\\InprocServer32");
    setDword(user, u"which", 2);
    // Same path as before, but now the user's key hides the machine's, so 2 comes back and not 1.
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(open(HKEY_CLASSES_ROOT, path), u"which", v));
    EXPECT_EQ(v, 2u);
    // Creating a path that exists in both places opens the user's key too, so create and open
    // agree on which one wins.
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(create(HKEY_CLASSES_ROOT, path), u"which", v));
    EXPECT_EQ(v, 2u);
}

TEST_F(RegistryTest, DeleteKeyAndDeleteTree) {
    HKEY top = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Tree");
    HKEY leaf = create(top, u"a\\b\\c");
    setDword(leaf, u"v", 1);
    setDword(top, u"topValue", 1);
    create(top, u"other");

    // RegDeleteKeyW removes only a key without sub-keys, and "a" still holds "b". Taking down a
    // whole branch needs RegDeleteTreeW, used below with the name in the other case.
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), RegDeleteKeyW(top, u"a"));  // has sub-keys
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteKeyW(top, u"other"));
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteTreeW(top, u"A"));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), tryOpen(top, u"a"));
    DWORD v = 0;
    // The handle itself is still valid, so the status says that its key was deleted and not that
    // the handle is bad.
    EXPECT_EQ(rc(ERROR_KEY_DELETED), getDword(leaf, u"v", v));
    // A key created again under the same name is a different key for the old handle.
    create(top, u"a\\b\\c");
    // Keys are told apart by an id that is never reused within a store, so the old handle cannot
    // silently move to the new key at the same path.
    EXPECT_EQ(rc(ERROR_KEY_DELETED), getDword(leaf, u"v", v));
    // Closing must work even though the key is gone, or such handles could never be released.
    EXPECT_EQ(rc(ERROR_SUCCESS), RegCloseKey(leaf));
    // Already closed, so it is taken out before TearDown would close it a second time.
    open_.erase(std::find(open_.begin(), open_.end(), leaf));

    // Without a sub-key name the tree removes everything below the key but keeps the key.
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteTreeW(top, nullptr));
    EXPECT_TRUE(subkeyNames(top).empty());
    // The values of the key itself go as well, not only its sub-keys.
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), getDword(top, u"topValue", v));
    EXPECT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Tree"));

    // The keys every store has stay.
    EXPECT_EQ(rc(ERROR_ACCESS_DENIED), RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"));
    create(HKEY_CLASSES_ROOT, u"CLSID\\{E53CA5B2-2A26-4C2E-8CC5-91100C4E90A5}");
    // Empties the classes but keeps the Classes key, since that is one of the fixed ones.
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), tryOpen(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes"));
    // Still present, which also shows that the refused deletion of SOFTWARE above did not remove
    // the keys below it before failing.
    EXPECT_EQ(rc(ERROR_SUCCESS), tryOpen(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Tree"));

    // An empty sub-key name deletes the key of the handle itself.
    HKEY self = create(HKEY_CURRENT_USER, u"Software\\Gone");
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteKeyW(self, u""));
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND), tryOpen(HKEY_CURRENT_USER, u"Software\\Gone"));
}

TEST_F(RegistryTest, GetValueChecksTypesAndTerminatesText) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Get");
    // The number 7 with its lowest byte first, stored as binary and read back below as a DWORD.
    const BYTE four[4] = {7, 0, 0, 0};
    const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, u"bin4", 0, REG_BINARY, four, 4));
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, u"bin8", 0, REG_BINARY, eight, 8));
    // Three units, 6 bytes, stored as text without a terminating zero. The store keeps them like
    // that; the zero is added when RegGetValueW reads them.
    const auto unterminated = bytesOf(u"abc");
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, u"raw", 0, REG_SZ, unterminated.data(), 6));
    setenv("HXREG_TEST_DIR", "/opt/q", 1);
    const auto expand = textBytes(u"%HXREG_TEST_DIR%\\bin;%HXREG_UNSET_NAME%");
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExW(key, u"exp", 0, REG_EXPAND_SZ, expand.data(),
                                            static_cast<DWORD>(expand.size())));
    DWORD number = 0, size = 4, type = 0;
    // RRF_RT_DWORD accepts REG_DWORD and also REG_BINARY of exactly 4 bytes. Eight binary bytes
    // have an allowed type but the wrong size, hence the mismatch; text read as a DWORD has a type
    // that is not allowed at all and gets the other status.
    EXPECT_EQ(rc(ERROR_SUCCESS), RegGetValueW(key, nullptr, u"bin4", RRF_RT_DWORD, &type, &number, &size));
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(rc(ERROR_DATATYPE_MISMATCH), RegGetValueW(key, nullptr, u"bin8", RRF_RT_DWORD, &type, &number, &size));
    EXPECT_EQ(rc(ERROR_UNSUPPORTED_TYPE), RegGetValueW(key, nullptr, u"raw", RRF_RT_REG_DWORD, &type, &number, &size));

    WCHAR text[64];
    size = sizeof text;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegGetValueW(key, nullptr, u"raw", RRF_RT_REG_SZ, &type, text, &size));
    // The 6 stored bytes and the 2 of the added zero.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(text), u"abc");
    size = sizeof text;
    // Asking for plain text makes the call expand the variables and report REG_SZ, although the
    // stored type is REG_EXPAND_SZ. A variable that is not set stays in the text as written,
    // percent signs included.
    ASSERT_EQ(rc(ERROR_SUCCESS), RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Get", u"exp", RRF_RT_REG_SZ, &type,
                                          text, &size));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"/opt/q\\bin;%HXREG_UNSET_NAME%");
    size = sizeof text;
    // With RRF_NOEXPAND both the stored text and the stored type come back unchanged.
    ASSERT_EQ(rc(ERROR_SUCCESS), RegGetValueW(key, nullptr, u"exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text,
                                          &size));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::u16string(text), u"%HXREG_TEST_DIR%\\bin;%HXREG_UNSET_NAME%");
    unsetenv("HXREG_TEST_DIR");

    // All bits set beforehand, so that the zero at the end can only come from RRF_ZEROONFAILURE.
    number = 0xFFFFFFFF;
    size = 4;
    EXPECT_EQ(rc(ERROR_FILE_NOT_FOUND),
              RegGetValueW(key, nullptr, u"absent", RRF_RT_ANY | RRF_ZEROONFAILURE, &type, &number, &size));
    EXPECT_EQ(number, 0u);
}

TEST_F(RegistryTest, WritesLeaveOnlyTheStoreAndItsLock) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin");
    // Several writes, so that a temporary file left behind by any of them would show in the
    // listing. The last one leaves the value 4, which is read back after the reload.
    for (DWORD i = 0; i < 5; ++i) setDword(key, u"v", i);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
    // A half-written file left by a crashed writer does not disturb the store.
    writeFile(store_.string() + ".new-999999", "HXREG 1 5\nK 1 0 HK");
    reload();
    DWORD v = 0;
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(key, u"v", v));
    EXPECT_EQ(v, 4u);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Shared");
    constexpr int kWriters = 2;
    constexpr int kValues = 150;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // The child starts with a copy of what the parent has already loaded. From then on each
        // writer has to pick up the other's changes from the file before it saves, or it would
        // overwrite them.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Failures are counted and not asserted, because a gtest failure recorded in the child
            // would never reach the parent. The exit code carries the result: 0 for success, 1 for
            // a failed call, 2 when the key could not be opened.
            int failures = 0;
            HKEY shared = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Shared", 0, KEY_ALL_ACCESS, &shared)) _exit(2);
            for (int i = 0; i < kValues; ++i) {
                const std::string n = "w" + std::to_string(w) + "-" + std::to_string(i);
                const std::u16string name(n.begin(), n.end());
                // Different for every value of both writers: i stays below 150, so writer 1 uses
                // 1000 to 1149 and cannot meet writer 0.
                const DWORD v = static_cast<DWORD>(w * 1000 + i);
                failures += RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                            ERROR_SUCCESS;
                // Each writer also makes keys of its own, so key creation races too.
                if (i % 25 == 0) {
                    // Reached for i = 0, 25, 50, 75, 100 and 125, so each writer makes 6 sub-keys,
                    // 12 in total.
                    HKEY sub = nullptr;
                    failures += RegCreateKeyExW(shared, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub,
                                                nullptr) != ERROR_SUCCESS;
                    RegCloseKey(sub);
                }
            }
            // _exit skips exit handlers and the rest of the test, so the child neither reports
            // test results nor removes the folder that the parent and the other child still use.
            _exit(failures ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code, so this must be checked before reading one.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    HKEY shared = open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Shared");
    DWORD count = 0, subkeys = 0;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &count,
                                              nullptr, nullptr, nullptr, nullptr));
    // 2 * 150 = 300 values, and below it 300 / 25 = 12 sub-keys. A lost update would make either
    // count too small.
    EXPECT_EQ(count, static_cast<DWORD>(kWriters * kValues));
    EXPECT_EQ(subkeys, static_cast<DWORD>(kWriters * kValues / 25));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            const std::string n = "w" + std::to_string(w) + "-" + std::to_string(i);
            const std::u16string name(n.begin(), n.end());
            DWORD v = 0;
            // The counts alone would not notice a value that holds the wrong data, so each one is
            // read back by name.
            ASSERT_EQ(rc(ERROR_SUCCESS), getDword(shared, name.c_str(), v)) << n;
            EXPECT_EQ(v, static_cast<DWORD>(w * 1000 + i));
        }
    }
}

TEST_F(RegistryTest, NarrowCallsConvertNamesAndTextData) {
    HKEY key = nullptr;
    // The narrow calls take UTF-8: the two bytes C3 A9 are the single character U+00E9, which the
    // wide open below uses for the same key.
    ASSERT_EQ(rc(ERROR_SUCCESS), RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorin\\Narr\xC3\xA9", 0, nullptr,
                                                 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr));
    open_.push_back(key);
    const char text[] = "caf\xC3\xA9";  // 6 bytes with the zero
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 6));
    const DWORD one = 1;
    // Only text is converted. The 4 bytes of a number must pass through the narrow call unchanged.
    ASSERT_EQ(rc(ERROR_SUCCESS), RegSetValueExA(key, "NumberThreads", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&one), 4));
    // The wide view sees UTF-16.
    HKEY wide = open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Quorin\\Narr\u00e9");
    WCHAR w[16];
    DWORD size = sizeof w, type = 0;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryValueExW(wide, u"name", nullptr, &type, reinterpret_cast<BYTE*>(w), &size));
    // Five UTF-16 units with the zero, 10 bytes, from the 6 bytes of UTF-8 that were stored.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(w), u"caf\u00e9");

    // A 4-byte query of a number, as a caller that ignores type and outcome makes it.
    DWORD threads = 0;
    size = 4;
    HKEY reader = nullptr;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorin\\narr\xC3\xA9", 0,
                                               KEY_READ | KEY_WOW64_32KEY, &reader));
    open_.push_back(reader);
    EXPECT_EQ(rc(ERROR_SUCCESS), RegQueryValueExA(reader, "NumberThreads", nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(&threads), &size));
    EXPECT_EQ(threads, 1u);

    char narrow[8];
    // One byte short of half the text. The size reported must be that of the UTF-8 form, 6, and
    // not the 10 bytes held in the store.
    size = 3;
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegQueryValueExA(reader, "Name", nullptr, &type, reinterpret_cast<BYTE*>(narrow),
                                                    &size));
    EXPECT_EQ(size, 6u);
    size = sizeof narrow;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegGetValueA(reader, nullptr, "Name", RRF_RT_REG_SZ, &type, narrow, &size));
    EXPECT_EQ(std::string(narrow), text);

    char name[32];
    DWORD len = sizeof name;
    size = sizeof narrow;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegEnumValueA(reader, 0, name, &len, nullptr, &type, reinterpret_cast<BYTE*>(narrow),
                                               &size));
    EXPECT_EQ(std::string(name, len), "Name");
    EXPECT_EQ(size, 6u);
    HKEY parent = open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Quorin");
    // Six would be enough for the wide name, 5 units and a zero. The UTF-8 name takes 6 bytes and
    // a zero, so the call must measure the converted name and ask for 7.
    len = 6;
    EXPECT_EQ(rc(ERROR_MORE_DATA), RegEnumKeyExA(parent, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(len, 7u);  // "Narr\xC3\xA9" and the zero
    DWORD maxName = 0, maxData = 0;
    ASSERT_EQ(rc(ERROR_SUCCESS), RegQueryInfoKeyA(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, &maxName, &maxData, nullptr, nullptr));
    // Lower bounds only: "NumberThreads" needs 13 bytes and the text 6, and a caller that
    // allocates by these maxima is served just as well by a larger answer.
    EXPECT_GE(maxName, 13u);
    EXPECT_GE(maxData, 6u);
    EXPECT_EQ(rc(ERROR_SUCCESS), RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Quorin"));
}

// A way to spoil a store: apply receives the text of a good one and returns what is written in its
// place. A plain function pointer is enough because the lambdas capture nothing.
struct Damage {
    const char* label;
    std::string (*apply)(std::string);
};

// A FIFO used to stall every call, a device file to grow memory without bound.
TEST_F(RegistryTest, AStoreThatIsNoPlainFileOrTooLargeIsRefusedAndLeftAlone) {
    // Something other than a usable store. make puts it at the given path, and reason is the text
    // that the message on stderr must contain.
    struct Hostile {
        const char* label;
        const char* reason;
        void (*make)(const fs::path&);
    };
    const Hostile cases[] = {
        {"fifo", "not a regular file", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
        {"device file", "not a regular file", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"directory", "not a regular file", [](const fs::path& p) { fs::create_directory(p); }},
        {"huge file", "larger than 64 MiB",
         [](const fs::path& p) {
             writeFile(p, "HXREG 1 ");
             // One byte over the limit of 64 * 1024 * 1024 = 67108864.
             fs::resize_file(p, (64u << 20) + 1);  // sparse: costs no disk
         }},
    };
    // No write has succeeded yet in this test, so the folder that a first write would create has
    // to be made by hand.
    fs::create_directories(store_.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Removes the previous case. For the device case that is the symbolic link, not the device
        // it points to.
        fs::remove_all(store_, ec);
        c.make(store_);
        reload();
        // symlink_status does not follow links, so a link replaced by a plain file would be
        // noticed in the comparison below.
        const auto before = fs::symlink_status(store_).type();
        ::testing::internal::CaptureStderr();
        HKEY h = nullptr;
        EXPECT_EQ(rc(ERROR_BADDB), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &h));
        DWORD v = 7;
        HKEY created = nullptr;
        EXPECT_EQ(rc(ERROR_BADDB), RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Quorin", 0, nullptr, 0,
                                                    KEY_ALL_ACCESS, nullptr, &created, nullptr));
        // A predefined key needs no open first, so this write reaches the store even though every
        // open is refused.
        EXPECT_EQ(rc(ERROR_BADDB), RegSetValueExW(HKEY_CURRENT_USER, u"v", 0, REG_DWORD,
                                                   reinterpret_cast<const BYTE*>(&v), 4));
        // The message must name both the file and the reason, so that a user can find out which
        // file to repair or move away.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(store_.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(fs::symlink_status(store_).type(), before);
        EXPECT_FALSE(fs::exists(store_.string() + ".lock")) << "nothing is made beside a refused store";
    }
    // The device itself named as the store: nothing appears in its folder either.
    if (!fs::exists("/dev/zero.lock")) {
        setenv("HX_REGISTRY_PATH", "/dev/zero", 1);
        DWORD v = 7;
        EXPECT_EQ(rc(ERROR_BADDB), RegSetValueExW(HKEY_CURRENT_USER, u"v", 0, REG_DWORD,
                                                   reinterpret_cast<const BYTE*>(&v), 4));
        EXPECT_FALSE(fs::exists("/dev/zero.lock"));
        std::error_code ec;
        fs::remove("/dev/zero.lock", ec);
        setenv("HX_REGISTRY_PATH", store_.c_str(), 1);
    }
    // Replaced by a store, it is used again.
    fs::remove_all(store_);
    // There is no reload() before this: the store has to notice by itself that the refused object
    // is gone and start a new file.
    HKEY key = create(HKEY_CURRENT_USER, u"Software\\Quorin");
    setDword(key, u"v", 3);
    DWORD v = 0;
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(key, u"v", v));
    EXPECT_EQ(v, 3u);
}

TEST_F(RegistryTest, ADamagedStoreIsReportedAndLeftUntouched) {
    const std::vector<Damage> cases = {
        {"garbage", [](std::string) { return std::string("this is not a registry\n"); }},
        {"truncated", [](std::string s) { return s.substr(0, s.size() / 2); }},
        {"one byte changed", [](std::string s) {
             // Flips the lowest bit of the middle byte. The length stays the same, so only a check
             // of the contents can notice it.
             s[s.size() / 2] ^= 0x01;
             return s;
         }},
        {"empty", [](std::string) { return std::string(); }},
    };
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin\\Damage");
    setDword(key, u"v", 1);
    // Taken after the last write, so it includes the value 1 that is expected again at the end.
    const std::string good = readFile(store_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string damaged = c.apply(good);
        writeFile(store_, damaged);
        reload();
        ::testing::internal::CaptureStderr();
        DWORD v = 0;
        // The handle was opened while the store was good. It must report the damage and not answer
        // from the contents loaded earlier.
        EXPECT_EQ(rc(ERROR_BADDB), getDword(key, u"v", v));
        HKEY h = nullptr;
        EXPECT_EQ(rc(ERROR_BADDB), RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &h));
        // Writes are refused too, because saving would replace the damaged file and destroy
        // whatever could still be rescued from it.
        EXPECT_EQ(rc(ERROR_BADDB), RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
        EXPECT_EQ(rc(ERROR_BADDB), RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorin"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("damaged"), std::string::npos) << err;
        EXPECT_NE(err.find(store_.string()), std::string::npos) << err;
        // Compares every byte, so a partial rewrite or an appended record would also be caught.
        EXPECT_EQ(readFile(store_), damaged);
    }
    // Once repaired, the store is read again.
    writeFile(store_, good);
    DWORD v = 0;
    // Works without reload() and through the handle from before the damage, so a process that is
    // already running recovers as soon as the file is good again.
    EXPECT_EQ(rc(ERROR_SUCCESS), getDword(key, u"v", v));
    EXPECT_EQ(v, 1u);
}

}  // namespace
