// Known folders, folder creation and file search.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder and may change the three environment settings freely,
// because they are saved before it and put back after it.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxfolders-XXXXXX").string();
        // mkdtemp writes the final name into the string's own buffer, so dir_ is taken from it
        // only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char* name : {"XDG_DATA_HOME", "HOME", "HX_PROGRAMDATA"}) {
            const char* value = std::getenv(name);
            // An unset variable is stored as nullopt, apart from an empty one, so that TearDown
            // unsets it again instead of leaving it empty.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    static std::string known(REFKNOWNFOLDERID id, DWORD flags = 0, HRESULT expected = S_OK) {
        // The pointer starts out as a non-null dummy, so "(none)" can only come back if the call
        // itself cleared it on failure.
        PWSTR path = reinterpret_cast<PWSTR>(1);
        EXPECT_EQ(SHGetKnownFolderPath(id, flags, nullptr, &path), expected);
        if (!path) return "(none)";
        std::string text = platform::toUtf8(path);
        CoTaskMemFree(path);
        return text;
    }
    // Collects the names of a whole search. `error` is written only when the search does not open,
    // so callers read it after an empty result.
    std::vector<std::string> find(const std::string& pattern, DWORD* error = nullptr) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data{};
        HANDLE search = FindFirstFileW(platform::toUtf16(pattern).c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return names;
        }
        // The opening call has already filled in the first match, so its name is taken before the
        // next one is asked for.
        do names.push_back(platform::toUtf8(data.cFileName));
        while (FindNextFileW(search, &data));
        // The last error is read before FindClose, which could replace it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(search));
        return names;
    }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Folders, KnownFoldersFollowTheirSettings) {
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("HX_PROGRAMDATA", (dir_ / "machine/").c_str(), 1);
    EXPECT_EQ(known(FOLDERID_LocalAppData), (dir_ / "data").string());
    // The setting ends in a slash, and the result must not.
    EXPECT_EQ(known(FOLDERID_ProgramData), (dir_ / "machine").string());
    // Asking without KF_FLAG_CREATE must leave the disk alone; the same query with the flag then
    // makes the folder.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    EXPECT_EQ(known(FOLDERID_LocalAppData, KF_FLAG_CREATE), (dir_ / "data").string());
    EXPECT_TRUE(fs::is_directory(dir_ / "data"));

    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::unsetenv("HX_PROGRAMDATA");
    // The relative setting is passed over, so the path is built from HOME.
    EXPECT_EQ(known(FOLDERID_LocalAppData), "/home/someone/.local/share");
    EXPECT_EQ(known(FOLDERID_ProgramData), "/var/lib");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With neither variable set there is nothing to build a path from.
    EXPECT_EQ(known(FOLDERID_LocalAppData, 0, E_FAIL), "(none)");
    const GUID unknown{1, 2, 3, {4}};
    EXPECT_EQ(known(unknown, 0, E_FAIL), "(none)");
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(Folders, CreateDirectoryMakesOneLevel) {
    const std::u16string quorin = platform::toUtf16((dir_ / "Quorin").string());
    EXPECT_TRUE(CreateDirectoryW(quorin.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(quorin.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CreateDirectoryW((quorin + u"\\TQSDK").c_str(), nullptr));
    EXPECT_TRUE(fs::is_directory(dir_ / "Quorin" / "TQSDK"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "Quorin" / "TQSDK").c_str(), &st), 0);
    // Mode 0755 has no write bit for group or others, so this holds whatever umask the tests run
    // under.
    EXPECT_EQ(st.st_mode & 022, 0u);
    // The parent "no" does not exist, and only one level is ever made.
    EXPECT_FALSE(CreateDirectoryW((quorin + u"/no/such").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectoryW(u"", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(Folders, FindListsMatchesInNameOrder) {
    for (const char* name : {"libkzt_b.so", "libkzt_a.so", "other.so", "libkztsession.so", "a_components.wxi",
                             "b_components.wxi.bak", ".hidden.so"})
        std::ofstream(dir_ / name) << "x";
    // A folder whose name fits the pattern has to be listed like a file.
    fs::create_directory(dir_ / "libkzt_dir.so");
    const std::string base = dir_.string();
    // In byte order "_" (0x5F) comes before "s" (0x73), which puts libkztsession.so last.
    EXPECT_EQ(find(base + "/libkzt*.so"),
              (std::vector<std::string>{"libkzt_a.so", "libkzt_b.so", "libkzt_dir.so", "libkztsession.so"}));
    // The backslash serves as a separator here, and the ".bak" file stays out because the pattern
    // must cover the whole name.
    EXPECT_EQ(find(base + "\\*_components.wxi"), (std::vector<std::string>{"a_components.wxi"}));
    EXPECT_EQ(find(base + "/*.so"), (std::vector<std::string>{".hidden.so", "libkzt_a.so", "libkzt_b.so",
                                                              "libkzt_dir.so", "libkztsession.so", "other.so"}));
    // "?" stands for exactly one character, so "dir" does not fit, and libkztsession.so lacks the
    // underscore.
    EXPECT_EQ(find(base + "/libkzt_?.so"), (std::vector<std::string>{"libkzt_a.so", "libkzt_b.so"}));

    DWORD error = 0;
    EXPECT_TRUE(find(base + "/*.dll", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(find(base + "/missing/*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);

    WIN32_FIND_DATAW data{};
    // A pattern without wildcards matches just the entry of that name, which makes it a way to
    // look up one folder.
    HANDLE search = FindFirstFileW(platform::toUtf16(base + "/libkzt_dir.so").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(FindClose(search));
    // The first close ended the search, so the same handle must now be refused by both calls.
    EXPECT_FALSE(FindClose(search));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Folders, FileAttributes) {
    const std::string folder = dir_.string(), file = folder + "/plain", locked = folder + "/locked";
    std::ofstream(file) << "x";
    std::ofstream(locked) << "x";
    ::chmod(locked.c_str(), 0400);
    EXPECT_EQ(GetFileAttributesW(platform::toUtf16(file).c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(platform::toUtf16(folder).c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // Root passes the write check whatever the file's mode, so the read-only result can be
    // expected only for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(GetFileAttributesW(platform::toUtf16(locked).c_str()), FILE_ATTRIBUTE_READONLY);
    }
    // Covers a missing entry in an existing folder, a missing folder on the way, a plain file used
    // as a folder, and an empty path.
    const struct {
        std::string path;
        DWORD error;
    } missing[] = {{folder + "/none", ERROR_FILE_NOT_FOUND},
                   {folder + "/no/none", ERROR_PATH_NOT_FOUND},
                   {file + "/under", ERROR_PATH_NOT_FOUND},
                   {"", ERROR_INVALID_NAME}};
    for (const auto& m : missing) {
        EXPECT_EQ(GetFileAttributesW(platform::toUtf16(m.path).c_str()), INVALID_FILE_ATTRIBUTES) << m.path;
        EXPECT_EQ(GetLastError(), m.error) << m.path;
    }
    EXPECT_EQ(GetFileAttributesW(nullptr), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
