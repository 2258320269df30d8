// Library loading, exports by name and ordinal, resources and the event log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;

std::u16string wide(const std::string& s) { return platform::toUtf16(s); }

// Loads one module twice, gives back one load, and looks up its exports while the other load still
// holds it.
TEST(ProcessLoader, LoadsFindsExportsAndFrees) {
    const std::u16string path = wide(HX_TEST_LOADABLE_MODULE);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    // A second load of the same file gives the same handle and adds a count, so the FreeLibrary
    // after it does not unload the module.
    EXPECT_EQ(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), module);
    EXPECT_TRUE(FreeLibrary(module));

    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "hxLoadableAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // MAKEINTRESOURCEA puts the number where the name pointer would be. Ordinal 1 leads to
    // hxLoadableTable_1, so the pointer is to data holding 7, not to a function.
    const auto* byOrdinal = reinterpret_cast<const int*>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
    ASSERT_NE(byOrdinal, nullptr);
    EXPECT_EQ(*byOrdinal, 7);
    EXPECT_EQ(reinterpret_cast<const void*>(byOrdinal),
              reinterpret_cast<const void*>(GetProcAddress(module, "hxLoadableTable_1")));

    struct Missing {
        const char* label;
        LPCSTR name;
    };
    // The module itself refers to "puts", and a plain dlsym on its handle would search its
    // dependencies too. The lookup therefore has to tell the module's own symbols from those of
    // other libraries.
    for (const Missing& m : {Missing{"unknown name", "hxNoSuchExport"}, Missing{"unknown ordinal", MAKEINTRESOURCEA(2)},
                             Missing{"symbol of another library", "puts"}}) {
        SCOPED_TRACE(m.label);
        // Clearing the last error first shows that the code read below was set by this call and
        // not left by an earlier one.
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, m.name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    // Gives back the remaining load. The handle table test expects a count of exactly 1 after its
    // own first load, so no load may be left over here.
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(ProcessLoader, RefusesBadNamesFilesAndHandles) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hxload-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the loader opens it.
    std::ofstream(dir / "not-a-library.so") << "plain text";

    struct Case {
        const char* label;
        std::u16string name;
        DWORD flags;
        DWORD error;
    };
    // The two paths in the temporary folder differ only in whether the file exists: a missing one
    // gives ERROR_MOD_NOT_FOUND, while one that is there but is plain text gives ERROR_BAD_FORMAT.
    const std::vector<Case> cases = {
        {"empty name", u"", 0, ERROR_INVALID_PARAMETER},
        {"unknown flag", wide(HX_TEST_LOADABLE_MODULE), 0x2, ERROR_INVALID_PARAMETER},
        {"missing file", wide((dir / "missing.so").string()), 0, ERROR_MOD_NOT_FOUND},
        {"not a library", wide((dir / "not-a-library.so").string()), 0, ERROR_BAD_FORMAT},
        {"unknown bare name", u"libhx-nowhere.so", 0, ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.name.c_str(), nullptr, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The address of a local variable is a non-null value that no load ever returned, so the
    // lookup must refuse the handle itself, before it looks for the name.
    int notAModule = 0;
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "hxLoadableAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    fs::remove_all(dir);
}

// Reads the load count from the platform's table of loaded libraries. A module that is not in the
// table counts as 0, the same as one that has been fully released.
size_t countOf(HMODULE module) {
    for (const auto& library : platform::loadedLibraries())
        if (library.handle == module) return library.count;
    return 0;
}

// Follows one module's count through loads, lookups and releases: 1 and 2 after the loads, 3 after
// the counted lookup, 0 after three releases.
TEST(ProcessLoader, HandleTableCountsLoadsAndFindsByNameOrPath) {
    const std::string path = HX_TEST_LOADABLE_MODULE;
    const std::string fileName = fs::path(path).filename().string();
    // The same path with every "/" turned into "\", so "/a/b.so" becomes "\a\b.so"; both spellings
    // must lead to one module.
    std::string backslashed = path;
    for (char& c : backslashed)
        if (c == '/') c = '\\';

    // Searching the library's own folder needs a full path, so HX_TEST_LOADABLE_MODULE has to be
    // absolute.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(countOf(module), 1u);
    EXPECT_EQ(LoadLibraryW(wide(backslashed).c_str()), module);
    EXPECT_EQ(countOf(module), 2u);
    EXPECT_EQ(GetModuleHandleW(wide(fileName).c_str()), module);
    EXPECT_EQ(GetModuleHandleW(wide(path).c_str()), module);
    EXPECT_EQ(GetModuleHandleW(wide(backslashed).c_str()), module);
    EXPECT_EQ(countOf(module), 2u);  // finding adds no count
    HMODULE counted = nullptr;
    // With flags 0 this call adds a count, unlike GetModuleHandleW, so its handle has to be
    // released as well.
    ASSERT_TRUE(GetModuleHandleExW(0, wide(path).c_str(), &counted));
    EXPECT_EQ(countOf(module), 3u);

    // Two loads and one counted lookup make three releases.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(countOf(module), 0u);
    SetLastError(0);
    // Once the count is 0 the module can no longer be found, by the same name that found it above.
    EXPECT_EQ(GetModuleHandleW(wide(fileName).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);  // the executable
}

// Each refused case is turned down for its combination of name and flags with
// ERROR_INVALID_PARAMETER, not with the error of a missing file.
TEST(ProcessLoader, SearchFlagsNeedAFullPathAndKeepTheLoadersText) {
    struct Case {
        const char* label;
        std::u16string name;
        DWORD flags;
    };
    const std::vector<Case> cases = {
        {"relative name, own folder searched", u"libhx-nowhere.so", LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR},
        {"relative path, own folder searched", u"sub\\libhx.so", LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR},
        {"altered search with search flags", wide(HX_TEST_LOADABLE_MODULE),
         LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.name.c_str(), nullptr, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Without flags the same bare name does get as far as the loader, whose own message is kept
    // and names the library.
    EXPECT_EQ(LoadLibraryW(u"libhx-nowhere.so"), nullptr);
    EXPECT_NE(platform::lastLoadErrorText().find("libhx-nowhere.so"), std::string::npos);
}

TEST(ProcessLoader, ThreadErrorModeIsKeptPerThread) {
    // The start value 99 shows that the call really wrote the earlier mode, which is 0.
    DWORD old = 99;
    ASSERT_TRUE(SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old));
    EXPECT_EQ(old, 0u);
    DWORD other = 99;
    // The join comes before the check, so the new thread has written its value by then. It sees 0
    // although this thread has just set another mode.
    std::thread([&] { other = GetThreadErrorMode(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetThreadErrorMode(), SEM_FAILCRITICALERRORS);
    EXPECT_FALSE(SetThreadErrorMode(0x4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Later tests run on this same thread, so the earlier mode is put back.
    ASSERT_TRUE(SetThreadErrorMode(old, nullptr));
}

extern "C" int hxStringsModuleMarker();

TEST(ProcessResources, VersionBlockOfAModuleWithItsOwnTexts) {
    ASSERT_EQ(hxStringsModuleMarker(), 3);
    HMODULE module = nullptr;
    // With the address flag the second argument is an address inside the module, not a name. The
    // other flag leaves the count alone, so no FreeLibrary belongs to this handle.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&hxStringsModuleMarker), &module));
    // The calls build on each other: the find gives a record, LoadResource turns it into a data
    // handle, and LockResource turns that into the pointer which the version queries read.
    HRSRC info = FindResourceExW(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), 0);
    ASSERT_NE(info, nullptr);
    HGLOBAL data = LoadResource(module, info);
    ASSERT_NE(data, nullptr);
    const DWORD size = SizeofResource(module, info);
    ASSERT_GT(size, 0u);
    const void* block = LockResource(data);
    ASSERT_NE(block, nullptr);

    LPVOID p = nullptr;
    UINT len = 0;
    // The key is the language 0407 followed by the code page 04b0, both in hex. The module has
    // texts for this pair only, so the query with 0409 below fails.
    ASSERT_TRUE(VerQueryValueW(block, u"\\StringFileInfo\\040704b0\\ProductVersion", &p, &len));
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(p)), u"3, 4, 5, 6");
    EXPECT_FALSE(VerQueryValueW(block, u"\\StringFileInfo\\040904b0\\ProductVersion", &p, &len));
    ASSERT_TRUE(VerQueryValueW(block, u"\\VarFileInfo\\Translation", &p, &len));
    // The low half of the value is the language and the high half the code page: 0x0407 and 0x04B0
    // read together as 0x04B00407.
    EXPECT_EQ(*static_cast<const DWORD*>(p), 0x04B00407u);

    // The same request gives the same record; other resources do not exist.
    EXPECT_EQ(FindResourceExW(module, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), 0), info);
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(1), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    int notAModule = 0;
    EXPECT_EQ(FindResourceExW(reinterpret_cast<HMODULE>(&notAModule), RT_VERSION, MAKEINTRESOURCEW(1), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ProcessResources, ExecutableWithoutOwnTextsKeepsTheBuildVersion) {
    // A null module stands for the executable, here and in LoadResource below.
    HRSRC info = FindResourceExW(nullptr, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO), 0);
    ASSERT_NE(info, nullptr);
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(LockResource(LoadResource(nullptr, info)), "\\StringFileInfo\\040904b0\\ProductVersion",
                               &p, &len));
    EXPECT_EQ(std::string(static_cast<const char*>(p)), platform::productVersionText());
}

// Records each entry twice, in entries_ through the sink and in the file named by
// HX_EVENTLOG_FILE, so a test can compare the two.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hxevent-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        setenv("HX_EVENTLOG_FILE", (dir_ / "events").c_str(), 1);
        // The sink holds a pointer to this fixture, so TearDown must take it out before the
        // fixture is destroyed.
        platform::setEventLogSink([this](const platform::EventLogEntry& e) { entries_.push_back(e); });
    }
    void TearDown() override {
        platform::setEventLogSink({});
        unsetenv("HX_EVENTLOG_FILE");
        fs::remove_all(dir_);
    }
    // Gives an empty string when no file has been written.
    std::string fileText() {
        std::ifstream in(dir_ / "events");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
    std::vector<platform::EventLogEntry> entries_;
};

TEST_F(EventLogTest, EntriesReachTheSinkAndTheFile) {
    HANDLE source = RegisterEventSourceW(nullptr, u"/opt/hx/TavrixKIVM710");
    ASSERT_NE(source, nullptr);
    struct Case {
        WORD type;
        std::vector<LPCWSTR> strings;
        const char* text;
    };
    const std::vector<Case> cases = {
        {EVENTLOG_ERROR_TYPE, {u"failed to load libkztlog.dll"}, "failed to load libkztlog.dll"},
        {EVENTLOG_WARNING_TYPE, {u"two", u"parts"}, "two parts"},
        {EVENTLOG_INFORMATION_TYPE, {u"line\nbreak"}, "line\nbreak"},
        {EVENTLOG_INFORMATION_TYPE, {}, ""},
    };
    // An entry without strings passes a null array with a count of 0, and is still accepted and
    // recorded with an empty text.
    for (const Case& c : cases) {
        EXPECT_TRUE(ReportEventW(source, c.type, 0, 0, nullptr, static_cast<WORD>(c.strings.size()), 0,
                                 c.strings.empty() ? nullptr : const_cast<LPCWSTR*>(c.strings.data()), nullptr));
    }
    // Stops the test on a wrong number of entries, as the loop below indexes entries_ by the
    // position of the case.
    ASSERT_EQ(entries_.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(entries_[i].source, "/opt/hx/TavrixKIVM710");
        EXPECT_EQ(entries_[i].type, cases[i].type);
        EXPECT_EQ(entries_[i].text, cases[i].text);
    }
    // Each line holds the source, the number of the type and the text. The sink keeps the line
    // break in "line\nbreak", but the file gets a space for it, so that one entry stays one line.
    // An empty text leaves the space after the type.
    EXPECT_EQ(fileText(),
              "/opt/hx/TavrixKIVM710 1 failed to load libkztlog.dll\n"
              "/opt/hx/TavrixKIVM710 2 two parts\n"
              "/opt/hx/TavrixKIVM710 4 line break\n"
              "/opt/hx/TavrixKIVM710 4 \n");

    SetLastError(0);
    // The types accepted above are 1, 2 and 4; 3 is none of them.
    EXPECT_FALSE(ReportEventW(source, 3, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DeregisterEventSource(source));
    // The handle is dead after the first deregistration, so both reporting to it and deregistering
    // it again fail. The count at the end shows that no refused report reached the sink.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(entries_.size(), cases.size());
}

TEST_F(EventLogTest, RegistrationRefusals) {
    EXPECT_EQ(RegisterEventSourceW(nullptr, u""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The literal reads "\\other", the name of another machine, and only the local log is
    // supported.
    EXPECT_EQ(RegisterEventSourceW(u"\\\\other", u"src"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Another kind of handle is no event source.
    HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(12345));
    EXPECT_FALSE(DeregisterEventSource(thread));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
