// The main of every test program. Unless a test of its own started it, the program gets a folder of
// its own under the temporary folder, removed when it ends, with its registry, runtime folder, data
// folder, state folder and home in it; the registry starts as a copy of the build's (the
// registrations scripts/test makes there). Tests and the programs they start inherit it, so no
// test reads or changes the user's registry, runtime folder or data.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Names the folder; set, it marks a process of a test that already has one.
constexpr const char* kFolderVariable = "HX_TEST_HOME";

bool MakeOwnFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    std::fprintf(stderr, "test main: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// The folder made, or an empty path when none was needed or it could not be made.
fs::path UsePrivateFolders(bool* failed) {
    *failed = false;
    if (const char* given = std::getenv(kFolderVariable); given && *given) return {};
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    if (error) temp = "/tmp";
    std::string made = (temp / "hxtest-XXXXXX").string();
    if (!::mkdtemp(made.data())) {
        std::fprintf(stderr, "test main: cannot make a folder in %s: %s\n", temp.c_str(), std::strerror(errno));
        *failed = true;
        return {};
    }
    const fs::path folder = made;
    for (const char* sub : {"home", "state", "data", "xdg-run", "run"}) {
        if (!MakeOwnFolder(folder / sub)) {
            *failed = true;
            return folder;
        }
    }
    const fs::path registry = folder / "registry";
    if (fs::exists(HX_BUILD_REGISTRY, error) && !fs::copy_file(HX_BUILD_REGISTRY, registry, error)) {
        std::fprintf(stderr, "test main: cannot copy %s: %s\n", HX_BUILD_REGISTRY, error.message().c_str());
        *failed = true;
        return folder;
    }
    const std::pair<const char*, fs::path> settings[] = {
        {kFolderVariable, folder},
        {"HOME", folder / "home"},
        {"XDG_STATE_HOME", folder / "state"},
        {"XDG_DATA_HOME", folder / "data"},
        {"XDG_RUNTIME_DIR", folder / "xdg-run"},
        {"HX_REGISTRY_PATH", registry},
        {"HX_RUNTIME_DIR", folder / "run"},
    };
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    bool failed = false;
    const fs::path folder = UsePrivateFolders(&failed);
    int status = 1;
    if (!failed) {
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (!folder.empty()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return status;
}
