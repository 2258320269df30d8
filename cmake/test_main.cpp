// The main of every test program. Unless a test of its own started it, the program gets a folder of
// its own under the temporary folder, removed when it ends, with its home and its XDG state, data
// and runtime folders (so its registry and runtime folder) in it; the registry starts as a copy of
// the build's (the registrations scripts/register-tests makes there). Tests and the programs they
// start inherit it, so no test reads or changes the user's registry, runtime folder or data.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
    for (const char* sub : {"home", "state", "state/hxstack", "data", "run"}) {
        if (!MakeOwnFolder(folder / sub)) {
            *failed = true;
            return folder;
        }
    }
    // Where the registry and the runtime folder are looked for by default, so a test that moves
    // XDG_STATE_HOME or XDG_RUNTIME_DIR finds them follow.
    const fs::path registry = folder / "state" / "hxstack" / "registry";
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
        {"XDG_RUNTIME_DIR", folder / "run"},
    };
    for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
    // The user's own settings of a service run (README's) do not reach the tests.
    for (const char* name : {"HX_REGISTRY_PATH", "HX_RUNTIME_DIR", "HX_EVENTLOG_FILE"}) ::unsetenv(name);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    bool failed = false;
    const fs::path folder = UsePrivateFolders(&failed);
    // A test's forked child that runs on to the end of this main shares the folder: only the
    // process that made it removes it.
    const pid_t maker = ::getpid();
    int status = 1;
    if (!failed) {
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (!folder.empty() && ::getpid() == maker) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return status;
}
