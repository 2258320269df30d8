/*
 * Checks the Windows-style process calls against what Linux itself knows about the running test
 * program and the libraries linked to it. Module handles come from an address or a name and are
 * turned into paths, and those paths then lead to the version data stored in the files. The
 * expected version comes from the build, so the numbers, the texts and the resource block must
 * agree with each other. Debug output and message boxes are followed through a replaceable sink
 * shared by the whole process, which each test has to put back. The remaining tests cover
 * comparing system versions and telling a console from other input.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"

// Both functions live in shared libraries linked to this program, so their addresses identify
// those modules. The library of the first has no version resource, the library of the second has
// one.
extern "C" int hxProcessTestModuleFunction();
extern "C" int hxProcessVersionedModuleMajor();

namespace {

namespace fs = std::filesystem;

// Its address lies in the executable, which lets a test ask for the executable's module by
// address.
int functionInTheExecutable() { return 7; }

// Turns a module handle into its path in UTF-8. The returned length leaves out the terminator, so
// a length equal to the buffer size would mean a cut path and fails the check.
std::string pathOf(HMODULE module) {
    WCHAR buffer[4096];
    const DWORD n = GetModuleFileNameW(module, buffer, 4096);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 4096u);
    return platform::toUtf8(std::u16string_view(buffer, n));
}

TEST(ProcessModule, ExecutablePathByNullHandleAndByAddress) {
    // The link /proc/self/exe leads to the running program, which gives the expected path without
    // using the calls under test.
    const std::string exe = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(pathOf(nullptr), exe);

    HMODULE self = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&functionInTheExecutable), &self));
    EXPECT_EQ(pathOf(self), exe);
    HMODULE byNull = nullptr;
    // A null name without flags means the executable, and must give the same handle as the address
    // of a function in it.
    ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &byNull));
    EXPECT_EQ(byNull, self);

    char narrow[PATH_MAX];
    const DWORD n = GetModuleFileNameA(nullptr, narrow, sizeof narrow);
    EXPECT_EQ(std::string(narrow, n), exe);
}

TEST(ProcessModule, SharedLibraryPathFromAnAddressInsideIt) {
    ASSERT_EQ(hxProcessTestModuleFunction(), 42);
    HMODULE module = nullptr;
    // Without the flag for an unchanged count this lookup adds one, as does the lookup by name
    // below; the two FreeLibrary calls give back exactly these.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&hxProcessTestModuleFunction), &module));
    const std::string path = pathOf(module);
    EXPECT_EQ(fs::path(path).filename(), "libplatform_process_testmodule.so");
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_NE(path, pathOf(nullptr));

    // By name, the same module; each counted handle is released once.
    HMODULE byName = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, u"libplatform_process_testmodule.so", &byName));
    EXPECT_EQ(byName, module);
    EXPECT_TRUE(FreeLibrary(byName));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(pathOf(module), path);  // still loaded: the program links it
}

TEST(ProcessModule, FailuresAndShortBuffers) {
    // Starts as a non-null value, so that the null found afterwards must have been written by the
    // failing call.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    int onTheStack = 0;
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&onTheStack),
                                    &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(GetModuleHandleExW(0, u"libnot-loaded-anywhere.so", &module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    WCHAR buffer[16];
    // An arbitrary number is no module. Asking for its path and freeing it are both refused, but
    // with different errors.
    HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(GetModuleFileNameW(bogus, buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(bogus));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A short buffer gets the path cut and terminated, and the full size as the answer.
    const std::string exe = pathOf(nullptr);
    // The path has to be longer than the buffer of 8 used below, or nothing would be cut.
    ASSERT_GT(exe.size(), 8u);
    SetLastError(0);
    // The answer equals the size passed in, and the terminator takes one of the 8 places. A path
    // "/usr/bin/tool" would come back as "/usr/bi", its first 7 characters.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(platform::toUtf8(buffer), exe.substr(0, 7));
    // With a size of 0 there is no room even for a terminator, so the answer is 0 with the same
    // error.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ProcessVersion, ProductAndFileVersionComeFromTheBuild) {
    const platform::VersionNumbers v = platform::productVersion();
    EXPECT_EQ(platform::fileVersion(), v);
    const std::string text = platform::productVersionText();
    EXPECT_EQ(text, platform::versionText(v));
    EXPECT_EQ(platform::fileVersionText(), text);
    // The project's version has up to four parts; the missing ones are 0.
    std::string expected = HX_TEST_PROJECT_VERSION;
    for (size_t dots = std::count(expected.begin(), expected.end(), '.'); dots < 3; ++dots) expected += ".0";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(platform::versionText({2, 1, 24, 3501}), "2.1.24.3501");
}

// Gives the path of the module that contains the address, without adding a count, so the caller
// has nothing to release.
std::string moduleOf(const void* address) {
    HMODULE module = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(address), &module));
    return pathOf(module);
}

// Reads the version block of the executable and of a shared library, and expects the same version
// in both; only the file type differs.
TEST(ProcessVersion, VersionResourceIsReadFromTheModuleFile) {
    struct Case {
        const char* label;
        std::string path;
        DWORD fileType;
    };
    ASSERT_EQ(hxProcessVersionedModuleMajor(), platform::fileVersion().major);
    const std::vector<Case> cases = {
        {"executable", pathOf(nullptr), VFT_APP},
        {"shared library", moduleOf(reinterpret_cast<const void*>(&hxProcessVersionedModuleMajor)), VFT_DLL},
    };
    const platform::VersionNumbers v = platform::fileVersion();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string path = platform::toUtf16(c.path);
        // Starts at 99 to show that the size call sets it to 0.
        DWORD handle = 99;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        ASSERT_GT(size, 0u);
        EXPECT_EQ(handle, 0u);
        // The size has to be asked for first, because the caller provides the memory. The pointers
        // from the queries below point into this block, so it must outlive them.
        std::vector<BYTE> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

        LPVOID p = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &p, &len));
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(p), len - 1), platform::toUtf16(platform::fileVersionText()));
        EXPECT_EQ(static_cast<const WCHAR*>(p)[len - 1], 0);
        // The key is written here with a capital B and still matches, as case does not count in
        // it. The narrow query gives narrow text from the same wide block.
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductVersion", &p, &len));
        EXPECT_EQ(std::string(static_cast<const char*>(p)), platform::productVersionText());
        EXPECT_EQ(len, platform::productVersionText().size() + 1);
        // A single backslash asks for the fixed part of the block, which holds numbers instead of
        // texts.
        ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &len));
        ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
        EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
        // Two 16-bit parts share each 32-bit field, the first in the high half. Version
        // 2.1.24.3501 gives 0x00020001 here and 0x00180DAD in the next field.
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(v.major) << 16 | v.minor);
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(v.build) << 16 | v.revision);
        EXPECT_EQ(fixed->dwFileType, c.fileType);
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
        // Language 0x0409 is in the low half and code page 0x04B0 in the high half, matching the
        // "040904b0" in the keys above.
        EXPECT_EQ(*static_cast<const DWORD*>(p), 0x04B00409u);
        // A text that the block does not hold makes the query fail instead of giving an empty
        // string.
        EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\CompanyName", &p, &len));
    }
}

// Tells a file that does not exist from files that exist but hold no version, which give a
// different error.
TEST(ProcessVersion, FilesWithoutAVersion) {
    DWORD handle = 0;
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeA("/nonexistent/hx/file.so", &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A library built without the version resource, and a file that is no module at all.
    const std::string plain = moduleOf(reinterpret_cast<const void*>(&hxProcessTestModuleFunction));
    EXPECT_EQ(GetFileVersionInfoSizeA(plain.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    std::string name = (std::filesystem::temp_directory_path() / "hxversion-XXXXXX").string();
    const int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    // The content starts with the four bytes that mark an ELF file but has no valid header after
    // them, so a check of the mark alone would accept it. The literal is split because the E would
    // otherwise be read as part of the hex escape. One byte and 14 characters make 15.
    ASSERT_EQ(write(fd, "\x7f" "ELF not really", 15), 15);
    close(fd);
    EXPECT_EQ(GetFileVersionInfoSizeA(name.c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    unlink(name.c_str());
    BYTE small[8];
    const std::string exe = pathOf(nullptr);
    // Eight bytes are too few for the executable's block, so the call must fail with an error and
    // not hand over a part of it.
    EXPECT_FALSE(GetFileVersionInfoA(exe.c_str(), 0, sizeof small, small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    LPVOID p = nullptr;
    UINT len = 0;
    EXPECT_FALSE(VerQueryValueA(small, "\\", &p, &len));  // not a version block
}

// Collects what reaches the sink; restores the previous sink when done.
class SinkCapture {
public:
    SinkCapture() {
        // The sink keeps a pointer to this object, so the object must stay in place until the
        // destructor has removed it. The lock is needed because output may arrive from several
        // threads at once.
        previous_ = platform::setDebugOutputSink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            // Makes a string of its own from the view, whose text belongs to the caller.
            records_.emplace_back(text);
        });
    }
    // Runs before the members are destroyed, so the sink is already replaced when records_ goes
    // away.
    ~SinkCapture() { platform::setDebugOutputSink(std::move(previous_)); }
    // Returns a copy made under the lock, so a test can go through it while output is still
    // arriving.
    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    platform::DebugOutputSink previous_;
    std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST(ProcessDebugOutput, GoesToStandardErrorOrToTheSink) {
    ::testing::internal::CaptureStderr();
    OutputDebugStringA("plain line\n");
    // Wide text comes out as UTF-8: U+00E9 becomes the bytes C3 A9, and U+1F4F7, a surrogate pair
    // in UTF-16, becomes F0 9F 93 B7.
    OutputDebugStringW(u"wide \u00e9\U0001F4F7\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "plain line\nwide \xC3\xA9\xF0\x9F\x93\xB7\n");
    {
        // While this object lives, the sink takes the output and standard error stays empty. The
        // end of the block puts the earlier sink back before the last check.
        SinkCapture sink;
        ::testing::internal::CaptureStderr();
        OutputDebugStringA("to the sink\n");
        OutputDebugStringW(u"KZTLog: INFO: file.cpp: 12: text\n");
        // A null text is ignored: it adds no record, not even an empty one.
        OutputDebugStringA(nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(sink.records(),
                  (std::vector<std::string>{"to the sink\n", "KZTLog: INFO: file.cpp: 12: text\n"}));
    }
    ::testing::internal::CaptureStderr();
    OutputDebugStringA("back on stderr\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "back on stderr\n");
}

// Four threads with 500 lines each must give 2000 records, so none may be lost, split or joined.
TEST(ProcessDebugOutput, SeveralThreadsWriteWholeRecords) {
    SinkCapture sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string line = "thread " + std::to_string(t) + "\n";
            for (int i = 0; i < 500; ++i) OutputDebugStringA(line.c_str());
        });
    // All threads must have ended before the records are counted.
    for (auto& th : threads) th.join();
    const auto records = sink.records();
    EXPECT_EQ(records.size(), 2000u);
    for (const auto& r : records) EXPECT_EQ(r.substr(0, 7), "thread ");
}

TEST(ProcessMessageBox, LogsCaptionAndTextAndReturnsAtOnce) {
    SinkCapture sink;
    EXPECT_EQ(MessageBoxA(nullptr, "Calibration file missing", "Message", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"Stream \u00e9 stopped", u"Camera", MB_OK | MB_ICONERROR), IDOK);
    // A missing caption is logged as "Error", and even a yes-or-no question is answered with IDOK.
    EXPECT_EQ(MessageBoxA(nullptr, "Overwrite?", nullptr, MB_YESNO), IDOK);  // nobody answers
    // A missing text is logged as empty, which leaves the space after the colon.
    EXPECT_EQ(MessageBoxA(nullptr, nullptr, "Empty", MB_OK), IDOK);
    EXPECT_EQ(sink.records(), (std::vector<std::string>{"MessageBox: Message: Calibration file missing\n",
                                                        "MessageBox: Camera: Stream \xC3\xA9 stopped\n",
                                                        "MessageBox: Error: Overwrite?\n",
                                                        "MessageBox: Empty: \n"}));
}

// The system is version 10.0, service pack 0, build 19045.
TEST(ProcessSystemVersion, ComparesMajorMinorAndServicePackAsOneNumber) {
    struct Case {
        DWORD major, minor;
        WORD servicePack;
        BYTE condition;
        BOOL expected;
    } cases[] = {
        {6, 2, 0, VER_GREATER_EQUAL, TRUE},  // Windows 8 or later
        {6, 3, 5, VER_GREATER_EQUAL, TRUE},  // a lower major decides whatever follows
        {10, 0, 0, VER_GREATER_EQUAL, TRUE},
        {10, 0, 0, VER_EQUAL, TRUE},
        {10, 0, 0, VER_GREATER, FALSE},
        {10, 0, 1, VER_GREATER_EQUAL, FALSE},
        {10, 1, 0, VER_GREATER_EQUAL, FALSE},
        {11, 0, 0, VER_LESS, TRUE},
        {10, 0, 0, VER_LESS_EQUAL, TRUE},
    };
    const DWORD mask = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    // The fields are compared from major to service pack, and the first difference decides.
    // Against 6.3 with service pack 5, 10 is above 6, so the rest does not matter. Against 10.0
    // with service pack 1, major and minor are equal and 0 is below 1, so "greater or equal" is
    // false.
    for (const Case& c : cases) {
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        info.wServicePackMajor = c.servicePack;
        // Each call adds the condition for one field to the value it is given, so the result has
        // to be passed on from call to call.
        ULONGLONG conditions = VerSetConditionMask(0, VER_MAJORVERSION, c.condition);
        conditions = VerSetConditionMask(conditions, VER_MINORVERSION, c.condition);
        conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, c.condition);
        SetLastError(0);
        EXPECT_EQ(VerifyVersionInfoW(&info, mask, conditions), c.expected) << c.major << "." << c.minor;
        // The error is set only when the comparison was carried out and came out false.
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
        }
    }
    OSVERSIONINFOEXW info{};
    // The other fields stay 0 and play no part, since the mask names the build number only.
    info.dwBuildNumber = 19045;
    EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
    // A field without a condition, no field or an unknown one.
    EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_FALSE(VerifyVersionInfoW(&info, 0, 0));
    EXPECT_FALSE(VerifyVersionInfoW(&info, 0x80, VerSetConditionMask(0, 0x80, VER_EQUAL)));
    EXPECT_FALSE(VerifyVersionInfoW(nullptr, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
}

TEST(ProcessConsole, OnlyATerminalInputIsAConsole) {
    // A number that names none of the standard streams gives INVALID_HANDLE_VALUE, not null.
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
    EXPECT_NE(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_FALSE(FlushConsoleInputBuffer(GetStdHandle(STD_OUTPUT_HANDLE)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Skipped when the tests run from a terminal, where the input is a console and the refusal
    // expected here would not apply.
    if (!::isatty(STDIN_FILENO)) {
        // A pipe or file keeps what it holds.
        EXPECT_FALSE(FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE)));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

}  // namespace
