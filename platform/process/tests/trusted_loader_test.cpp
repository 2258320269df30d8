// Loading code only from files no other user can change, and only the file that was checked.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/strings.h"
#include "trust_cases.h"

namespace {

using Answer = int (*)();

std::string ModuleFileName(HMODULE module) {
    char buffer[4096];
    const DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
    return std::string(buffer, n);
}

class TrustedLoad : public ::testing::TestWithParam<trusttest::Case> {};

TEST_P(TrustedLoad, LoadsOnlyWhatNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(HX_TEST_LOADABLE_MODULE);
    const std::string path = c.make(layout);
    SetLastError(0);
    HMODULE module = platform::LoadTrustedLibrary(path);
    if (c.trusted) {
        ASSERT_NE(module, nullptr) << platform::lastLoadErrorText();
        auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "hxLoadableAnswer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(ModuleFileName(module).rfind(layout.root(), 0), 0u) << ModuleFileName(module);
        EXPECT_TRUE(FreeLibrary(module));
    } else {
        EXPECT_EQ(module, nullptr);
        const DWORD error = GetLastError();
        EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_MOD_NOT_FOUND || error == ERROR_BAD_FORMAT ||
                    error == ERROR_INVALID_PARAMETER)
            << error;
        EXPECT_NE(platform::lastLoadErrorText().find(layout.root() + c.fault), std::string::npos)
            << platform::lastLoadErrorText();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedLoad, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

// The library is the file that was checked: replacing the file or repointing the link afterwards
// changes neither the code nor the path it reports.
TEST(TrustedLoadFile, IsTheFileThatWasChecked) {
    trusttest::Layout layout(HX_TEST_LOADABLE_MODULE);
    const std::string path = layout.file("own/module.so");
    const std::string link = layout.link("own/current.so", "module.so");
    struct stat checked {};
    ASSERT_EQ(::stat(path.c_str(), &checked), 0);
    HMODULE module = platform::LoadTrustedLibrary(link);
    ASSERT_NE(module, nullptr) << platform::lastLoadErrorText();
    auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "hxLoadableAnswer"));
    ASSERT_NE(answer, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(answer), &info), 0);
    struct stat loaded {};
    ASSERT_EQ(::stat(info.dli_fname, &loaded), 0) << info.dli_fname;
    EXPECT_EQ(loaded.st_ino, checked.st_ino);
    EXPECT_EQ(loaded.st_dev, checked.st_dev);

    layout.file("own/planted.so");
    ASSERT_EQ(std::rename((layout.root() + "/own/planted.so").c_str(), path.c_str()), 0);
    EXPECT_EQ(ModuleFileName(module), path);
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(module));
}

// A library still held elsewhere when its last counted load is released keeps its descriptor, so
// the descriptor's name can never come to stand for the next library loaded.
TEST(TrustedLoadFile, AReleasedNameNeverLoadsAnotherLibrary) {
    trusttest::Layout first(HX_TEST_LOADABLE_MODULE);
    trusttest::Layout second(HX_TEST_OTHER_MODULE);
    HMODULE module = platform::LoadTrustedLibrary(first.file("own/first.so"));
    ASSERT_NE(module, nullptr) << platform::lastLoadErrorText();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(GetProcAddress(module, "hxLoadableAnswer")), &info), 0);
    void* held = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_EQ(held, static_cast<void*>(module));
    EXPECT_TRUE(FreeLibrary(module));

    HMODULE other = platform::LoadTrustedLibrary(second.file("own/second.so"));
    ASSERT_NE(other, nullptr) << platform::lastLoadErrorText();
    EXPECT_NE(other, module);
    EXPECT_EQ(GetProcAddress(other, "hxLoadableAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(other));
    dlclose(held);
}

// A module that finds its dependency through "$ORIGIN" loads from its real folder; one whose own
// search paths, or those of a dependency they lead to, lead where another user could put a library
// is refused before any of it runs.
TEST(TrustedLoadFile, TheModulesSearchPathsFollowTheRule) {
    namespace fs = std::filesystem;
    const std::string dependency = fs::path(HX_TEST_ORIGIN_DEPENDENCY).filename();
    struct Case {
        const char* name;
        const char* module;
        const char* folder;  // made first with `mode`, when given
        mode_t mode;
        const char* dependencyFolder;
        bool loads;
        const char* fault;
    };
    const Case cases[] = {
        {"dependency beside it", "own/module.so", nullptr, 0, "own", true, nullptr},
        {"dependency in ../deps", "own/module.so", "deps", 0755, "deps", true, nullptr},
        {"../deps writable by others", "own/module.so", "deps", 0777, "deps", false, "/deps"},
        {"its own folder sticky and shared", "shared/module.so", "shared", 01777, "shared", false, "/shared"},
        {"its dependency's own search path writable by others", "own/module.so", "extra", 0777, "deps", false,
         "/extra"},
        {"its dependency's own search path kept", "own/module.so", "extra", 0755, "deps", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trusttest::Layout layout(HX_TEST_ORIGIN_MODULE);
        if (c.folder) layout.folder(c.folder, c.mode);
        const std::string path = layout.file(c.module);
        const fs::path target = fs::path(layout.root()) / c.dependencyFolder / dependency;
        fs::create_directories(target.parent_path());
        ASSERT_TRUE(fs::copy_file(HX_TEST_ORIGIN_DEPENDENCY, target));
        HMODULE module = platform::LoadTrustedLibrary(path);
        if (c.loads) {
            ASSERT_NE(module, nullptr) << platform::lastLoadErrorText();
            auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "hxOriginAnswer"));
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(answer(), 42);
            EXPECT_EQ(ModuleFileName(module), path);
            EXPECT_TRUE(FreeLibrary(module));
        } else {
            EXPECT_EQ(module, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_NE(platform::lastLoadErrorText().find(layout.root() + c.fault), std::string::npos)
                << platform::lastLoadErrorText();
        }
    }
}

}  // namespace
