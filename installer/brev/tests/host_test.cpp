// The plug-ins in the stand-in host, each run in a process of its own, against both host builds:
// the 32-bit one the real host is, where this machine runs 32-bit programs, and the x86-64 one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Runs a program with extra environment settings; its standard output, line by line.
Lines run(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment = {}) {
    // Only standard output goes through the pipe; the child's standard error stays that of the
    // test.
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // This runs after the fork, so it changes the child alone; the 1 replaces values inherited
        // from the test process.
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        // The pointers borrow from `program` and `args`, which stay in place until execv replaces
        // the process.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // Reached only when execv fails. The reason goes down the pipe as an ordinary line, and
        // the caller then sees it followed by "exit status 127".
        const std::string failed = "cannot start " + program + ": " + std::strerror(errno) + "\n";
        (void)!::write(1, failed.data(), failed.size());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Everything is read before waitpid: a child that had filled the pipe would otherwise block in
    // its write while the parent waited for it to end. The end of input arrives only because the
    // parent has closed its own copy of the write end.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            // A signal that interrupts the read is no end of output, so the read is tried again.
            if (errno == EINTR) continue;
            break;
        }
        // The buffer has no terminating zero, hence the explicit length.
        text.append(buffer, size_t(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Lines lines;
    // Only text closed by a newline becomes a line: "a\nb" gives "a" and drops "b".
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // A bad end is added as a last line, so tests that compare the whole output or look at its
    // last line notice it. A clean exit adds nothing.
    if (WIFSIGNALED(status))
        lines.push_back("killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                        ::strsignal(WTERMSIG(status)) + ")");
    else if (WEXITSTATUS(status) != 0)
        lines.push_back("exit status " + std::to_string(WEXITSTATUS(status)));
    return lines;
}

bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// A missing line gives lines.size(), which is greater than the position of any line found. Callers
// compare with that size to tell whether the line is there.
ptrdiff_t position(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
}
size_t count_prefix(const Lines& lines, const std::string& prefix) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(prefix); }));
}
std::string dump(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// One build of the host and its plug-ins.
struct Build {
    // The name is also the folder of the build below HX_BREV_BUILDS and the suffix of the test
    // names.
    const char* name;
    int bits;
    std::string file(const char* leaf) const { return std::string(HX_BREV_BUILDS) + "/" + name + "/" + leaf; }
    // A record without payload: a 32-bit size and three pointers, each in a pointer's slot.
    int header() const { return 4 * (bits / 8); }
};
// The 32-bit build must stay second, because why_32bit_cannot_run() takes its probe from
// kBuilds[1].
const Build kBuilds[] = {{"x86_64", 64}, {"i386", 32}};
// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the structure.
void PrintTo(const Build& build, std::ostream* os) { *os << build.name; }

// Why this machine cannot run the 32-bit build's programs, or "" when it can; found once, by
// running the build's own probe, which prints its pointer width.
const std::string& why_32bit_cannot_run() {
    // A function-local static is initialised once, so the probe runs a single time per test
    // process and the returned reference stays valid.
    static const std::string reason = [] {
        const std::string probe = kBuilds[1].file("width_probe");
        const Lines lines = run(probe, {});
        // The comparison is with the whole output, so a probe that prints 32 but then crashes or
        // exits with an error does not pass.
        if (lines == Lines{"32"}) return std::string();
        std::string said;
        // Several lines are joined with "; ", for example a failed start followed by its exit
        // status.
        for (const std::string& line : lines) said += (said.empty() ? "" : "; ") + line;
        return "32-bit programs cannot run here: " + probe + ": " + (said.empty() ? "no output" : said);
    }();
    return reason;
}

// Gives each test a fresh folder and registry and starts the host of the build under test. Each
// call of host() is a new process, so nothing but the files below root_ carries over from one run
// to the next.
class Host : public ::testing::TestWithParam<Build> {
  protected:
    void SetUp() override {
        // GTEST_SKIP leaves only this function. root_ is then still empty, which TearDown checks,
        // and a derived SetUp has to ask IsSkipped() itself.
        if (GetParam().bits == 32 && !why_32bit_cannot_run().empty()) GTEST_SKIP() << why_32bit_cannot_run();
        // A parameterised test's name holds a '/': one folder, not a parent left behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // The process id keeps test processes that run side by side apart, as in
        // "brevhost_1234_LongFolderPathsWork_i386".
        root_ = fs::path(::testing::TempDir()) / ("brevhost_" + std::to_string(::getpid()) + "_" + name);
        // A process that was killed may have left a folder under the same id.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // create_directories follows the umask, which could leave the folder writable for a group.
        // The loader refuses modules below folders that other users can write, so the mode is set
        // outright.
        fs::permissions(root_, fs::perms(0755));
        // The test process gets this path as well as the hosts, so the keys written by install()
        // are the ones the loader reads.
        registry_ = (root_ / "registry").string();
        ::setenv("HX_REGISTRY_PATH", registry_.c_str(), 1);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    Lines host(const std::vector<std::string>& args, std::map<std::string, std::string> environment = {}) {
        // emplace leaves an entry that the caller has already set.
        environment.emplace("HX_REGISTRY_PATH", registry_);
        return run(file("brevhost"), args, environment);
    }
    std::string file(const char* name) const { return GetParam().file(name); }
    fs::path root_;
    std::string registry_;
    // These initialisers run while the fixture is constructed; GoogleTest has set the parameter by
    // then, so file() may use GetParam().
    const std::string power_gate_ = file("libpower_gate.so");
    const std::string net_pull_ = file("libnet_pull.so");
};

// ---------------------------------------------------------------------------------------------
// power_gate

TEST_P(Host, PowerGateRegistersAndAnswersItsMethods) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below the supply root
        // When false, the root names a folder that does not exist. That makes the status
        // unreadable, which both methods report as 254, whereas an empty folder gives 1 and 255.
        bool rootExists;
        const char* ac;
        const char* battery;
    };
    const std::vector<Case> cases = {
        {"desktop without battery", {}, true, "1", "255"},
        {"laptop on battery",
         {{"AC/type", "Mains"},
          {"AC/online", "0"},
          {"BAT0/type", "Battery"},
          {"BAT0/capacity", "42"},
          {"BAT0/status", "Discharging"}},
         true,
         "0",
         "42"},
        {"status cannot be read", {}, false, "254", "254"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's description doubles as its folder name, so descriptions must differ and hold
        // no slash.
        const fs::path supplies = root_ / c.what;
        if (c.rootExists) fs::create_directories(supplies);
        for (const auto& [name, text] : c.files) {
            // The names hold a subfolder such as "BAT0", which has to exist before the file can be
            // opened for writing.
            fs::create_directories((supplies / name).parent_path());
            std::ofstream(supplies / name) << text << "\n";
        }
        const Lines lines =
            host({"--load", power_gate_, "--startup", "--call", "POWER_GATE.ACStatus", "--call",
                  "POWER_GATE.getBatteryPercentage", "--call", "POWER_GATE.neverRegistered"},
                 {{"HX_POWER_SUPPLY_ROOT", supplies.string()}});
        // The script engine has to be requested before the plug-in registers itself.
        EXPECT_LT(position(lines, "host: plugin request v8"), position(lines, "host: registered power_gate"))
            << dump(lines);
        EXPECT_TRUE(has(lines, "manager: clean-up added"));
        EXPECT_TRUE(has(lines, "answer power_gate startup 0"));
        EXPECT_TRUE(has(lines, "engine: object POWER_GATE methods ACStatus getBatteryPercentage"));
        EXPECT_TRUE(has(lines, std::string("call POWER_GATE.ACStatus = ") + c.ac)) << dump(lines);
        EXPECT_TRUE(has(lines, std::string("call POWER_GATE.getBatteryPercentage = ") + c.battery));
        // Calling a method that was not added yields an empty value and does not stop the run.
        EXPECT_TRUE(has(lines, "call POWER_GATE.neverRegistered = empty"));
        EXPECT_TRUE(has(lines, "host: clean-up ran"));
        ASSERT_FALSE(lines.empty());
        // Any crash or error exit would have added a line after this one.
        EXPECT_EQ(lines.back(), "host: done");
    }
}

// Sends hand-made records to both plug-ins in one host run. A record is taken only if its size,
// type and command all fit; here 0 is handled, -5 not handled and -1 the answer for a plug-in that
// nobody registered.
TEST_P(Host, RecordsOfTheWrongSizeOrTypeAreNotHandled) {
    struct Case {
        const char* plugin;
        const char* command;
        // The plain record has 4 * 8 = 32 bytes in the x86-64 build and 4 * 4 = 16 in the 32-bit
        // one, so an extra of 4 sends 36 or 20 and -4 sends 28 or 12.
        int extra;  // bytes beyond the build's record without payload
        const char* type;
        int answer;
    };
    const std::vector<Case> cases = {
        {"power_gate", "startup", 0, "void", 0},    {"power_gate", "startup", 4, "void", -5},
        {"power_gate", "startup", 0, "int", -5},    {"power_gate", "shutdown", 0, "void", 0},
        {"power_gate", "shutdown", -4, "void", -5}, {"power_gate", "restart", 0, "void", -5},
        {".net loader", "startup", 4, "void", -5},  {".net loader", "startup", 0, "int", -5},
        {".net loader", "shutdown", 0, "void", -5}, {"nobody", "startup", 0, "void", -1},
    };
    std::vector<std::string> args = {"--load", power_gate_, "--load", net_pull_};
    for (const Case& c : cases) {
        args.push_back("--send");
        // The parts are plug-in, command, size and type, such as "power_gate:startup:36:void" for
        // the second case on x86-64.
        args.push_back(std::string(c.plugin) + ":" + c.command + ":" +
                       std::to_string(GetParam().header() + c.extra) + ":" + c.type);
    }
    const Lines lines = host(args);
    for (const Case& c : cases) {
        const std::string answer =
            std::string("answer ") + c.plugin + " " + c.command + " " + std::to_string(c.answer);
        EXPECT_TRUE(has(lines, answer)) << c.extra << " " << c.type << "\n" << dump(lines);
    }
}

// The plug-in makes a new binder at every "startup" and does not remember earlier ones. The engine
// therefore builds two objects of the same name, but a script call is still answered once.
TEST_P(Host, StartupTwiceHandsTheEngineTwoBinders) {
    const Lines lines =
        host({"--load", power_gate_, "--startup", "--startup", "--call", "POWER_GATE.ACStatus"});
    EXPECT_TRUE(has(lines, "engine: binder 2")) << dump(lines);
    EXPECT_EQ(count_prefix(lines, "engine: object POWER_GATE"), 2u);
    EXPECT_EQ(count_prefix(lines, "call POWER_GATE.ACStatus = "), 1u);
}

TEST_P(Host, AHostWithoutCallLoadsBothPluginsToNoEffect) {
    // The bare host offers no call function, so the requests made while the modules load go
    // unanswered. Comparing the full output also shows that both programs' loading and unloading
    // end without a crash or error status.
    const Lines lines = run(file("barehost"), {power_gate_, net_pull_});
    EXPECT_EQ(lines,
              (Lines{std::string("bare: loaded ") + power_gate_, std::string("bare: loaded ") + net_pull_}));
}

// ---------------------------------------------------------------------------------------------
// net_pull

const std::string kNdp = "Software\\Microsoft\\NET Framework Setup\\NDP\\";

// Runs the .NET loader from a copy inside root_, because the loader searches "net" below its own
// folder. Tests lay out modules with module(), describe installed frameworks with install() and
// then read the log that startup() returns.
class NetLoader : public Host {
  protected:
    void SetUp() override {
        Host::SetUp();
        // A skip in Host::SetUp does not stop this function, and root_ would be empty in the copy
        // below.
        if (IsSkipped()) return;
        // The loader looks below its own folder.
        fs::copy_file(net_pull_, root_ / "libnet_pull.so");
        loader_ = (root_ / "libnet_pull.so").string();
    }
    // Writes one framework key below NDP. A type other than REG_DWORD stores "Install" as the text
    // "1" and ignores the number passed.
    void install(const std::string& key, DWORD install, const std::string& path,
                 DWORD installType = REG_DWORD) {
        HKEY opened = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kNdp + key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &opened, nullptr),
                  ERROR_SUCCESS);
        if (installType == REG_DWORD) {
            RegSetValueExA(opened, "Install", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&install),
                           sizeof install);
        } else {
            // The size of 2 covers the digit and its terminating zero.
            RegSetValueExA(opened, "Install", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
        }
        // A registry string is stored with its terminating zero, hence the size plus one.
        RegSetValueExA(opened, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       DWORD(path.size() + 1));
        RegCloseKey(opened);
    }
    void module(const std::string& relative, const char* from = "libbrev_register_module.so",
                fs::perms mode = fs::perms(0644)) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        fs::copy_file(file(from), path, fs::copy_options::overwrite_existing);
        // The copy takes over the permissions of the built file, so the mode is set afterwards to
        // make the outcome independent of the build folder.
        fs::permissions(path, mode);
    }
    Lines startup(std::vector<std::string> switches = {},
                  std::map<std::string, std::string> environment = {}) {
        // "--env PATH" has the host print the variable as "env PATH=...", which shows what the
        // loader did to it.
        std::vector<std::string> args = {"--load", loader_, "--startup", "--env", "PATH"};
        args.insert(args.end(), switches.begin(), switches.end());
        return host(args, environment);
    }
    std::string folder(const std::string& relative) const { return (root_ / relative).string(); }
    std::string loaderLine(int level, const std::string& text) const {
        return "log " + std::to_string(level) + " .NET loader: " + text;
    }
    std::string loader_;
};

// Compares the first four lines in order: both plug-in requests precede the registration, and the
// clean-up is added last.
TEST_P(NetLoader, RegistersWithItsPluginRequestsFirst) {
    const Lines lines = host({"--load", loader_});
    ASSERT_GE(lines.size(), 4u) << dump(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (Lines{"host: plugin request getopt", "host: plugin request logger",
                     "host: registered .net loader", "manager: clean-up added"}))
        << dump(lines);
    EXPECT_TRUE(has(lines, "host: clean-up ran"));
}

// Checks which folder is searched for each mix of switches and installed frameworks. Switches win
// over detection, -net3.5 wins when both are given, version 4 wins over 3.5 when both are found,
// and an installed version counts only if its InstallPath exists.
TEST_P(NetLoader, DetectionAndSwitchesChooseTheFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        std::vector<std::pair<std::string, bool>> installs;  // key below NDP, InstallPath exists
        const char* folder;                                  // "" when nothing is searched
        bool runtimeLibraries;
    };
    const std::vector<Case> cases = {
        {"nothing installed, no switch", {}, {}, "", false},
        {"net4 forced, nothing installed", {"-net4"}, {}, "net/v4", true},
        {"both switches", {"-net3.5", "--net4"}, {{"v4\\Full", true}}, "net/v3.5", false},
        {"version 4 path missing", {}, {{"v4\\Full", false}, {"v3.5", true}}, "net/v3.5", false},
        {"version 4", {}, {{"v4\\Client", true}}, "net/v4", true},
        {"net3.5 forced over version 4", {"-net3.5"}, {{"v4", true}}, "net/v3.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The registry lasts for the whole test, so the keys of the previous case have to go
        // first.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft");
        for (const auto& [key, exists] : c.installs) {
            std::string name = key;
            std::replace(name.begin(), name.end(), '\\', '_');  // a backslash would separate folders
            // The case's name is part of the path, so a folder made for one case cannot stand in
            // for the missing one of another.
            const std::string path = folder("framework/" + std::string(c.what) + "/" + name);
            if (exists) fs::create_directories(path);
            install(key, 1, path);
        }
        // Both folders hold a module in every case, so the single "Register" line tells which of
        // them was chosen.
        module("net/v4/a.brev");
        module("net/v3.5/a.brev");
        const Lines lines = startup(c.switches);
        const bool searched = *c.folder != 0;
        EXPECT_EQ(has(lines, loaderLine(1, "Looking for plugins in directory: " + folder(c.folder))),
                  searched)
            << dump(lines);
        // One folder is searched at most; a second search would raise the count to 2.
        EXPECT_EQ(count_prefix(lines, "log 1 .NET loader: Looking for plugins"), searched ? 1u : 0u);
        const ptrdiff_t runtime = position(lines, loaderLine(1, "Loading: " + folder("net/v4/msvcr100.dll")));
        // position() gives the number of lines when the text is absent, so a smaller value means
        // that the line was logged.
        EXPECT_EQ(runtime < ptrdiff_t(lines.size()), c.runtimeLibraries);
        if (c.runtimeLibraries) {
            // The order matters: msvcr100.dll comes before msvcp100.dll, and both are tried before
            // the modules that may need them.
            EXPECT_LT(runtime, position(lines, loaderLine(1, "Loading: " + folder("net/v4/msvcp100.dll"))));
            EXPECT_LT(runtime, position(lines, loaderLine(1, "Loading: " + folder("net/v4/a.brev"))));
            // Neither runtime library is there in this test. That is logged at level 2 and must
            // not keep a.brev from loading.
            EXPECT_TRUE(has(lines, loaderLine(2, "File is not found: " + folder("net/v4/msvcr100.dll"))));
        }
        EXPECT_EQ(count_prefix(lines, "module: Register"), searched ? 1u : 0u);
        if (searched) {
            EXPECT_TRUE(has(lines, "module: Register " + folder(c.folder)));
        }
    }
}

// Walks the version 4 keys in order: "v4" has an Install value of the wrong type, "v4\\Client" has
// 0, and "v4\\Full" is the first that counts.
TEST_P(NetLoader, DetectionStopsAtTheFirstProvingKeyAndWantsTheRightTypes) {
    fs::create_directories(folder("framework"));
    install("v4", 1, folder("framework"), REG_SZ);  // "Install" as text proves nothing
    install("v4\\Client", 0, folder("framework"));
    install("v4\\Full", 1, folder("framework"));
    const Lines lines = startup();
    const std::string processing = "log 1 .NET loader: Processing key: " + kNdp;
    EXPECT_TRUE(has(lines, processing + "v4\\Full")) << dump(lines);
    // "v4.0" comes after the key that proved version 4, so it is not looked at any more.
    EXPECT_FALSE(has(lines, processing + "v4.0"));
    EXPECT_TRUE(has(lines, processing + "v3.5\\Full"));
    // Two version 4 keys fail before "v4\\Full" succeeds, and all three 3.5 keys fail, since those
    // are still checked after version 4 was found.
    EXPECT_EQ(count_prefix(lines, "log 1 .NET loader: No .NET detected"), 2u + 3u);
    EXPECT_TRUE(has(lines, loaderLine(1, "Looking for plugins in directory: " + folder("net/v4"))));
}

TEST_P(NetLoader, LoadsEveryModuleBelowTheFolderAndPutsTheFolderOnPathOnce) {
    // The plain module loads but has no Register function, which the loader logs as a failed
    // lookup and then goes on.
    module("net/v4/msvcr100.dll", "libbrev_plain_module.so");
    module("net/v4/msvcp100.dll", "libbrev_plain_module.so");
    module("net/v4/a.brev");
    module("net/v4/deeper/still/b.brev");
    module("net/v4/plain.brev", "libbrev_plain_module.so");
    // This has the right extension but cannot be loaded; it accounts for the one "Failed to load
    // module" line expected below.
    std::ofstream(folder("net/v4/broken.brev")) << "no module";
    // A folder whose name ends like a module must not be loaded as one.
    fs::create_directories(folder("net/v4/folder.brev"));
    const std::string v4 = folder("net/v4");
    struct Case {
        const char* what;
        // PATH before and after the run. A folder that is absent is put in front; one that is
        // present, even spelled "net/./v4/", leaves the value as it was.
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"folder not on PATH", "/usr/bin", v4 + ":/usr/bin"},
        {"folder on PATH", "/usr/bin:" + v4, "/usr/bin:" + v4},
        {"folder on PATH in another spelling", folder("net/./v4/") + ":/bin", folder("net/./v4/") + ":/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Lines lines = startup({"-net4"}, {{"PATH", c.path}});
        EXPECT_TRUE(has(lines, "env PATH=" + c.expected)) << dump(lines);
        EXPECT_TRUE(has(lines, loaderLine(1, "  Loaded")));
        EXPECT_TRUE(has(lines, "module: Register " + v4));
        // A module in a subfolder is registered with the folder it lies in, not with the folder
        // where the search began.
        EXPECT_TRUE(has(lines, "module: Register " + folder("net/v4/deeper/still")));
        EXPECT_TRUE(has(lines, loaderLine(2, "  Failed to lookup function")));
        EXPECT_EQ(count_prefix(lines, loaderLine(2, "  Failed to load module: ")), 1u);
        EXPECT_FALSE(has(lines, loaderLine(1, "Loading: " + folder("net/v4/folder.brev"))));
        // The manager is told once per startup, after several modules, and not once for each.
        EXPECT_EQ(count_prefix(lines, "manager: plugins loaded"), 1u);
    }
}

TEST_P(NetLoader, NoModuleLeavesPathAlone) {
    // The searched folder exists and even has a subfolder, but no file to load. PATH must then
    // stay unchanged and the manager is not notified.
    fs::create_directories(folder("net/v4/empty"));
    const Lines lines = startup({"-net4"}, {{"PATH", "/usr/bin"}});
    EXPECT_TRUE(has(lines, "env PATH=/usr/bin")) << dump(lines);
    EXPECT_EQ(count_prefix(lines, "manager: plugins loaded"), 0u);
    EXPECT_TRUE(has(lines, "answer .net loader startup 0"));
}

// With the version forced, the folder is searched for though it does not exist. The startup still
// counts as handled, with answer 0.
TEST_P(NetLoader, MissingFolderIsAnsweredWithNothingLoaded) {
    const Lines lines = startup({"-net3.5"}, {{"PATH", "/usr/bin"}});
    EXPECT_TRUE(has(lines, loaderLine(1, "Looking for plugins in directory: " + folder("net/v3.5"))))
        << dump(lines);
    EXPECT_TRUE(has(lines, "answer .net loader startup 0"));
    EXPECT_TRUE(has(lines, "env PATH=/usr/bin"));
    EXPECT_EQ(count_prefix(lines, "log 1 .NET loader: Loading: "), 0u);
}

// Puts one acceptable module among several that break the path rule or are reached through links,
// and expects only the acceptable one to register.
TEST_P(NetLoader, ModulesOthersMayWriteOrThatLieOutsideAreRefused) {
    module("net/v4/good.brev");
    module("net/v4/group.brev", "libbrev_register_module.so", fs::perms(0664));
    module("net/v4/open/inner.brev");
    // The file inside keeps mode 0644. Its folder is what others can write, and a file could be
    // swapped there, so the refusal names the folder.
    fs::permissions(folder("net/v4/open"), fs::perms(0777));
    module("elsewhere/outside.brev");
    fs::create_symlink(folder("elsewhere/outside.brev"), folder("net/v4/link.brev"));
    // The folder link leads to the same outside module by another way.
    fs::create_directory_symlink(folder("elsewhere"), folder("net/v4/away"));
    const Lines v4 = startup({"-net4"});
    EXPECT_TRUE(has(v4, "module: Register " + folder("net/v4"))) << dump(v4);
    EXPECT_EQ(count_prefix(v4, "module: Register"), 1u);
    // The text names the module first and then the path that broke the rule; for group.brev both
    // are the file itself.
    EXPECT_TRUE(has(v4, loaderLine(2, "  Refused module: " + folder("net/v4/group.brev") + ": " +
                                          folder("net/v4/group.brev") + " can be written by other users")));
    EXPECT_TRUE(has(v4, loaderLine(2, "  Refused module: " + folder("net/v4/open/inner.brev") + ": " +
                                          folder("net/v4/open") + " can be written by other users")));
    EXPECT_FALSE(has(v4, "manager: loaded " + folder("net/v4/group.brev")));
    // Links are passed over during the search, so not even a "Loading:" line appears for them.
    EXPECT_EQ(count_prefix(v4, loaderLine(1, "Loading: " + folder("net/v4/link.brev"))), 0u);
    EXPECT_EQ(count_prefix(v4, loaderLine(1, "Loading: " + folder("net/v4/away"))), 0u);
}

TEST_P(NetLoader, LongFolderPathsWork) {
    // Each turn adds 41 characters, a slash and 40 letters, until the folder has at least 300.
    // That is beyond the 260 from which long_path_form() adds its prefix, while each single name
    // stays short enough for the file system.
    std::string deep = "net/v4";
    while (folder(deep).size() < 300) deep += "/" + std::string(40, 'p');
    module(deep + "/a.brev");
    const Lines lines = startup({"-net4"});
    EXPECT_TRUE(has(lines, "module: Register " + folder(deep))) << dump(lines);
}

// GoogleTest accepts only letters, digits and underscores here, so the names in kBuilds must keep
// to them.
std::string build_name(const ::testing::TestParamInfo<Build>& info) { return info.param.name; }
// Every TEST_P above runs once for each build, with names such as
// "Builds/Host.StartupTwiceHandsTheEngineTwoBinders/i386".
INSTANTIATE_TEST_SUITE_P(Builds, Host, ::testing::ValuesIn(kBuilds), build_name);
INSTANTIATE_TEST_SUITE_P(Builds, NetLoader, ::testing::ValuesIn(kBuilds), build_name);

}  // namespace
