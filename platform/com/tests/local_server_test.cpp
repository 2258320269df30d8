// Local servers between processes: activation of the registered test server (started on demand, or
// already running, or through a service starter), the failure codes, suspended and revoked class
// objects, the runtime folder and socket rules, greetings, the connection cap, peers of another user
// and a long run of activations.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxtest/DetachedLogs.h"
#include "local_probe.h"
#include "platform/clock.h"
#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "trust_cases.h"

// Handed to the programs started here, which is how the HX_ variables set by the fixture reach
// them.
extern char** environ;

using ATL::CComPtr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kLocal = CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER;  // as the client module asks

// Polls `done` for at most 10 s, for what the code under test will certainly do.
bool Eventually(const std::function<bool()>& done) {
    // This is the real clock, so the polling also works, and still ends, while a test has a
    // FakeClockScope in force.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Ends a process that is not necessarily a child of this one, and waits until it is gone.
void KillAndWait(pid_t pid) {
    // Opened before the kill, the descriptor stays bound to this very process. It becomes readable
    // when the process ends, child or not, whereas waitpid works for children only.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGKILL);
    if (watch >= 0) {
        pollfd entry{watch, POLLIN, 0};
        // A signal may interrupt the wait; only that case is tried again.
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(watch);
    }
    ::waitpid(pid, nullptr, WNOHANG);
}

// Whether a process (child of this one or not) has ended.
bool Ended(pid_t pid) {
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means that the process is gone and already reaped. Any other error counts as still
    // running, so that Eventually keeps asking.
    if (watch < 0) return errno == ESRCH;
    pollfd entry{watch, POLLIN, 0};
    // The time-out of 0 looks without waiting. A child that has exited but is not yet reaped
    // counts as ended too.
    const bool ended = ::poll(&entry, 1, 0) == 1;
    ::close(watch);
    return ended;
}

// A failed ASSERT_ leaves only this function: the failure is recorded, but the caller goes on.
void SetText(const std::u16string& key, const char16_t* name, const std::string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = platform::toUtf16(value);
    // The size is in bytes and includes the closing null, so a value of five characters is passed
    // as six units.
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

const std::u16string kClassKey = u"CLSID\\" + platform::guidToU16String(CLSID_LocalProbe);

// The registration script's form: LocalServer32 quoted, ServerExecutable plain.
void RegisterProgram(const std::string& program) {
    SetText(kClassKey, nullptr, "Local probe");
    SetText(kClassKey + u"\\LocalServer32", nullptr, "\"" + program + "\"");
    SetText(kClassKey + u"\\LocalServer32", u"ServerExecutable", program);
}

// A server program started by the test, driven through its input and output.
struct ExplicitServer {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;

    // `asUser`: switch to that uid and gid first (root only); false when the switch failed.
    bool Start(uid_t asUser = static_cast<uid_t>(-1)) {
        // Close-on-exec is set on all four ends and dup2 clears it on its copies, so the program
        // gets just its input and output. No other copy of the write end stays open in it, and Ask
        // sees the end of the output once the program exits.
        int toServer[2], fromServer[2];
        if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) return false;
        char program[] = HX_COM_LOCAL_SERVER;
        char explicitArg[] = "-Explicit";
        char* argv[] = {program, explicitArg, nullptr};
        // The child has to change its user between the fork and the exec, so this is a plain fork.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toServer[0], 0);
            ::dup2(fromServer[1], 1);
            // The order matters: after setuid the process would no longer be allowed to change its
            // groups. When the switch fails the child exits, and the parent notices it by the
            // empty answer to its first Ask.
            if (asUser != static_cast<uid_t>(-1) &&
                (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0))
                ::_exit(77);
            ::execve(program, argv, environ);
            ::_exit(127);
        }
        ::close(toServer[0]);
        ::close(fromServer[1]);
        in = ::fdopen(toServer[1], "w");
        out = ::fdopen(fromServer[0], "r");
        // True as soon as the fork has worked. Whether the program really runs shows only in the
        // first answer.
        return pid > 0;
    }
    // Sends `command` (or nothing) and returns the answer line ("" when the program ended).
    std::string Ask(const char* command) {
        // Null is for the "registered" line, which the server writes without being asked.
        if (command) {
            std::fprintf(in, "%s\n", command);
            // Without the flush the command would stay in this process's buffer, and both sides
            // would wait for each other in the read below.
            std::fflush(in);
        }
        char line[128] = {};
        if (!std::fgets(line, sizeof line, out)) return "";
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    int Stop() {
        int status = -1;
        if (pid <= 0) return status;
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        in = out = nullptr;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Forgets the reaped pid, so that the destructor, running after an explicit Stop, cannot
        // signal a process that has since been given the same number.
        pid = -1;
        return status;
    }
    ~ExplicitServer() { Stop(); }
};

// Each test works in a folder of its own, named after this process, with its registry, runtime
// folder, server log and list of server pids. Servers started by activation inherit the
// environment set here and report themselves through the pid list, which is how TearDown finds
// them. Processes that a test starts itself go into children_ to be reaped.
class LocalServer : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterLocalProbe();
        dir_ = (fs::temp_directory_path() / ("hxl-" + std::to_string(::getpid()))).string();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Other users may read and enter, so that the tests with user 65534 can reach what lies
        // below, but only the owner may create files here.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Only named here and not made: creating it, with the right mode, is part of what is
        // tested.
        runtime_ = dir_ + "/run";
        SetEnv("HX_REGISTRY_PATH", dir_ + "/registry");
        SetEnv("HX_RUNTIME_DIR", runtime_);
        SetEnv("HX_TEST_SERVER_PIDS", dir_ + "/pids");
        SetEnv("HX_TEST_SERVER_LOG", dir_ + "/server.log");
        // Far shorter than the server's default of 1000 ms, so tests that wait for a server to end
        // stay quick.
        SetEnv("HX_TEST_SERVER_LINGER_MS", "100");
        ::unsetenv("HX_TEST_SERVER_MODE");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }

    void TearDown() override {
        for (pid_t pid : Pids()) KillAndWait(pid);
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // The log lies in the folder that is removed below, so this is the last moment to show it.
        if (HasFailure()) {
            std::ifstream log(dir_ + "/server.log");
            std::cerr << "server log:\n" << log.rdbuf() << "\n";
        }
        CoUninitialize();
        // The environment outlives the fixture: a connection limit or service group left set here
        // would apply to the next test as well.
        for (const char* name :
             {"HX_REGISTRY_PATH", "HX_RUNTIME_DIR", "HX_TEST_SERVER_PIDS", "HX_TEST_SERVER_LOG",
              "HX_TEST_SERVER_LINGER_MS", "HX_TEST_SERVER_MODE", "HX_SERVICE_GROUP",
              "HX_COM_MAX_CONNECTIONS_PER_USER", "HX_COM_HANDSHAKE_TIMEOUT_MS"})
            ::unsetenv(name);
        hxtest::ShowSanitizerReports(runtime_);
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

    // The server processes that started, in order.
    std::vector<pid_t> Pids() const {
        // A server writes its pid before it looks at its mode, so those that exit at once or hang
        // are listed too. Ended servers stay in the list, which makes its size the number of
        // starts.
        std::vector<pid_t> pids;
        std::ifstream file(dir_ + "/pids");
        for (pid_t pid; file >> pid;) pids.push_back(pid);
        return pids;
    }

    std::string Socket() const {
        // This has to be the path that the servers use: tests look for the server's socket here
        // and also plant sockets of their own.
        return runtime_ + "/com/" + platform::guidToString(CLSID_LocalProbe) + ".sock";
    }

    // Writes straight into the pointer member, so probe must be empty on entry: a pointer already
    // in it would be lost without a Release. Tests that activate into the same variable twice set
    // it to null first.
    static HRESULT Activate(CComPtr<ILocalProbe>& probe) {
        return CoCreateInstance(CLSID_LocalProbe, nullptr, kLocal, IID_ILocalProbe,
                                reinterpret_cast<void**>(&probe.p));
    }

    // The question goes through the proxy, so a right answer also shows that the connection works.
    // A failed call is recorded and gives 0.
    static LONG ServerPid(ILocalProbe* probe) {
        LONG pid = 0, locks = 0;
        EXPECT_EQ(probe->Process(&pid, &locks), S_OK);
        return pid;
    }

    std::string dir_;
    std::string runtime_;
    // Processes started by the test itself. One that a test has already reaped must be taken out
    // again, as TearDown signals and waits for every entry.
    std::vector<pid_t> children_;
};

TEST_F(LocalServer, StartsTheRegisteredServerOnceAndServesItsCalls) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    CComPtr<ILocalProbe> probe;
    ASSERT_EQ(Activate(probe), S_OK);
    LONG sum = 0;
    EXPECT_EQ(probe->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    const LONG server = ServerPid(probe);
    EXPECT_NE(server, ::getpid());
    // One entry, equal to the pid the probe reported: activation started this server and no other.
    EXPECT_EQ(Pids(), std::vector<pid_t>{server});

    ULONG callerPid = 0, callerUid = 0;
    EXPECT_EQ(probe->Caller(&callerPid, &callerUid), S_OK);
    EXPECT_EQ(callerPid, static_cast<ULONG>(::getpid()));
    EXPECT_EQ(callerUid, static_cast<ULONG>(::getuid()));

    // The socket is the owner's alone.
    struct stat st {};
    ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second activation and LockServer reach the same server; locks are visible to it.
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_LocalProbe, kLocal, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    LONG pid = 0, locks = 0;
    ASSERT_EQ(probe->Process(&pid, &locks), S_OK);
    EXPECT_EQ(locks, 2);  // the live probe, and the class object not used yet
    // The class object counts as a lock only until its first use. This call ends that hold and
    // takes a real lock, so the count goes from 2 to 1 and back to 2.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    ASSERT_EQ(probe->Process(&pid, &locks), S_OK);
    EXPECT_EQ(locks, 2);  // the probe and the lock
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    ASSERT_EQ(probe->Process(&pid, &locks), S_OK);
    // Only the probe counts now. The class object has been used, so giving back the lock does not
    // bring its first hold back.
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(factory->LockServer(FALSE), E_UNEXPECTED);  // this client holds no lock any more
    CComPtr<ILocalProbe> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ILocalProbe, reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(ServerPid(second), server);
    CComPtr<IUnknown> other;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&other)),
              E_NOINTERFACE);
    // Neither fetching the class object nor creating through it started another server.
    EXPECT_EQ(Pids().size(), 1u);

    // Released by every client, the server lingers and ends; the next activation starts a new one.
    second = nullptr;
    factory = nullptr;
    probe = nullptr;
    // With the last lock gone the server waits out its 100 ms linger and exits by itself. It is
    // not this process's child, hence the check through Ended.
    ASSERT_TRUE(Eventually([&] { return Ended(server); }));
    ASSERT_EQ(Activate(probe), S_OK);
    EXPECT_NE(ServerPid(probe), server);
    // The list keeps the ended server, so the new one makes it two.
    EXPECT_EQ(Pids().size(), 2u);
}

TEST_F(LocalServer, ARunningServerIsUsedAndNothingIsStarted) {
    RegisterProgram(dir_ + "/missing");  // would fail if anything were started
    ExplicitServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Ask(nullptr), "registered 0x00000000");
    // An explicit server registers suspended, and an activation before this would not be served.
    ASSERT_EQ(server.Ask("resume"), "resumed 0x00000000");
    CComPtr<ILocalProbe> probe;
    ASSERT_EQ(Activate(probe), S_OK);
    EXPECT_EQ(ServerPid(probe), server.pid);

    // One process per class.
    CComPtr<IClassFactory> factory;
    // Attach takes over the reference that the new object starts with, instead of adding a second
    // one.
    factory.Attach(NewLocalProbeFactory());
    DWORD cookie = 0;
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        CO_E_OBJISREG);
}

TEST_F(LocalServer, ThreeConcurrentClientsStartOneServer) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    SetEnv("HX_TEST_SERVER_LINGER_MS", "3600000");  // however slowly the clients come, one server serves them
    struct Client {
        pid_t pid = -1;
        int out = -1;
    };
    std::vector<Client> clients(3);
    // All three are started before any output is read, so that their activations overlap.
    for (Client& c : clients) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        char program[] = HX_COM_LOCAL_CLIENT;
        char* argv[] = {program, nullptr};
        ASSERT_EQ(posix_spawn(&c.pid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // Only the read end is kept. With the write end closed in this process, the loop below
        // gets its end of file when the client exits.
        c.out = pipeFds[0];
    }
    std::vector<std::string> answers;
    for (Client& c : clients) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(c.out, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        ::close(c.out);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        answers.push_back(text);
    }
    const std::vector<pid_t> started = Pids();
    ASSERT_EQ(started.size(), 1u);
    // Each client prints the result, 2 + 3 and the pid of its server, so three equal lines mean
    // that all were served by the one server in the list.
    const std::string expected = "0x00000000 5 " + std::to_string(started[0]) + "\n";
    for (const std::string& a : answers) EXPECT_EQ(a, expected);
}

TEST_F(LocalServer, ALocalServiceIsStartedThroughTheServiceStarter) {
    RegisterProgram(dir_ + "/missing");  // the program is not what starts
    const std::string appId = "{6663F46E-FCF0-4CD1-91BE-5B93756F41C2}";
    SetText(kClassKey, u"AppID", appId);
    // The class names an AppID, and that key names a service. This is what makes activation ask
    // the starter instead of running LocalServer32.
    SetText(u"AppID\\" + platform::toUtf16(appId), u"LocalService", "TavrixKIVM710");

    CComPtr<ILocalProbe> probe;
    EXPECT_EQ(Activate(probe), CO_E_SERVER_EXEC_FAILURE);  // no starter installed

    std::vector<std::u16string> asked;
    // Stands in for a service manager: it starts the server and returns at once, without waiting
    // for the class to be registered. The activation has to wait for that itself.
    platform::com::SetServiceStarter([&](const std::u16string& name) -> HRESULT {
        asked.push_back(name);
        char program[] = HX_COM_LOCAL_SERVER;
        char embedding[] = "-Embedding";
        char* argv[] = {program, embedding, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return E_FAIL;
        children_.push_back(pid);
        return S_OK;
    });
    ASSERT_EQ(Activate(probe), S_OK);
    // The starter was asked once, with the name from the registry unchanged.
    EXPECT_EQ(asked, std::vector<std::u16string>{u"TavrixKIVM710"});
    ASSERT_EQ(children_.size(), 1u);
    EXPECT_EQ(ServerPid(probe), children_[0]);

    platform::com::SetServiceStarter([](const std::u16string&) { return E_ACCESSDENIED; });
    probe = nullptr;
    // The old server has to be gone first, or the next activation would simply use it and never
    // reach the failing starter. It is a child of this process, so waitpid sees its end and reaps
    // it in one step.
    ASSERT_TRUE(Eventually([&] { return ::waitpid(children_[0], nullptr, WNOHANG) == children_[0]; }));
    children_.clear();
    EXPECT_EQ(Activate(probe), CO_E_SERVER_EXEC_FAILURE);  // the starter's failure
    // The starter belongs to the process and not to the fixture, so it is taken out before another
    // test runs.
    platform::com::SetServiceStarter(nullptr);
}

TEST_F(LocalServer, FailuresAnswerTheirCodes) {
    const std::string notExecutable = dir_ + "/plain-file";
    // A file written this way has no execute permission, which is the point of the case that
    // registers it.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        HRESULT expected;
    };
    const Case cases[] = {
        {"not registered", [] {}, REGDB_E_CLASSNOTREG},
        {"registered without a local server", [] { SetText(kClassKey, nullptr, "Local probe"); },
         REGDB_E_CLASSNOTREG},
        {"a missing program", [&] { RegisterProgram(dir_ + "/missing"); }, CO_E_SERVER_EXEC_FAILURE},
        {"a file that is not executable", [&] { RegisterProgram(notExecutable); }, CO_E_SERVER_EXEC_FAILURE},
        {"LocalServer32 with an empty value",
         [] {
             SetText(kClassKey, nullptr, "Local probe");
             SetText(kClassKey + u"\\LocalServer32", nullptr, "");
         },
         CO_E_SERVER_EXEC_FAILURE},
        {"a program that ends at once",
         [] {
             RegisterProgram(HX_COM_LOCAL_SERVER);
             ::setenv("HX_TEST_SERVER_MODE", "exit", 1);
         },
         CO_E_SERVER_EXEC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the class, so nothing of the one before is left over. For the
        // first there is nothing to delete, and the result is not looked at.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey.c_str());
        c.arrange();
        CComPtr<ILocalProbe> probe;
        EXPECT_EQ(Activate(probe), c.expected);
        EXPECT_EQ(probe.p, nullptr);
        ::unsetenv("HX_TEST_SERVER_MODE");
    }
    EXPECT_EQ(Pids().size(), 1u);  // only the program that ended was started
}

// The server program runs as the activating user: only a file no other user can change is started.
class LocalServerRule : public LocalServer, public ::testing::WithParamInterface<trusttest::Case> {};

TEST_P(LocalServerRule, StartsOnlyWhatNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(HX_COM_LOCAL_SERVER, true);
    RegisterProgram(c.make(layout));
    CComPtr<ILocalProbe> probe;
    if (c.trusted) {
        ASSERT_EQ(Activate(probe), S_OK);
        // The single pid shows that the activation was answered by a server started from the
        // registered path.
        EXPECT_EQ(Pids(), std::vector<pid_t>{ServerPid(probe)});
    } else {
        EXPECT_EQ(Activate(probe), CO_E_SERVER_EXEC_FAILURE);
        EXPECT_EQ(probe.p, nullptr);
        // A started server notes its pid first of all, so an empty list means that the program was
        // refused before it ran and not ended afterwards.
        EXPECT_TRUE(Pids().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalServerRule, ::testing::ValuesIn(trusttest::PathCases()), trusttest::CaseName());

TEST_F(LocalServer, NoSocketWithinTenSecondsOnTheClock) {
    // The program starts and notes its pid but never registers the class, so only the deadline can
    // end the activation.
    RegisterProgram(HX_COM_LOCAL_SERVER);
    ::setenv("HX_TEST_SERVER_MODE", "hang", 1);
    platform::FakeClockScope fake;
    auto result = std::async(std::launch::async, [] {
        // Apartments belong to threads, so the helper thread has to enter one for itself.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CComPtr<ILocalProbe> probe;
        HRESULT hr = Activate(probe);
        CoUninitialize();
        return hr;
    });
    // The clock may move only once the activation is waiting on it. Advanced earlier, the time
    // would pass before the deadline was set and the activation would still have the full ten
    // seconds ahead.
    ASSERT_TRUE(fake.clock().awaitWaiters(1));  // the start's deadline
    ASSERT_TRUE(Eventually([&] { return Pids().size() == 1; }));
    // 9999 ms is one short of the ten seconds, and the activation must still be waiting; the
    // single millisecond after it makes it fail.
    fake.advance(9999ms);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    fake.advance(1ms);
    EXPECT_EQ(result.get(), CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(LocalServer, SuspendedClassObjectsAreNotServedUntilResumed) {
    // A program that works, so that a second server could start here. The pid list below shows
    // that none did.
    RegisterProgram(HX_COM_LOCAL_SERVER);
    ExplicitServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Ask(nullptr), "registered 0x00000000");
    EXPECT_FALSE(fs::exists(Socket()));  // nothing to connect to before the resume
    {
        // Confined to this block, so that the activation after the resume runs on the real clock
        // again.
        platform::FakeClockScope fake;
        auto result = std::async(std::launch::async, [] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CComPtr<ILocalProbe> probe;
            HRESULT hr = Activate(probe);
            CoUninitialize();
            return hr;
        });
        ASSERT_TRUE(fake.clock().awaitWaiters(1));
        fake.advance(10s);
        EXPECT_EQ(result.get(), CO_E_SERVER_EXEC_FAILURE);
    }
    EXPECT_EQ(Pids(), std::vector<pid_t>{server.pid});  // the registered server's lock kept a second away
    ASSERT_EQ(server.Ask("resume"), "resumed 0x00000000");
    CComPtr<ILocalProbe> probe;
    ASSERT_EQ(Activate(probe), S_OK);
    EXPECT_EQ(ServerPid(probe), server.pid);
}

TEST_F(LocalServer, RevokeEndsTheConnectedClients) {
    RegisterProgram(dir_ + "/missing");
    ExplicitServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Ask(nullptr), "registered 0x00000000");
    ASSERT_EQ(server.Ask("resume"), "resumed 0x00000000");
    CComPtr<ILocalProbe> a, b;
    ASSERT_EQ(Activate(a), S_OK);
    ASSERT_EQ(Activate(b), S_OK);
    // The server answers only after CoRevokeClassObject has returned, so the calls below come
    // after the revoke.
    ASSERT_EQ(server.Ask("revoke"), "revoked 0x00000000");
    LONG sum = 0;
    // The proxies outlive their connection: a call on one answers with an error code, and it can
    // still be released as usual.
    EXPECT_EQ(a->Add(1, 1, &sum), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_EQ(b->Add(1, 1, &sum), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_FALSE(fs::exists(Socket()));
    // The lock is free again: this process may serve the class now.
    CComPtr<IClassFactory> factory;
    factory.Attach(NewLocalProbeFactory());
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(LocalServer, AStaleSocketIsReplaced) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    fs::create_directories(runtime_ + "/com");
    // The folders are made by hand, so their modes are set by hand as well. A runtime folder that
    // others may write to is refused, and the test would then fail for that reason.
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::permissions(runtime_ + "/com", fs::perms::owner_all);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, Socket().c_str());
        // bind creates the socket file. Without a listen, and with the descriptor closed next, a
        // connect to it finds no server.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the file stays, nobody listens
    }
    CComPtr<ILocalProbe> probe;
    ASSERT_EQ(Activate(probe), S_OK);
    EXPECT_EQ(Pids().size(), 1u);
}

// A server that is ending still owns its socket, and the connections it takes close unanswered: the
// activation waits for it to be gone and starts a new one, rather than failing as unavailable.
TEST_F(LocalServer, AServerEndingWhileActivatedIsReplacedOnceItHasEnded) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    fs::create_directories(runtime_ + "/com");
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::permissions(runtime_ + "/com", fs::perms::owner_all);
    // accepted brings the child's progress to the test, first 'l' for listening and then 'a' for
    // accepted and closed; release tells the child that it may end.
    int accepted[2], release[2];
    ASSERT_EQ(::pipe2(accepted, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // Built before the fork, since the child must not allocate memory.
    const std::string path = Socket();
    const pid_t ending = ::fork();
    if (ending == 0) {
        // Only system calls here: the parent has threads.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        char byte = 'l';
        if (::write(accepted[1], &byte, 1) != 1) ::_exit(2);
        // Blocks until the activation connects. The connection is then closed without a reply, as
        // by a server on its way out.
        const int client = ::accept(fd, nullptr, nullptr);
        ::close(client);
        byte = 'a';
        if (::write(accepted[1], &byte, 1) != 1) ::_exit(2);
        // Until the test writes its byte the child stays alive and keeps the listening socket, so
        // the activation meets a server that is ending but not yet gone.
        if (::read(release[0], &byte, 1) < 0) ::_exit(3);
        ::_exit(0);  // the socket file stays behind, as a killed server's does
    }
    ASSERT_GT(ending, 0);
    children_.push_back(ending);
    ::close(accepted[1]);
    ::close(release[0]);
    // An activation before the socket listens would start a server of its own, which takes the
    // path from under the ending one.
    char byte = 0;
    ASSERT_EQ(::read(accepted[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'l');
    auto activation = std::async(std::launch::async, [] {
        // This thread enters no apartment itself: the fixture's thread keeps the multithreaded one
        // in existence, and threads without an apartment of their own belong to it.
        CComPtr<ILocalProbe> probe;
        const HRESULT hr = Activate(probe);
        // The pid is asked for here, while the probe is still held; it is released when the lambda
        // returns.
        return std::make_pair(hr, probe ? ServerPid(probe) : 0);
    });
    ASSERT_EQ(::read(accepted[0], &byte, 1), 1);  // the activation's connection was closed unanswered
    // Only now may the old server end, after the activation has met it.
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    ::close(accepted[0]);
    ::close(release[1]);
    const auto [hr, pid] = activation.get();
    EXPECT_EQ(hr, S_OK);
    // The forked child never writes to the pid list, so the one entry is the replacement.
    ASSERT_EQ(Pids().size(), 1u);
    EXPECT_EQ(pid, Pids()[0]);
}

TEST_F(LocalServer, RuntimeFolderAndSocketPathRules) {
    CComPtr<IClassFactory> factory;
    factory.Attach(NewLocalProbeFactory());
    RegisterProgram(HX_COM_LOCAL_SERVER);
    DWORD cookie = 0;

    // Too long for a socket address: refused, never cut short.
    SetEnv("HX_RUNTIME_DIR", dir_ + "/" + std::string(70, 'r'));
    // The name of 70 characters, "/com/", a GUID of at least 36 and ".sock" come to 116 before
    // dir_ is added, which is more than the 108 bytes Linux has for a socket path.
    const HRESULT tooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        tooLong);
    CComPtr<ILocalProbe> probe;
    EXPECT_EQ(Activate(probe), tooLong);
    // The client found the path too long by itself, before it started any server.
    EXPECT_TRUE(Pids().empty());

    // A relative path would mean a different folder in each process, depending on its working
    // directory.
    SetEnv("HX_RUNTIME_DIR", "relative/run");
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        E_INVALIDARG);

    // A folder others may write to.
    const std::string open = dir_ + "/open";
    fs::create_directories(open);
    // Set explicitly, because create_directories is subject to the umask and might leave the write
    // permission for others out.
    fs::permissions(open, fs::perms::all);
    SetEnv("HX_RUNTIME_DIR", open);
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        E_ACCESSDENIED);
    EXPECT_EQ(Activate(probe), E_ACCESSDENIED);
    // So it stays for a user whose own registry lacks the class (a peer of another user).
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey.c_str());
    // The folder is judged before the missing class: otherwise the answer would be
    // REGDB_E_CLASSNOTREG, as for an unregistered class elsewhere.
    EXPECT_EQ(Activate(probe), E_ACCESSDENIED);
    RegisterProgram(HX_COM_LOCAL_SERVER);

    // A folder of another user (root can make one).
    if (::geteuid() == 0) {
        const std::string foreign = dir_ + "/foreign";
        fs::create_directories(foreign);
        // The mode is that of a private folder, so only the owner can be the reason for the
        // refusal.
        fs::permissions(foreign, fs::perms::owner_all);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        SetEnv("HX_RUNTIME_DIR", foreign);
        EXPECT_EQ(CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                        &cookie),
                  E_ACCESSDENIED);
    }

    // A made folder is private; with a service group the socket is the group's too.
    SetEnv("HX_RUNTIME_DIR", runtime_);
    // The process's own group is used because, without root, a file can be given only to a group
    // its owner belongs to.
    group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    SetEnv("HX_SERVICE_GROUP", own->gr_name);
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    struct stat st {};
    ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
    // With a service group the group may read and write as well: 0660 in place of the 0600 that a
    // socket has without one.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getegid());
    ASSERT_EQ(::stat(runtime_.c_str(), &st), 0);
    // The group gets read and enter permission, since without the latter its members could not
    // reach the socket inside.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_FALSE(fs::exists(Socket()));
    SetEnv("HX_SERVICE_GROUP", "no-such-group-here");
    // An unknown group is an error: the class is not quietly registered for the owner alone.
    EXPECT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        E_INVALIDARG);
}

// A raw client of a class served by this process.
int RawConnect(const std::string& path) {
    // The caller has to close the descriptor. Nothing has been sent on it yet, so the server is
    // still waiting for a greeting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST_F(LocalServer, AClientThatSaysNothingIsDroppedAfterTheHandshakeTimeOut) {
    // In place before the class is registered, so that the deadlines of the greetings run on this
    // clock.
    platform::FakeClockScope fake;
    CComPtr<IClassFactory> factory;
    factory.Attach(NewLocalProbeFactory());
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(CLSID_LocalProbe, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    // Taken before anybody connects, to compare with the count while a silent client is being
    // waited for.
    const size_t workers = platform::com::remote::Runtime::Process().WorkerCount();
    const int silent = RawConnect(Socket());
    ASSERT_TRUE(fake.clock().awaitWaiters(1));                                    // its greeting's deadline
    EXPECT_EQ(platform::com::remote::Runtime::Process().WorkerCount(), workers);  // no worker waits for it

    // Meanwhile a wrong greeting is dropped at once, and a right one is answered.
    const int wrong = RawConnect(Socket());
    ASSERT_EQ(::send(wrong, "HXCOMCLI", 8, 0), 8);
    // The eight letters are right and only the class differs, so this shows that the CLSID is
    // compared as well.
    const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ASSERT_EQ(::send(wrong, &other, sizeof other, 0), static_cast<ssize_t>(sizeof other));
    char byte = 0;
    // A result of 0 means that the server closed the connection without a reply. The clock has not
    // moved, so it was not the time-out that did it.
    EXPECT_EQ(::recv(wrong, &byte, 1, 0), 0);
    ::close(wrong);
    const int right = RawConnect(Socket());
    ASSERT_EQ(::send(right, "HXCOMCLI", 8, 0), 8);
    // A full greeting is 24 bytes: the eight letters and the 16 of the CLSID, here sent in two
    // pieces, which the server has to put together.
    ASSERT_EQ(::send(right, &CLSID_LocalProbe, sizeof CLSID_LocalProbe, 0),
              static_cast<ssize_t>(sizeof(CLSID)));
    unsigned char reply[12] = {};
    ASSERT_EQ(::recv(right, reply, sizeof reply, MSG_WAITALL), 12);
    // Compared by length, because the reply ends in four zero bytes and a string comparison would
    // stop at the first of them.
    EXPECT_EQ(std::memcmp(reply, "HXCOMSRV\0\0\0\0", 12), 0);
    ::close(right);

    fake.advance(4999ms);
    pollfd entry{silent, POLLIN, 0};
    // Nothing to read and no hang-up: a closed connection would make poll return 1.
    EXPECT_EQ(::poll(&entry, 1, 0), 0);  // still connected
    fake.advance(1ms);
    // This read blocks, so it waits for the server to act on the 5000 ms now reached and does not
    // race it.
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // dropped
    ::close(silent);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(LocalServer, TheSixtyFifthConnectionIsRefusedAndTheFirstSixtyFourKeepWorking) {
    SetEnv("HX_COM_MAX_CONNECTIONS_PER_USER", "64");  // every one is this user's
    RegisterProgram(HX_COM_LOCAL_SERVER);
    std::vector<CComPtr<ILocalProbe>> probes(64);
    // Each activation takes up a connection for as long as its probe lives, so the vector holds
    // all 64 open.
    for (auto& p : probes) ASSERT_EQ(Activate(p), S_OK);
    CComPtr<ILocalProbe> extra;
    // The refusal has a code of its own, and the client does not take it for a missing server: the
    // pid list below still has one entry.
    EXPECT_EQ(Activate(extra), RPC_S_SERVER_TOO_BUSY_HR);
    for (auto& p : probes) {
        LONG sum = 0;
        EXPECT_EQ(p->Add(20, 22, &sum), S_OK);
        EXPECT_EQ(sum, 42);
    }
    EXPECT_EQ(Pids().size(), 1u);
    // Room again once a connection has gone.
    probes.pop_back();
    ASSERT_TRUE(Eventually([&] {
        // Each attempt starts with an empty pointer, as Activate needs. It may take several,
        // because the server learns of the closed connection only some time after the release.
        extra = nullptr;
        return Activate(extra) == S_OK;
    }));
}

// Another user's connections that never greet take only that user's share of the slots.
TEST_F(LocalServer, OneUsersSilentConnectionsLeaveRoomForAnotherUsersClient) {
    if (::geteuid() != 0) {
        std::printf("skipped: connecting as a second user needs root\n");
        // _Exit writes out no buffers, so the message has to be flushed first. It ends the whole
        // test program with status 77 and not just this test.
        std::fflush(stdout);
        std::_Exit(77);
    }
    const group* other = ::getgrgid(65534);
    if (!other) {
        std::printf("skipped: this machine has no group 65534\n");
        std::fflush(stdout);
        std::_Exit(77);
    }
    // The socket is the group's, so that user 65534 may connect; no greeting times out meanwhile.
    SetEnv("HX_SERVICE_GROUP", other->gr_name);
    SetEnv("HX_COM_HANDSHAKE_TIMEOUT_MS", "3600000");
    RegisterProgram(HX_COM_LOCAL_SERVER);
    CComPtr<ILocalProbe> first;
    // Starts the server, so that its socket exists before the other user's process tries to
    // connect.
    ASSERT_EQ(Activate(first), S_OK);

    // Filled in before the fork, so that the child can use it without allocating anything.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket = Socket();
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    int connected[2], done[2];
    ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t silent = ::fork();
    if (silent == 0) {  // only system calls from here on
        // Groups go first and the user last, since after setuid the process may no longer change
        // the others.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        char count = 0;
        for (int i = 0; i < 100; ++i) {
            // The descriptors are deliberately left open: each one keeps its silent connection to
            // the server until the child is gone.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++count;
        }
        if (::write(connected[1], &count, 1) != 1) ::_exit(4);
        char byte;
        // Keeps the child, and with it the 100 connections, alive while the test makes its own.
        while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    children_.push_back(silent);
    ::close(connected[1]);
    ::close(done[0]);
    char count = 0;
    // Waits until the child has made all its attempts, so that the activation below really comes
    // after them.
    ASSERT_EQ(::read(connected[0], &count, 1), 1);
    ::close(connected[0]);
    // A connect succeeds once the system has queued it, whether or not the server then keeps it,
    // so all 100 count even where they exceed the user's share.
    EXPECT_EQ(count, 100);
    // Queued behind all of them, this user's client is still let in.
    CComPtr<ILocalProbe> second;
    EXPECT_EQ(Activate(second), S_OK);
    LONG sum = 0;
    // After a failed activation the call is left out, and the sum of 0 fails the check below
    // without a null pointer being used.
    if (second) {
        EXPECT_EQ(second->Add(20, 22, &sum), S_OK);
    }
    EXPECT_EQ(sum, 42);
    ::close(done[1]);
}

TEST_F(LocalServer, AServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        std::printf("skipped: starting a server as another user needs root\n");
        std::fflush(stdout);
        std::_Exit(77);
    }
    // The other user's server runs in its own runtime folder; its socket is then planted at this
    // user's socket path, as someone taking the path would.
    const std::string theirs = dir_ + "/theirs";
    fs::create_directories(theirs);
    // The server of user 65534 needs a runtime folder that belongs to that user, as one of another
    // owner would be refused.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::permissions(theirs, fs::perms::owner_all);
    SetEnv("HX_RUNTIME_DIR", theirs);
    // User 65534 cannot create files in dir_, so the log has to go to that user's own folder.
    SetEnv("HX_TEST_SERVER_LOG", theirs + "/server.log");
    ExplicitServer server;
    ASSERT_TRUE(server.Start(65534));
    const std::string registered = server.Ask(nullptr);
    if (registered.empty()) {
        std::printf("skipped: this machine does not let the test run a program as uid 65534\n");
        std::fflush(stdout);
        std::_Exit(77);
    }
    ASSERT_EQ(registered, "registered 0x00000000");
    ASSERT_EQ(server.Ask("resume"), "resumed 0x00000000");
    const std::string name = platform::guidToString(CLSID_LocalProbe) + ".sock";
    // This changes only the test's own environment: the running server has its copy and stays with
    // its folder.
    SetEnv("HX_RUNTIME_DIR", runtime_);
    fs::create_directories(runtime_ + "/com");
    // This folder is the user's own and private, so nothing but the planted socket can cause the
    // refusal.
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::permissions(runtime_ + "/com", fs::perms::owner_all);
    // A hard link is a second name for the same socket file: it still belongs to user 65534, and a
    // connect through it reaches that user's server.
    ASSERT_EQ(::link((theirs + "/com/" + name).c_str(), Socket().c_str()), 0);
    // The program would start if the activation fell back on it, which gives the empty list below
    // its meaning.
    RegisterProgram(HX_COM_LOCAL_SERVER);
    CComPtr<ILocalProbe> probe;
    EXPECT_EQ(Activate(probe), E_ACCESSDENIED);
    // The other user's server is not in the list either, as it may not create the file in dir_.
    EXPECT_TRUE(Pids().empty());  // refused, not replaced by a server of its own
}

size_t CountEntries(const std::string& path) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(path); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Reads a number from the process's status file, or gives -1 when the field or the process is not
// there. For "VmRSS:  5120 kB" the name must be followed by the colon, so a longer name with the
// same start does not match; stol then skips the blanks and stops before "kB", which gives 5120.
long StatusField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':')
            return std::stol(line.substr(length + 1));
    return -1;
}

TEST_F(LocalServer, AThousandActivationsLeaveTheServerAsTheyFoundIt) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    CComPtr<ILocalProbe> keeper;  // keeps the server up between cycles
    ASSERT_EQ(Activate(keeper), S_OK);
    const pid_t server = ServerPid(keeper);
    // An ASSERT_ in here leaves only the lambda, which is why the long loop below asks
    // HasFatalFailure before each round.
    auto cycle = [&] {
        CComPtr<ILocalProbe> probe;
        ASSERT_EQ(Activate(probe), S_OK);
        LONG sum = 0;
        ASSERT_EQ(probe->Add(1, 2, &sum), S_OK);
        ASSERT_EQ(sum, 3);
    };
    const std::string fds = "/proc/" + std::to_string(server) + "/fd";
    // Counted with the keeper connected and before the first cycle, so this is the level the
    // server has to return to.
    const size_t fdsBefore = CountEntries(fds);
    for (int i = 0; i < 20; ++i) cycle();  // pools and caches reach their working size
    const long threadsBefore = StatusField(server, "Threads");
    const long rssBefore = StatusField(server, "VmRSS");
    for (int i = 0; i < 1000 && !HasFatalFailure(); ++i) cycle();
    // The server closes its end of a connection some time after the client has let go, so the
    // count is polled and not read once.
    EXPECT_TRUE(Eventually([&] { return CountEntries(fds) <= fdsBefore; }))
        << CountEntries(fds) << " > " << fdsBefore;
    EXPECT_LE(StatusField(server, "Threads"), threadsBefore + 4);
    std::printf(
        "server: %zu descriptors, %ld threads, %ld kB resident after the first cycles; %zu, %ld, %ld kB "
        "after\n",
        fdsBefore, threadsBefore, rssBefore, CountEntries(fds), StatusField(server, "Threads"),
        StatusField(server, "VmRSS"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory on purpose
    // The field is in kB, so this allows 8192 kB over 1000 cycles: losing more than about 8 kB
    // with each activation would go past it.
    EXPECT_LE(StatusField(server, "VmRSS"), rssBefore + 8 * 1024) << "kB, from " << rssBefore;
#endif
    EXPECT_EQ(Pids().size(), 1u);
    LONG pid = 0, locks = 0;
    // The keeper's own lock is the only one that may be left; those of the last cycles may take a
    // moment to go.
    ASSERT_TRUE(Eventually([&] { return keeper->Process(&pid, &locks) == S_OK && locks == 1; }));
}

TEST_F(LocalServer, AClientThatEndsGivesItsLocksBack) {
    RegisterProgram(HX_COM_LOCAL_SERVER);
    CComPtr<ILocalProbe> keeper;
    ASSERT_EQ(Activate(keeper), S_OK);
    pid_t client = -1;
    char program[] = HX_COM_LOCAL_CLIENT;
    char lock[] = "lock";
    char* argv[] = {program, lock, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The client's printed line is not needed here, only the locks that it leaves behind.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&client, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The client has now ended without releasing anything. At its peak the server counted three
    // locks: the keeper's, the client's probe and its LockServer.
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    LONG pid = 0, locks = 0;
    // The server has to notice the broken connection by itself and give back both of the client's
    // locks, which leaves the keeper's.
    EXPECT_TRUE(Eventually([&] { return keeper->Process(&pid, &locks) == S_OK && locks == 1; })) << locks;
}

// The shutdown monitor's wait: the locks' last release, then the linger on the clock, started over
// by a lock taken meanwhile.
TEST(ServerProcessLocks, TheLingerRunsFromTheLastRelease) {
    platform::FakeClockScope fake;
    // The count belongs to the whole process, so this also requires that earlier tests have given
    // back every lock they took.
    EXPECT_EQ(platform::com::ServerProcessLocks(), 0u);
    EXPECT_EQ(CoReleaseServerProcess(), 0u);  // nothing to give back
    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    std::atomic<bool> done{false};
    std::thread monitor([&] {
        platform::com::WaitServerReleased(1000ms);
        done = true;
    });
    EXPECT_EQ(CoAddRefServerProcess(), 2u);
    EXPECT_EQ(CoReleaseServerProcess(), 1u);
    // Five times the linger passes without effect, since one of the two locks is still held.
    fake.advance(5s);  // held: no linger runs
    EXPECT_FALSE(done);
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    fake.advance(999ms);
    EXPECT_FALSE(done);
    // Taken and given back after 999 ms, this lock starts the linger afresh. The next 999 ms bring
    // the total since the first release to 1998, yet the wait ends only with the one after them,
    // 1000 ms after the last release.
    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    fake.advance(999ms);
    EXPECT_FALSE(done);
    fake.advance(1ms);
    monitor.join();
    EXPECT_TRUE(done);
}

}  // namespace
