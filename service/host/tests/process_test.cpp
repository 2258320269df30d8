// The service program as a process: registered with its words, started through the service-control
// stand-in, serving a client process, following the simulated camera's description file, taking
// power controls, stopping on SIGTERM; started from a console; removed again; and run as a plain
// local server by activation, ending after its last client. Each test has its own registry, runtime
// folder, event log and camera description.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/service_sim.h"
#include "platform/shm.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;
using comtest::Child;
using namespace platform::service;
using hxtest::ReadFile;
using hxtest::RunProgram;
using hxtest::ServicePid;
using hxtest::WaitGone;

constexpr auto kWait = std::chrono::seconds(30);
const std::u16string kName = u"TavrixKIVM710";
// Like the class key below, relative to HKEY_CLASSES_ROOT.
const std::u16string kAppIdKey = u"AppID\\{6663F46E-FCF0-4CD1-91BE-5B93756F41C2}";
const std::u16string kClassKey = u"CLSID\\{E53CA5B2-2A26-4C2E-8CC5-91100C4E90A5}";

// Reads a string value under HKEY_CLASSES_ROOT. It returns false when the value is missing, is not
// REG_SZ or does not fit the buffer, and then leaves *text as it was. Without text it just tells
// whether the value is there.
bool HasText(const std::u16string& key, const char16_t* value, std::u16string* text = nullptr) {
    char16_t buffer[1024] = {};
    // The registry call counts in bytes, so this is 2048 for the 1024 characters.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return false;
    if (text) *text = buffer;
    return true;
}

// Opening is the test: a key that cannot be opened for reading counts as absent, whatever the
// reason.
bool KeyExists(HKEY root, const std::u16string& key) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// Runs the service program as a separate process against a sandbox of its own. The programs
// started here find the sandbox through the environment they inherit, so a variable has to be set
// before the program that is to see it is started.
class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The process id separates test programs that run at the same time, the counter the tests
        // within one of them.
        sandbox_.emplace("service_process_test_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++));
        ASSERT_TRUE(sandbox_->ok());
        dir_ = sandbox_->dir();
        ::unsetenv("HX_POWER_CONNECTED_STANDBY");
    }
    void TearDown() override {
        // The service's process, also one that reported stopped and is still ending, goes before
        // its folder does.
        const pid_t pid = ServicePid();
        // The id may by now belong to an unrelated process, so nothing is killed or waited for
        // unless it runs in this test's folder.
        if (pid > 0 && RunsHere(pid)) {
            // A service that reported stopped is left to finish by itself; one in another state is
            // killed. Either way its end is awaited before the folder goes.
            if (Status().dwCurrentState != SERVICE_STOPPED) ::kill(pid, SIGKILL);
            WaitGone(pid);
        }
        ::unsetenv("HX_POWER_CONNECTED_STANDBY");
        sandbox_.reset();
    }

    // Whether `pid` is a process of this test's runtime folder (and not a reused id).
    bool RunsHere(pid_t pid) {
        // The environ file holds the variables separated by zero bytes. Whole entries are
        // compared, so a folder whose name merely begins the same does not match.
        const std::string wanted = "HX_RUNTIME_DIR=" + (dir_ / "run").string();
        std::istringstream words(ReadFile("/proc/" + std::to_string(pid) + "/environ"));
        for (std::string word; std::getline(words, word, '\0');)
            if (word == wanted) return true;
        return false;
    }
    static SERVICE_STATUS Status() {
        SERVICE_STATUS status{};
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, kName.c_str(), SERVICE_QUERY_STATUS) : nullptr;
        if (service) QueryServiceStatus(service, &status);
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
        // A service that is not installed or cannot be opened reads as stopped with exit code 0,
        // so callers need no separate case for it.
        if (!service) status.dwCurrentState = SERVICE_STOPPED;
        return status;
    }
    // Runs the control program as "<verb> TavrixKIVM710 [value]" and returns its exit code: 0 when
    // the control was carried out, 1 where the tests expect it to be refused.
    static int Sc(const std::string& verb, const std::string& value = {}) {
        std::vector<std::string> args{HX_SC, verb, "TavrixKIVM710"};
        if (!value.empty()) args.push_back(value);
        return RunProgram(args);
    }
    std::string Events() { return ReadFile(dir_ / "events"); }
    // Replaces the whole description. The temporary stream is closed at the end of the statement,
    // so the text is written before the next step of the test.
    void Describe(const std::string& text) { std::ofstream(dir_ / "cameras", std::ios::trunc) << text; }

    std::optional<hxtest::ServiceSandbox> sandbox_;
    fs::path dir_;
};

// One run through the whole life of the installed service: registration, start, a client's use,
// power controls and the end by signal.
TEST_F(ServiceProcess, RegisteredStartedServingAndStoppedBySigterm) {
    ::setenv("HX_POWER_CONNECTED_STANDBY", "1", 1);  // the service registers for the display state
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    std::u16string text;
    ASSERT_TRUE(HasText(kAppIdKey, u"LocalService", &text));
    EXPECT_EQ(text, kName);
    ASSERT_TRUE(HasText(kClassKey + u"\\LocalServer32", u"ServerExecutable", &text));
    EXPECT_EQ(platform::toUtf8(text), HX_SERVICE_PROGRAM);

    ASSERT_EQ(Sc("start"), 0);
    EXPECT_EQ(Status().dwCurrentState, SERVICE_RUNNING);
    {
        // The block ends the client before the signal is sent, so the stop happens with no client
        // connected.
        Child client({HX_HOST_CLIENT});
        EXPECT_EQ(client.Ask("activate"), "00000000");
        EXPECT_EQ(client.Ask("count"), "00000000 1");
        EXPECT_EQ(client.Ask("sections"), "00000000");
        for (const char* verb : {"suspend", "resume"}) EXPECT_EQ(Sc(verb), 0) << verb;
        for (const char* value : {"off", "dimmed", "on"}) EXPECT_EQ(Sc("display", value), 0) << value;
        // After suspend, resume and the three display states the camera has to be listed again.
        EXPECT_EQ(client.Ask("count"), "00000000 1");
        EXPECT_EQ(client.Ask("release"), "released");
    }
    EXPECT_NE(Events().find("TavrixKIVM710 4 Service started/resumed"), std::string::npos) << Events();
    const pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Reporting stopped comes before the process ends, so the two are waited for separately; the
    // exit code and the event log are read after both.
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    EXPECT_TRUE(WaitGone(pid));
    EXPECT_EQ(Status().dwWin32ExitCode, 0u);
    EXPECT_NE(Events().find("TavrixKIVM710 4 Service stopped"), std::string::npos) << Events();
}

TEST_F(ServiceProcess, TheCameraLeavesAndRejoinsWithTheDescriptionFile) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    ASSERT_EQ(Sc("start"), 0);
    Child client({HX_HOST_CLIENT});
    ASSERT_EQ(client.Ask("activate"), "00000000");
    EXPECT_EQ(client.Ask("subscribe"), "00000000");
    EXPECT_EQ(client.Ask("count"), "00000000 1");
    // Repeated so that a camera that has come back can also leave again. Each round ends in the
    // state in which it began.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Describe("none\n");
        // The service notices the file on its own time, so the count is asked for only after the
        // notification. The client counts changes since its last wait, so one that arrives before
        // this question is not lost.
        EXPECT_EQ(client.Ask("waitchange"), "changed");
        EXPECT_EQ(client.Ask("count"), "00000000 0");
        Describe("camera serial=1000001 # plugged in again\n");
        EXPECT_EQ(client.Ask("waitchange"), "changed");
        EXPECT_EQ(client.Ask("count"), "00000000 1");
    }
    // Without connected standby nobody registered for the display state.
    EXPECT_EQ(Sc("display", "off"), 1);
    EXPECT_EQ(client.Ask("release"), "released");
    EXPECT_EQ(Sc("stop"), 0);
    EXPECT_EQ(Status().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Sc("stop"), 1);  // not active
    // Each arrival's firmware check (the simulated camera's firmware is older) and each removal.
    const std::string events = Events();
    // Counts how often the text occurs in the event log, moving on one character after each hit.
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1)) ++n;
        return n;
    };
    // One arrival at the start and one in each of the three rounds make four checks.
    EXPECT_EQ(count("TavrixKIVM710 1 FW Version Mismatch."), 4u) << events;
    // One removal a round. The line break in the text pins the end of the entry, so a longer
    // device name would not match.
    EXPECT_EQ(count("TavrixKIVM710 4 Camera removed: USB\\VID_2F5E&PID_0A80&REV_0001\n"), 3u) << events;
}

// The camera a machine without a description finds carries the firmware the service expects, so a
// first run writes no firmware error; a camera described with older firmware still gets one.
TEST_F(ServiceProcess, OnlyACameraOfOtherFirmwareGetsTheFirmwareError) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    struct Row {
        const char* description;  // null: no description file at all
        size_t mismatches;
    };
    for (const Row& row : {Row{nullptr, 0}, Row{"camera serial=1000001 firmware=1.0.72.0\n", 1}}) {
        SCOPED_TRACE(row.description ? row.description : "no description");
        // Removes what the previous row wrote; the count below must cover one run.
        fs::remove(dir_ / "events");
        if (row.description) {
            Describe(row.description);
            ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        } else {
            ::unsetenv("HX_SIMCAM_CONFIG");
        }
        ASSERT_EQ(Sc("start"), 0);
        {
            Child client({HX_HOST_CLIENT});
            EXPECT_EQ(client.Ask("activate"), "00000000");
            EXPECT_EQ(client.Ask("count"), "00000000 1");  // the camera has arrived and been checked
            EXPECT_EQ(client.Ask("release"), "released");
        }
        ASSERT_EQ(Sc("stop"), 0);
        // Read after the stop, when the run has written its entries; the "Service stopped" entry
        // checked next confirms that the log reaches the end.
        const std::string events = Events();
        EXPECT_NE(events.find("TavrixKIVM710 4 Service stopped"), std::string::npos) << events;
        size_t n = 0;
        for (size_t at = events.find("FW Version Mismatch."); at != std::string::npos;
             at = events.find("FW Version Mismatch.", at + 1))
            ++n;
        EXPECT_EQ(n, row.mismatches) << events;
        if (row.mismatches) {
            // The message names both versions, the expected one first.
            EXPECT_NE(events.find("FW Version Mismatch. Expected Version:1.0.72.6 Actual Version: 1.0.72.0"),
                      std::string::npos)
                << events;
        }
    }
}

TEST_F(ServiceProcess, StartedFromAConsoleTheServiceCannotConnect) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    // A process's exit status keeps only the low 8 bits: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    // is 1063, 0x427, and arrives as 0x27, 39.
    EXPECT_EQ(RunProgram({HX_SERVICE_PROGRAM}), int(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
    // Words that are no command are passed over, as the platform's module does.
    EXPECT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Bogus", "/x", "plain"}), int(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
}

TEST_F(ServiceProcess, WithoutAnApplicationIdKeyTheProgramEndsWithTheRegistryError) {
    // Nothing was registered in this sandbox, so the program ends at the missing key before it
    // tries to connect as a service. The code is small enough to pass through the exit status
    // unchanged.
    EXPECT_EQ(RunProgram({HX_SERVICE_PROGRAM}), int(ERROR_FILE_NOT_FOUND));
}

TEST_F(ServiceProcess, RegistrationWordsInstallAndRemove) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    const std::u16string serviceKey = u"SYSTEM\\CurrentControlSet\\Services\\TavrixKIVM710";
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, serviceKey));
    // "RegServer" in any case after '/' removes the installed service and makes a local server.
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "/rEgSeRvEr"}), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, serviceKey));
    EXPECT_FALSE(HasText(kAppIdKey, u"LocalService"));
    // The class stays registered after the switch to a local server; only the service and its
    // LocalService value are gone. -UnregServer below removes the class as well.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    // Installed again, so that the removal is tested from the service form and not from the
    // local-server form.
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-UnregServer"}), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, serviceKey));
    EXPECT_FALSE(HasText(kAppIdKey, u"LocalService"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

// Counts the lines that equal the given one in full; a line that merely contains it does not
// count. The comparison adds 0 or 1.
size_t Lines(const std::string& text, const std::string& line) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);) count += each == line;
    return count;
}

// A stop among clients that stream, that leave without releasing anything and that have just
// connected: every client's objects are released and the camera is closed before the service says
// it stopped, in every round.
TEST_F(ServiceProcess, AStopAmongClientsClosesTheCameraBeforeItSaysStopped) {
    const fs::path trace = dir_ / "camera.trace";
    Describe("camera serial=1000001 trace=" + trace.string() + "\n");
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(Sc("start"), 0);
        const pid_t pid = ServicePid();
        ASSERT_GT(pid, 0);
        // The four clients are in different states when the stop arrives: one streaming, one
        // killed without releasing, one that shut its stream down and released, and one that has
        // only activated.
        Child streaming({HX_HOST_CLIENT}), leaving({HX_HOST_CLIENT}), done({HX_HOST_CLIENT}),
            connected({HX_HOST_CLIENT});
        for (Child* client : {&streaming, &leaving, &done}) {
            ASSERT_EQ(client->Ask("activate"), "00000000");
            ASSERT_EQ(client->Ask("stream"), "00000000");
            // Waiting for frames makes sure that the stream really runs before the client is
            // killed, shut down or left streaming.
            ASSERT_EQ(client->Ask("frames 3").rfind("ok ", 0), 0u);
        }
        EXPECT_EQ(done.Ask("unstream"), "00000000");
        EXPECT_EQ(done.Ask("release"), "released");
        leaving.Kill();
        ASSERT_EQ(connected.Ask("activate"), "00000000");
        ASSERT_EQ(Sc("stop"), 0);
        // Read as soon as the stop command returns and before the process is awaited. Closing the
        // camera any later than the stopped report would show here as a missing "closed".
        const std::string said = ReadFile(trace);
        // Without this, a trace with no lines at all would pass the comparison that follows.
        EXPECT_GT(Lines(said, "opened"), 0u) << said;
        EXPECT_EQ(Lines(said, "opened"), Lines(said, "closed")) << said;
        EXPECT_TRUE(WaitGone(pid));
        EXPECT_EQ(Status().dwWin32ExitCode, 0u);
    }
}

// The service program whose environment names this test's runtime folder.
pid_t FindLocalServer(const fs::path& runtime) {
    const std::string wanted = "HX_RUNTIME_DIR=" + runtime.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Process folders have purely numeric names; the other entries of /proc are skipped.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end or be unreadable during the walk. The error overload then gives an
        // empty path, which does not match, in place of an exception.
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error).string() != HX_SERVICE_PROGRAM) continue;
        const std::string environment = ReadFile(entry.path() / "environ");
        std::istringstream words(environment);
        for (std::string word; std::getline(words, word, '\0');)
            if (word == wanted) return std::atoi(name.c_str());
    }
    return 0;
}

TEST_F(ServiceProcess, AsALocalServerItEndsAfterItsLastClientAndRefusesASecondInstance) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-RegServer"}), 0);
    Child client({HX_HOST_CLIENT});
    ASSERT_EQ(client.Ask("activate"), "00000000");
    // No service object in this mode: no device or power event, so no camera is listed.
    EXPECT_EQ(client.Ask("count"), "00000000 0");
    const pid_t server = FindLocalServer(dir_ / "run");
    ASSERT_GT(server, 0);
    std::string output;
    // The second instance ends with the low byte of CO_E_OBJISREG, 0x800401FB, since the exit
    // status keeps no more.
    EXPECT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Embedding"}, &output), 0xFB);  // CO_E_OBJISREG
    EXPECT_NE(output.find("Another instance of TavrixKIVM710"), std::string::npos) << output;
    EXPECT_EQ(client.Ask("release"), "released");
    // The client process is still alive at this point, so it is the release of its objects that
    // ends the server, with no stop command.
    EXPECT_TRUE(WaitGone(server));
}

// The pools' sections a creator lists under "<runtime>/shm/<pid>".
std::vector<std::string> ListedSections(const fs::path& runtime, pid_t pid) {
    std::vector<std::string> names;
    std::istringstream lines(ReadFile(runtime / "shm" / std::to_string(pid)));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '/') names.push_back(line);
    return names;
}

TEST_F(ServiceProcess, AClientStreamsAndAKilledServiceLosesItsSectionsAtTheNextStart) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    ASSERT_EQ(Sc("start"), 0);
    const pid_t first = ServicePid();
    // Declared outside the client's block because the names are checked again after the client has
    // gone and after the next start.
    std::vector<std::string> sections;
    {
        Child client({HX_HOST_CLIENT});
        ASSERT_EQ(client.Ask("activate"), "00000000");
        ASSERT_EQ(client.Ask("stream"), "00000000");
        EXPECT_EQ(client.Ask("frames 10").rfind("ok ", 0), 0u);
        // Taken while the stream is live, when the pools exist, and before the kill that leaves
        // them behind.
        sections = ListedSections(dir_ / "run", first);
        ASSERT_FALSE(sections.empty()) << ReadFile(dir_ / "run" / "shm" / std::to_string(first));
        for (const std::string& name : sections) EXPECT_TRUE(fs::exists("/dev/shm" + name)) << name;
        // Killed with its sections live: nothing removes their names now.
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(WaitGone(first));
    }
    // The client has ended too, yet the names remain: a shared-memory name lasts until something
    // unlinks it.
    for (const std::string& name : sections) EXPECT_TRUE(fs::exists("/dev/shm" + name)) << name;
    ASSERT_EQ(Sc("start"), 0);
    // The start command has returned, so the removal belongs to the start itself and needs no
    // waiting. The dead creator's list goes as well.
    for (const std::string& name : sections) EXPECT_FALSE(fs::exists("/dev/shm" + name)) << name;
    EXPECT_FALSE(fs::exists(dir_ / "run" / "shm" / std::to_string(first)));
    {
        // A new client streams from the restarted service, which shows that the cleanup did not
        // touch the sections now in use.
        Child client({HX_HOST_CLIENT});
        ASSERT_EQ(client.Ask("activate"), "00000000");
        ASSERT_EQ(client.Ask("stream"), "00000000");
        EXPECT_EQ(client.Ask("frames 5").rfind("ok ", 0), 0u);
        EXPECT_EQ(client.Ask("unstream"), "00000000");
        EXPECT_EQ(client.Ask("release"), "released");
    }
    EXPECT_EQ(Sc("stop"), 0);
    EXPECT_EQ(Status().dwWin32ExitCode, 0u);
}

TEST_F(ServiceProcess, SectionsOfADeadCreatorAreRemovedWhenTheServiceStarts) {
    // The child inherits the environment, so its section is recorded in this test's runtime
    // folder. It leaves with _exit, which runs none of the test program's own exit handlers.
    const pid_t creator = ::fork();
    if (creator == 0) {
        // Dies holding its section: nobody unlinks the name.
        HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                            u"Global\\service-process-test-stale");
        ::_exit(section ? 0 : 1);
    }
    int status = 0;
    // Also reaps the child. An unreaped one would keep its process id, and its section should
    // belong to a creator that is gone.
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string posix;
    ASSERT_TRUE(platform::SectionPosixName(u"Global\\service-process-test-stale", &posix));
    // Checked before the start, so that the absence afterwards shows a removal and not a name that
    // never existed.
    ASSERT_TRUE(fs::exists("/dev/shm" + posix));
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    ASSERT_EQ(Sc("start"), 0);
    EXPECT_FALSE(fs::exists("/dev/shm" + posix));
    EXPECT_EQ(Sc("stop"), 0);
}

TEST_F(ServiceProcess, TheMultiCameraSwitchRunsTheMultiCameraService) {
    ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    // The service is started with the command stored under ImagePath, so the switch is added
    // there. The program path is quoted because it may contain spaces.
    const std::u16string command = u"\"" + platform::toUtf16(HX_SERVICE_PROGRAM) + u"\" -multi-experimental";
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TavrixKIVM710", 0, KEY_ALL_ACCESS,
                            &key),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: a command of n characters takes (n + 1) *
    // 2.
    ASSERT_EQ(RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>((command.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(Sc("start"), 0);
    {
        Child client({HX_HOST_CLIENT});
        ASSERT_EQ(client.Ask("activate"), "00000000");
        EXPECT_EQ(client.Ask("subscribe"), "00000000");
        // The cameras present at start are listed by the service object's construction.
        EXPECT_EQ(client.Ask("count"), "00000000 1");
        // The removal has to reach the subscriber in this mode as well, and the list must be empty
        // by the time it does.
        Describe("none\n");
        EXPECT_EQ(client.Ask("waitchange"), "changed");
        EXPECT_EQ(client.Ask("count"), "00000000 0");
        EXPECT_EQ(client.Ask("release"), "released");
    }
    EXPECT_EQ(Sc("stop"), 0);
    EXPECT_EQ(Status().dwWin32ExitCode, 0u);
}

}  // namespace
