/*
 * Checks shared memory sections, named, anonymous and backed by files, along with the UUID and
 * security descriptor calls used with them. The tests create sections, map views and then look at
 * /dev/shm and at files directly to see what was left there. Forked children play creators that
 * are killed or exit, to show whose names are cleaned up. The named section tests share one
 * private runtime folder, which must be set before the first section is made, and take a fresh
 * name for each section.
 */
#include "platform/shm.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/rpc.h"
#include "platform/strings.h"

namespace {

// One private runtime folder for the whole program, chosen before the first named section.
const std::string& TestRuntime() {
    // A static initialiser runs once, so later calls return the same folder and leave the
    // environment alone.
    static const std::string folder = [] {
        // Static because the exit handler below uses it after this function has returned. mkdtemp
        // writes the real folder name into it.
        static std::string pattern = (std::filesystem::temp_directory_path() / "hx_shm_test_XXXXXX").string();
        static const pid_t owner = ::getpid();
        const char* made = ::mkdtemp(pattern.data());
        ::setenv("XDG_RUNTIME_DIR", made, 1);
        // Gone with the program, with the sections of creators a failed test left killed; forked
        // children leave it alone.
        std::atexit([] {
            // A forked child that calls exit() runs this handler too; without the check it would
            // delete the folder its parent is still using.
            if (::getpid() != owner) return;
            // Has to come before the folder goes: the lists that name the leftover sections are in
            // that folder, while the sections themselves are in /dev/shm.
            platform::CleanStaleSections();
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        return std::string(made);
    }();
    return folder;
}

// A name no other test or run uses.
std::u16string FreshName() {
    UUID uuid;
    EXPECT_EQ(UuidCreate(&uuid), RPC_S_OK);
    RPC_WSTR text = nullptr;
    EXPECT_EQ(UuidToStringW(&uuid, &text), RPC_S_OK);
    // Copies the text, so the string from the UUID call can be freed right after.
    std::u16string name = u"Global\\" + std::u16string(text);
    RpcStringFreeW(&text);
    return name;
}

// The name the system sees: Global\x becomes /hx.Global.x.
std::string Posix(const std::u16string& name) {
    std::string posix;
    EXPECT_TRUE(platform::SectionPosixName(name, &posix));
    return posix;
}

// Looks for the section's file in /dev/shm without opening the section through the calls under
// test. The POSIX name brings its own leading slash.
bool NameExists(const std::u16string& name) {
    struct stat st {};
    return ::stat(("/dev/shm" + Posix(name)).c_str(), &st) == 0;
}

class ShmTest : public ::testing::Test {
protected:
    // Makes sure that the runtime folder is chosen before the test's first section.
    void SetUp() override { TestRuntime(); }
};

TEST(SectionNameTest, TranslatesNamesDeterministically) {
    struct Case {
        std::u16string name;
        // Null for the row where only the length is checked.
        const char* posix;
    };
    const Case cases[] = {
        {u"Global\\x", "/hx.Global.x"},
        {u"Global\\0f1e2d3c-aaaa-bbbb-cccc-0123456789ab", "/hx.Global.0f1e2d3c-aaaa-bbbb-cccc-0123456789ab"},
        {u"Local\\a_b", "/hx.Local.a_b"},
        {u"a.b", "/hx.a%2Eb"},     // '.' is escaped, so "a.b" and "a\b" stay apart
        {u"a/b", "/hx.a%2Fb"},     // no '/' past the first
        {u"50%", "/hx.50%25"},
        {u"\u00e9 x", "/hx.%C3%A9%20x"},
        {std::u16string(251, u'a'), nullptr},  // "/hx." + 251 = 255 bytes: the longest
    };
    for (const Case& c : cases) {
        std::string posix;
        ASSERT_TRUE(platform::SectionPosixName(c.name, &posix)) << platform::toUtf8(c.name);
        if (c.posix) EXPECT_EQ(posix, c.posix);
        else EXPECT_EQ(posix.size(), 255u);
    }
}

TEST(SectionNameTest, RefusesBadNames) {
    // The second name is given its length, 10, because the constructor would otherwise stop at the
    // NUL and make a good name of it. The last one has only 90 characters but grows to 4 + 540 =
    // 544 bytes, so the limit applies to the escaped form.
    const std::u16string bad[] = {
        u"",
        std::u16string(u"Global\\a\0b", 10),    // holds a NUL
        std::u16string(1, char16_t(0xD800)),    // unpaired surrogate
        std::u16string(252, u'a'),              // one byte too long
        std::u16string(90, u'\u00e9'),          // 4 + 90 x 6 bytes escaped
    };
    for (const std::u16string& name : bad) {
        // A refused name must leave the caller's string as it was.
        std::string posix = "untouched";
        SetLastError(0);
        EXPECT_FALSE(platform::SectionPosixName(name, &posix));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        EXPECT_EQ(posix, "untouched");
    }
    // Through the calls themselves.
    const std::u16string tooLong(300, u'a');
    // The error must come through unchanged from the create and open calls, not as a missing
    // section.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(RpcUuidTest, FreshLowerCaseStringsOfVersion4) {
    UUID a, b;
    ASSERT_EQ(UuidCreate(&a), RPC_S_OK);
    ASSERT_EQ(UuidCreate(&b), RPC_S_OK);
    EXPECT_FALSE(a == b);
    RPC_WSTR text = nullptr;
    ASSERT_EQ(UuidToStringW(&a, &text), RPC_S_OK);
    const std::string s = platform::toUtf8(text);
    ASSERT_EQ(s.size(), 36u);
    for (size_t i = 0; i < s.size(); ++i) {
        // The dashes of the 8-4-4-4-12 form stand at 8, 13, 18 and 23, which with 32 digits makes
        // 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(s[i], '-');
        else EXPECT_NE(std::string("0123456789abcdef").find(s[i]), std::string::npos) << s;
    }
    // The first digit of the third group is the UUID version, and 4 means random.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
    // Freeing goes through the address of the pointer and sets it to null, so the variable can be
    // used again below.
    EXPECT_EQ(text, nullptr);
    // A fixed value pins the byte order: the first three fields are printed as numbers, and the
    // last eight bytes in the order they are stored, two in the fourth group and six in the fifth.
    const UUID known = {0x0f1e2d3c, 0x4b5a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xff}};
    ASSERT_EQ(UuidToStringW(&known, &text), RPC_S_OK);
    EXPECT_EQ(platform::toUtf8(text), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
    RpcStringFreeW(&text);
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
}

TEST(SecurityDescriptorTest, AcceptsExactlyThePoolString) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)", SDDL_REVISION_1, &sd, &size));
    EXPECT_NE(sd, nullptr);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(LocalFree(sd), nullptr);
    // Near misses: empty, one entry of three, another account in the last entry, and a blank at
    // the end. The text is matched as a whole, so a descriptor that means something else is
    // refused and not quietly accepted.
    const char16_t* others[] = {u"", u"D:P(A;OICI;GA;;;SY)", u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;WD)",
                                u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU) "};
    for (const char16_t* text : others) {
        // Reset because the pointer still holds the address freed above, and a refusal must leave
        // it null.
        sd = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(sd, nullptr);
    }
    // The text is the accepted one, so the refusal can come only from the revision 2.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)", 2, &sd, nullptr));
}

TEST_F(ShmTest, NamedSectionIsSharedAndGoesWithItsLastHandle) {
    const std::u16string name = FreshName();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    HANDLE created = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 3 * 4096, name.c_str());
    // The descriptor is needed just for the create call. The last error of that call is read after
    // this line, so freeing must not change it.
    LocalFree(sd);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(NameExists(name));

    // Owner-only, and not writable by name once made.
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + Posix(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, 3 * 4096);

    // Size 0 maps the section to its end, so the byte at 12287 can be read, and new sections start
    // out as zeros.
    auto* writer = static_cast<uint8_t*>(MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer[3 * 4096 - 1], 0);
    // Copies the terminator as well, so the reader can compare it as a string. Offset 5000 lies in
    // the second page, so more than the first one has to be shared.
    std::memcpy(writer + 5000, "frame", 6);

    // Again by name: the same section, with ERROR_ALREADY_EXISTS for a second creator.
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0), nullptr);  // a read handle maps no write view
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A view through the read handle sees what was written through the creator's view.
    auto* view = static_cast<const uint8_t*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 3 * 4096));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(view + 5000), "frame");

    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(created));
    // The writer's view still holds the section and its name.
    EXPECT_TRUE(NameExists(name));
    EXPECT_EQ(writer[5000], 'f');
    // The last user of the section: with the handles closed, it is the end of this view that
    // removes the name.
    EXPECT_TRUE(UnmapViewOfFile(writer));
    EXPECT_FALSE(NameExists(name));
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ShmTest, AnonymousSectionViewsShareTheirBytes) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 70000, nullptr);
    ASSERT_NE(section, nullptr);
    auto* a = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    auto* b = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_READ, 0, 65536, 0));  // the last 4464 bytes
    auto* copy = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_COPY, 0, 0, 100));
    ASSERT_TRUE(a && b && copy);
    // b starts at offset 65536, so its byte 7 is byte 65543 of a.
    a[65536 + 7] = 42;
    EXPECT_EQ(b[7], 42);
    copy[0] = 9;  // private: nobody else sees it
    EXPECT_EQ(a[0], 0);
    EXPECT_TRUE(CloseHandle(section));
    EXPECT_EQ(b[7], 42);  // views outlive the handle
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_TRUE(UnmapViewOfFile(copy));
}

TEST_F(ShmTest, RefusesBadArguments) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    ASSERT_NE(section, nullptr);
    HANDLE readOnly = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 8192, nullptr);
    ASSERT_NE(readOnly, nullptr);
    const std::u16string missing = FreshName();
    // The descriptor pointer points at the structure itself: not null, but not made by the
    // conversion call either.
    SECURITY_ATTRIBUTES foreign{sizeof(SECURITY_ATTRIBUTES), &foreign, FALSE};  // not a descriptor of ours
    struct Case {
        const char* what;
        // Returns true if the call went through, which is a failure of the test in all rows.
        std::function<bool()> call;
        DWORD error;
    };
    // The rows also fix which check wins. With a section of 8192 bytes, offset 4096 is inside but
    // not a multiple of 65536, so it is an alignment error; offset 65536 is aligned but past the
    // end, so it is a bad parameter. A length of 8193 from offset 0, one byte too many, is
    // ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"size 0", [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"execute pages", [] { return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x40, 0, 4096, nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"foreign descriptor", [&] { return CreateFileMappingW(INVALID_HANDLE_VALUE, &foreign, PAGE_READWRITE, 0, 4096, nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"not a file", [&] { return CreateFileMappingW(section, nullptr, PAGE_READWRITE, 0, 4096, nullptr) != nullptr; }, ERROR_INVALID_HANDLE},
        {"open missing", [&] { return OpenFileMappingW(FILE_MAP_READ, FALSE, missing.c_str()) != nullptr; }, ERROR_FILE_NOT_FOUND},
        {"open null name", [] { return OpenFileMappingW(FILE_MAP_READ, FALSE, nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"open no access", [&] { return OpenFileMappingW(0, FALSE, missing.c_str()) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"map closed handle", [] { return MapViewOfFile(reinterpret_cast<HANDLE>(0x7ffff0), FILE_MAP_READ, 0, 0, 0) != nullptr; }, ERROR_INVALID_HANDLE},
        {"map unaligned", [&] { return MapViewOfFile(section, FILE_MAP_READ, 0, 4096, 0) != nullptr; }, ERROR_MAPPED_ALIGNMENT},
        {"map past the end", [&] { return MapViewOfFile(section, FILE_MAP_READ, 0, 0, 8193) != nullptr; }, ERROR_ACCESS_DENIED},
        {"map offset past the end", [&] { return MapViewOfFile(section, FILE_MAP_READ, 0, 65536, 0) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"map no access", [&] { return MapViewOfFile(section, 0, 0, 0, 0) != nullptr; }, ERROR_INVALID_PARAMETER},
        {"write view of read-only pages", [&] { return MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0) != nullptr; }, ERROR_ACCESS_DENIED},
        {"unmap a stranger", [] { static int x; return UnmapViewOfFile(&x) != FALSE; }, ERROR_INVALID_ADDRESS},
    };
    for (const Case& c : cases) {
        // Cleared so that a code left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    CloseHandle(readOnly);
    CloseHandle(section);
}

class FileMappingTest : public ShmTest {
protected:
    // The base class goes first, since it sets up the runtime folder that the test files are put
    // under.
    void SetUp() override {
        ShmTest::SetUp();
        folder_ = TestRuntime() + "/files";
        std::filesystem::create_directories(folder_);
    }
    // The runtime folder lives as long as the process: each test starts with no files of another.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        ShmTest::TearDown();
    }
    std::u16string PathOf(const char* file) { return platform::toUtf16(folder_ + "/" + file); }
    // Reads the file with ordinary streams, so the check does not depend on the mapping calls.
    // Binary mode keeps the bytes as they are.
    std::string Contents(const char* file) {
        std::ifstream in(folder_ + "/" + file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Whether the test folder's file system reserves blocks on request.
    bool CanReserve() {
        // Tries fallocate on a throwaway file, since some file systems do not support it. The
        // block check is skipped where this fails.
        const std::string probe = folder_ + "/probe";
        const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const bool can = fd >= 0 && ::fallocate(fd, 0, 0, 4096) == 0;
        if (fd >= 0) ::close(fd);
        ::unlink(probe.c_str());
        return can;
    }
    std::string folder_;
};

TEST_F(FileMappingTest, WritesAFileAtItsFinalSizeThroughAView) {
    // Over an existing longer file: created anew, then sized by the mapping.
    { std::ofstream(folder_ + "/image.png") << std::string(5000, 'x'); }
    const std::u16string path = PathOf("image.png");
    // CREATE_ALWAYS empties the old 5000 bytes. Were they kept, the comparison at the end would
    // find x characters after the first 1234 bytes.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 1234, nullptr);
    ASSERT_NE(mapping, nullptr);
    // The grown file's blocks are reserved (where the file system can), so a full disk fails the
    // mapping rather than the copy into the view.
    if (CanReserve()) {
        struct stat grown {};
        ASSERT_EQ(::stat((folder_ + "/image.png").c_str(), &grown), 0);
        // st_blocks counts units of 512 bytes, so 1234 bytes need at least 3 of them, 1536 bytes.
        // A file that was only extended would have no blocks behind the new part.
        EXPECT_GE(grown.st_blocks * 512, 1234);
    }
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 1234));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(CloseHandle(mapping));  // before the copy, as the writer does
    const std::string data = [] {
        std::string s(1234, '\0');
        // The cast keeps the low 8 bits of i * 7. As 7 is odd, 256 bytes in a row all differ, so a
        // shifted or repeated piece would show.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
        return s;
    }();
    std::memcpy(view, data.data(), data.size());
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Contents("image.png"), data);

    // Read back through a read-only mapping of the whole file (size 0).
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);  // not opened for writing
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The file has 1234 bytes, and a read-only mapping of 2000 would have to extend it.
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 2000, nullptr), nullptr);  // cannot grow it
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // The mapping has read-only pages, so asking for a write view of it fails.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    auto* back = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, 1234), data);
    // One byte more than the file has. The last page would have room for it, but the limit is the
    // exact size.
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1235), nullptr);
    UnmapViewOfFile(back);
    CloseHandle(mapping);
    CloseHandle(file);
}

TEST_F(FileMappingTest, RefusesEmptyFilesAndNames) {
    std::filesystem::remove(folder_ + "/empty");  // made new by each run of the test
    const std::u16string path = PathOf("empty");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file is there from the line before, and CREATE_NEW refuses any existing file, so a
    // reader gets the same error as a writer would.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Size 0 means the size of the file, which is 0 here, so there is nothing to map.
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    // Here the size is given, so it is the name that is refused: sections backed by a file can
    // have none.
    EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 10, u"Global\\named-file"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(file);
    const std::u16string absent = PathOf("absent");
    EXPECT_EQ(CreateFileW(absent.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The file is still absent, yet the error is about the access of 0, which is judged before the
    // file is looked for.
    EXPECT_EQ(CreateFileW(absent.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A child that creates named sections, reports their names and waits to be killed.
pid_t SpawnCreator(int count, std::vector<std::u16string>* names) {
    // The names are drawn before the fork so that parent and child both know them; drawn in the
    // child, they would be lost to the parent.
    for (int i = 0; i < count; ++i) names->push_back(FreshName());
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        for (const std::u16string& name : *names)
            if (!CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())) ::_exit(3);
        // The byte is sent only after the last section is made, so when the parent goes on they
        // all exist. A child that fails exits without sending it.
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        // Waits for ever with the sections open. The caller has to kill the child and reap it.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent's write end is closed above, so a child that died early gives an end of file here
    // instead of a hang.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    return pid;
}

TEST_F(ShmTest, CleanUpRemovesTheSectionsOfDeadCreatorsOnly) {
    // This process's own live section is never touched.
    const std::u16string mine = FreshName();
    HANDLE own = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mine.c_str());
    ASSERT_NE(own, nullptr);

    std::vector<std::u16string> names;
    const pid_t creator = SpawnCreator(2, &names);
    ASSERT_GT(creator, 0);
    // Each creator has a list of its sections in the runtime folder, in a file named by its
    // process id.
    const std::string list = TestRuntime() + "/hxstack/shm/" + std::to_string(creator);
    EXPECT_TRUE(std::filesystem::exists(list));
    platform::CleanStaleSections();  // the creator lives: nothing of it goes
    for (const auto& name : names) EXPECT_TRUE(NameExists(name));

    ::kill(creator, SIGKILL);
    // Dead but not yet reaped by its parent (a service's parent is init, which reaps when it
    // gets to it): a zombie is no creator.
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the child unreaped, so the process id still exists as
    // a zombie during the clean-up.
    ASSERT_EQ(::waitid(P_PID, creator, &info, WEXITED | WNOWAIT), 0);
    for (const auto& name : names) EXPECT_TRUE(NameExists(name));  // a killed creator leaves them
    // At least 2 and not exactly 2, because sections left by other dead creators in the shared
    // runtime folder would be counted as well.
    EXPECT_GE(platform::CleanStaleSections(), 2u);
    int status = 0;
    // Reaped only now, after the clean-up has dealt with the zombie.
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    for (const auto& name : names) EXPECT_FALSE(NameExists(name));
    EXPECT_FALSE(std::filesystem::exists(list));
    EXPECT_TRUE(NameExists(mine));

    // A list whose process id lives on with another start time (a reused id) is stale too; names
    // that are not this family's are left alone.
    const std::u16string stale = FreshName();
    // Made directly with shm_open, so that no list of this process names it; the hand-written list
    // below is the only record.
    const int fd = ::shm_open(Posix(stale).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // Process 1 is alive on a running system, so the id alone would keep this list. The start
        // time "x" cannot match the real one, and that makes it stale.
        std::ofstream out(TestRuntime() + "/hxstack/shm/1");
        // Of the three names only the first may be removed: "/not-ours" lacks the "/hx." prefix,
        // and "/hx.a/b" has a second slash, which the name translation never produces.
        out << "start x\n" << Posix(stale) << "\n/not-ours\n/hx.a/b\n";
    }
    // Exactly 1: the listed section counts, the two foreign names do not, and neither does this
    // process's live section.
    EXPECT_EQ(platform::CleanStaleSections(), 1u);
    EXPECT_FALSE(NameExists(stale));
    CloseHandle(own);
    EXPECT_FALSE(NameExists(mine));
    // The list goes with the last section its process held.
    EXPECT_FALSE(std::filesystem::exists(TestRuntime() + "/hxstack/shm/" + std::to_string(::getpid())));
}

// A creator that ends by exit() with sections still open removes their names and its list; a
// forked child's exit leaves its parent's sections alone.
TEST_F(ShmTest, ACreatorThatExitsWithSectionsOpenRemovesTheirNames) {
    const std::u16string mine = FreshName();
    HANDLE own = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mine.c_str());
    ASSERT_NE(own, nullptr);
    // The first child makes two sections of its own; the second makes none and only inherits the
    // parent's handle, so its exit has nothing of its own to remove.
    for (const int created : {2, 0}) {
        std::vector<std::u16string> names;
        for (int i = 0; i < created; ++i) names.push_back(FreshName());
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (const std::u16string& name : names)
                if (!CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())) ::_exit(3);
            // Must be std::exit and not _exit: the removal depends on exit handlers, which _exit
            // skips.
            std::exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Shows that the child came through its creates; a failed one exits with 3, and the checks
        // below would then pass for names that never existed.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << created;
        for (const auto& name : names) EXPECT_FALSE(NameExists(name)) << created;
        EXPECT_FALSE(std::filesystem::exists(TestRuntime() + "/hxstack/shm/" + std::to_string(pid))) << created;
        EXPECT_TRUE(NameExists(mine)) << created;
        // The parent's list must survive as well as its section, or a later clean-up could not
        // find that section if the parent were killed.
        EXPECT_TRUE(std::filesystem::exists(TestRuntime() + "/hxstack/shm/" + std::to_string(::getpid()))) << created;
    }
    CloseHandle(own);
    EXPECT_FALSE(NameExists(mine));
}

// With a service group the runtime folder is the group's to read: section lists are still written
// there, so a killed creator's sections are still removed.
TEST_F(ShmTest, CleanUpWorksInARuntimeFolderOpenToTheServiceGroup) {
    // The process's own group, because a folder it makes can be given to that group without
    // special rights.
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    const std::string runtime = TestRuntime() + "/grouped";
    ::setenv("HX_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HX_SERVICE_GROUP", own->gr_name, 1);
    std::vector<std::u16string> names;
    // Runs after both settings are made, as the child takes its environment over at the fork.
    const pid_t creator = SpawnCreator(2, &names);
    ASSERT_GT(creator, 0);
    struct stat st {};
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
    // Confirms that the folder really is open to the group, so the list below was written in the
    // case this test is about.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // With HX_RUNTIME_DIR the lists are in shm directly below the folder, without the hxstack
    // level seen in the tests above.
    EXPECT_TRUE(std::filesystem::exists(runtime + "/shm/" + std::to_string(creator)));
    ::kill(creator, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    // Exactly 2 here: this runtime folder is new and holds no list but the killed creator's. The
    // clean-up has to run before the settings are taken back, or it would look in the other
    // runtime folder.
    EXPECT_EQ(platform::CleanStaleSections(), 2u);
    for (const auto& name : names) EXPECT_FALSE(NameExists(name));
    ::unsetenv("HX_SERVICE_GROUP");
    ::unsetenv("HX_RUNTIME_DIR");
}

}  // namespace
