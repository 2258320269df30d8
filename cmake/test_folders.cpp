// A test process's own folders, unless a test of its own started it: a folder under the temporary
// folder, removed when the process ends, with its home and its XDG state, data and runtime folders
// (so its registry and runtime folder) in it; the registry starts as a copy of the build's (the
// registrations scripts/register-tests makes there). Tests and the programs they start inherit it,
// so no test reads or changes the user's registry, runtime folder or data.
#include "test_folders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace hxtest {

namespace fs = std::filesystem;

namespace {

// Names the folder; set, it marks a process of a test that already has one.
constexpr const char* kFolderVariable = "HX_TEST_HOME";

bool MakeOwnFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    std::fprintf(stderr, "test main: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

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

void RemovePrivateFolders(const fs::path& folder, pid_t maker) {
    // A forked child that runs on to the end shares the folder: only the process that made it removes it.
    if (folder.empty() || ::getpid() != maker) return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace hxtest
