// End to end: the service program started through service control on a simulated camera, with
// client processes streaming from it as scripts/run does; a client killed in the middle of a frame,
// the service stopped and started under a connected client, and the clean stop; a client of another
// user in the service group. Each test has its own registry, runtime folder, event log and camera
// description.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/guid.h"
#include "raw_peer.h"
#include "service/ZtServiceMavo.h"

namespace {

using comtest::Child;
using namespace hxtest;
namespace fs = std::filesystem;

class ServiceStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        sandbox_.emplace("service_stream_test_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        std::string said;
        ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    }
    void TearDown() override {
        ServiceSandbox::Stop();
        sandbox_.reset();
    }
    std::string ReadEvents() { return ReadFile(sandbox_->dir() / "events"); }
    // The clean stop every test ends with.
    void ExpectStops() {
        std::string said;
        EXPECT_EQ(Sc("stop", &said), 0);
        EXPECT_EQ(said, "TavrixKIVM710: STOPPED (exit code 0)\n");
    }

    std::optional<ServiceSandbox> sandbox_;
};

// The "total" lines of a demo client's report: stream name and frame count.
std::vector<std::pair<std::string, int>> Totals(const std::string& report) {
    std::vector<std::pair<std::string, int>> totals;
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        int pid = 0, frames = 0;
        char stream[16] = {};
        unsigned first = 0, last = 0;
        if (std::sscanf(text.c_str(), "[client %d] total %15s %d frames #%u..#%u", &pid, stream, &frames,
                        &first, &last) == 5 &&
            last > first)
            totals.emplace_back(stream, frames);
    }
    return totals;
}

TEST_F(ServiceStreaming, TwoDemoClientsSeeRisingFrameNumbersOnDepthAndColour) {
    Child first({HX_STREAM_CLIENT, "--duration", "2"});
    Child second({HX_STREAM_CLIENT, "--duration", "2"});
    for (Child* client : {&first, &second}) {
        std::string report, line;
        while (!(line = client->ReadLine()).empty()) report += line + "\n";
        EXPECT_EQ(client->Wait(), 0) << report;
        const auto totals = Totals(report);
        ASSERT_EQ(totals.size(), 2u) << report;
        EXPECT_EQ(totals[0].first, "colour");
        EXPECT_EQ(totals[1].first, "depth");
        for (const auto& [stream, frames] : totals) EXPECT_GT(frames, 5) << stream << "\n" << report;
    }
    ExpectStops();
}

TEST_F(ServiceStreaming, AClientKilledInTheMiddleOfAFrameIsReleasedAndTheOtherStreamsOn) {
    Child killed({HX_STREAM_TEST_CLIENT});
    Child other({HX_STREAM_TEST_CLIENT});
    ASSERT_EQ(killed.Ask("start"), "ok");
    ASSERT_EQ(other.Ask("start"), "ok");
    ASSERT_EQ(killed.Ask("frames 3").rfind("ok ", 0), 0u);
    ASSERT_EQ(other.Ask("frames 3").rfind("ok ", 0), 0u);
    EXPECT_EQ(other.Ask("clients"), "2");
    ASSERT_EQ(killed.Ask("hang"), "ok");
    ASSERT_EQ(killed.ReadLine(), "locked");
    killed.Kill();
    // The service lets the dead client's share go; its lock on the block goes with its connection.
    const std::string after = other.Ask("frames 45");
    ASSERT_EQ(after.rfind("ok ", 0), 0u) << after;
    EXPECT_LT(std::stoi(after.substr(3)), 5000) << "no gap as long as the call limit";
    EXPECT_EQ(other.Ask("clients"), "1");
    EXPECT_EQ(other.Ask("stop"), "ok");
    ExpectStops();
}

TEST_F(ServiceStreaming, AfterAServiceRestartTheNextCallReconnectsAndStreamingStartsAgain) {
    Child client({HX_STREAM_TEST_CLIENT});
    ASSERT_EQ(client.Ask("start"), "ok");
    ASSERT_EQ(client.Ask("frames 3").rfind("ok ", 0), 0u);
    const pid_t first = ServicePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(Sc("stop"), 0);
    ASSERT_TRUE(WaitGone(first));
    std::string said;
    ASSERT_EQ(Sc("start", &said), 0) << said << ReadEvents();
    EXPECT_EQ(client.Ask("stop").rfind("error ", 0), 0u) << "the old stream's service is gone";
    EXPECT_EQ(client.Ask("count"), "1") << "one reconnect";
    ASSERT_EQ(client.Ask("start"), "ok");
    const std::string after = client.Ask("frames 5");
    EXPECT_EQ(after.rfind("ok ", 0), 0u) << after;
    EXPECT_EQ(client.Ask("stop"), "ok");
    ExpectStops();
}

// Each stream's frames, the camera's frame numbers they spanned, rate and longest gap in a demo
// client's summary.
struct Summary {
    std::string stream;
    int frames = 0;
    unsigned first = 0, last = 0;
    double fps = 0;
    double longestGap = 0;
};

std::vector<Summary> Summaries(const std::string& report) {
    std::vector<Summary> out;
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        const size_t at = text.find("] total ");
        if (at == std::string::npos) continue;
        Summary s;
        char stream[16] = {};
        if (std::sscanf(text.c_str() + at, "] total %15s %d frames #%u..#%u", stream, &s.frames, &s.first,
                        &s.last) != 4)
            continue;
        s.stream = stream;
        const size_t fps = text.find(" fps");
        const size_t gap = text.find("longest gap ");
        if (fps == std::string::npos || gap == std::string::npos) continue;
        s.fps = std::strtod(text.c_str() + text.rfind(' ', fps - 1) + 1, nullptr);
        s.longestGap = std::strtod(text.c_str() + gap + 12, nullptr);
        out.push_back(s);
    }
    return out;
}

// The shared-memory names the processes of the service's runtime folder have recorded.
std::set<std::string> RecordedSections(const std::filesystem::path& run) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(run / "shm", error)) {
        std::istringstream lines(ReadFile(entry.path()));
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line.rfind("start ", 0) != 0) names.insert(line);
    }
    return names;
}

// An honest demo client's once-a-second lines, read as they come on a thread of their own, each
// with the time it came, so that its rate over one stretch of a run can be set against its rate over
// another of the same run.
class RateWatch {
  public:
    using Clock = std::chrono::steady_clock;
    explicit RateWatch(Child& child) : m_thread([this, &child] { Read(child); }) {}
    ~RateWatch() { Finish(); }
    // Until the client has said `n` rate lines of each of its streams (or ended).
    bool AwaitSeconds(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_ended || Fewest() >= n; });
    }
    // Waits for the client's end (its output closed); the whole report.
    std::string Finish() {
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock(m_mutex);
        return m_report;
    }
    // The mean rate of `stream` its lines said over the seconds that ended inside (from, to]; -1 for
    // none. A second that began before `from` is left out, and so is the client's first, which
    // holds its start.
    double Rate(const std::string& stream, Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        int seconds = 0;
        bool first = true;
        for (const Line& l : m_lines) {
            if (l.stream != stream) continue;
            if (std::exchange(first, false)) continue;
            if (l.at > from + std::chrono::seconds(1) && l.at <= to) {
                sum += l.fps;
                ++seconds;
            }
        }
        return seconds ? sum / seconds : -1;
    }

  private:
    struct Line {
        Clock::time_point at;
        std::string stream;
        double fps = 0;
    };
    void Read(Child& child) {
        for (std::string text = child.ReadLine(); !text.empty(); text = child.ReadLine()) {
            Line line{Clock::now(), {}, 0};
            char stream[16] = {};
            int pid = 0, frames = 0, end = 0;
            const size_t fps = text.find(" fps");
            std::lock_guard lock(m_mutex);
            m_report += text + "\n";
            if (text.find("] total ") == std::string::npos && fps != std::string::npos &&
                std::sscanf(text.c_str(), "[client %d] %15s %d frames%n", &pid, stream, &frames, &end) == 3 &&
                end > 0) {
                line.stream = stream;
                line.fps = std::strtod(text.c_str() + text.rfind(' ', fps - 1) + 1, nullptr);
                m_lines.push_back(line);
                m_cv.notify_all();
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_cv.notify_all();
    }
    int Fewest() const {
        int colour = 0, depth = 0;
        for (const Line& l : m_lines) (l.stream == "colour" ? colour : depth)++;
        return std::min(colour, depth);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Line> m_lines;  // guarded by m_mutex, and the two below
    std::string m_report;
    bool m_ended = false;
    std::thread m_thread;
};

// Two honest demo clients of the service's user streaming depth and colour, their
// rates watched: the hostile stretch starts once each has streamed 6 s (5 s of rate to judge against,
// so that a loaded machine's ups and downs average out), and ends when the test says. `seconds` is
// what they stream after those 6 s.
class HonestPair {
  public:
    using Clock = RateWatch::Clock;
    explicit HonestPair(int seconds)
        : first_(Args(seconds)), second_(Args(seconds)), start_(Clock::now()), firstRate_(first_), secondRate_(second_) {}
    bool Steady() {
        const bool steady = firstRate_.AwaitSeconds(kSteady) && secondRate_.AwaitSeconds(kSteady);
        hostile_ = Clock::now();
        return steady;
    }
    void Calm() { calm_ = Clock::now(); }
    std::vector<pid_t> Pids() { return {first_.Pid(), second_.Pid()}; }
    // Their rates during and after the hostile stretch are at least 0.9 of their own before it, in
    // the same run, and no stream of theirs had a gap of a second; their reports end well.
    void ExpectUndisturbed() {
        Child* const honest[] = {&first_, &second_};
        RateWatch* const watches[] = {&firstRate_, &secondRate_};
        for (int i = 0; i < 2; ++i) {
            const std::string report = watches[i]->Finish();
            EXPECT_EQ(honest[i]->Wait(), 0) << report;
            const Clock::time_point end = Clock::now();
            for (const char* stream : {"colour", "depth"}) {
                const double before = watches[i]->Rate(stream, start_, hostile_);
                const double during = watches[i]->Rate(stream, hostile_, calm_);
                const double after = watches[i]->Rate(stream, calm_, end);
                ASSERT_GT(before, 0) << stream << "\n" << report;
                EXPECT_GE(during, 0.9 * before) << stream << "\n" << report;
                EXPECT_GE(after, 0.9 * before) << stream << "\n" << report;
            }
            const std::vector<Summary> summaries = Summaries(report);
            ASSERT_EQ(summaries.size(), 2u) << report;
            for (const Summary& s : summaries) EXPECT_LT(s.longestGap, 1000.0) << s.stream << "\n" << report;
            EXPECT_EQ(report.find("service message"), std::string::npos) << report;
        }
    }

  private:
    static std::vector<std::string> Args(int seconds) {
        return {HX_STREAM_CLIENT, "--duration", std::to_string(seconds + kSteady)};
    }
    static constexpr int kSteady = 6;
    Child first_, second_;
    const Clock::time_point start_;
    Clock::time_point hostile_{}, calm_{};
    RateWatch firstRate_, secondRate_;  // after the children: they go first
};

// Two honest demo clients stream depth and colour while a third client tries every request that
// the arbitration rules refuse or that changes nothing of theirs, locks every buffer on three
// connections, and is stopped and killed while it holds blocks locked: the honest ones keep, during
// and after, the rate they had before it came, and the run leaves nothing behind but the
// service-control state and the COM servers' folder.
TEST_F(ServiceStreaming, AHostileClientCostsTheHonestOnesNothing) {
    HonestPair honest(26);
    ASSERT_TRUE(honest.Steady());
    std::set<std::string> sections = RecordedSections(sandbox_->dir() / "run");
    EXPECT_FALSE(sections.empty());
    {
        Child hostile({HX_HOSTILE_CLIENT});
        const std::string refused = "fffffffd fffffffd fffffffd fffffffd fffffffd fffffffd fffffffd fffffffd "
                                    "valid 0 0 0 0 0 0 0 0";
        EXPECT_EQ(hostile.Ask("unoffered"), refused);
        EXPECT_EQ(hostile.Ask("detach"), "00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                                         "00000000 00000000 00000000 00000000");
        // An honest client's id names a client of the hostile process's own, which changes nothing of
        // the honest one's.
        for (pid_t pid : honest.Pids()) {
            const std::string id = std::to_string(pid);
            EXPECT_EQ(hostile.Ask("id " + id), "00000000") << "an honest client's id";
            EXPECT_EQ(hostile.Ask("power " + id), "00000000") << "an honest client's id";
        }
        EXPECT_EQ(hostile.Ask("merged"), "ffffff35");
        EXPECT_EQ(hostile.Ask("hog"), "00000000");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // It holds its bound of blocks locked and its streams get no frame beyond it (so no lock of it
        // fails), also once it locks on two more connections of its own: they add nothing to its share.
        int failedBefore = 0;
        for (const char* more : {"", "hog-more 2"}) {
            if (*more) {
                EXPECT_EQ(hostile.Ask(more), "00000000 00000000");
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            const std::string locks = hostile.Ask("locks");
            int locked = 0, failed = 0;
            ASSERT_EQ(std::sscanf(locks.c_str(), "%d %d", &locked, &failed), 2) << locks;
            EXPECT_EQ(locked, 4) << more << ": " << locks;
            EXPECT_EQ(failed, failedBefore) << more << ": " << locks;
            failedBefore = failed;
        }
        ::kill(hostile.Pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::kill(hostile.Pid(), SIGCONT);
        hostile.Kill();
    }
    honest.Calm();
    honest.ExpectUndisturbed();
    sections.merge(RecordedSections(sandbox_->dir() / "run"));
    const pid_t service = ServicePid();
    ExpectStops();
    // "STOPPED" is said before the process has let go of everything: the run ends when it is gone.
    ASSERT_TRUE(WaitGone(service));
    // Only the service-control state, the COM servers' folder and the detached programs' logs stay;
    // every section has gone.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_->dir() / "run", error)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "services" || name == "com" || name == "shm" || name == "log") << name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_->dir() / "run" / "shm", error))
        ADD_FAILURE() << "left: " << entry.path().filename() << "\n" << ReadFile(entry.path());
    for (const std::string& name : sections) EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name)) << name;
}

// The names of a process's threads, counted, for a failure's message.
std::string ThreadNames(pid_t pid) {
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = ReadFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        ++names[name];
    }
    std::string text;
    for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + "; ";
    return text;
}

// A number of a process's status file ("Threads:", "VmRSS:" in KiB); -1 without it.
long StatusValue(pid_t pid, const std::string& key) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

long ThreadsOf(pid_t pid) { return StatusValue(pid, "Threads:"); }

// One client process's many slow streams hold only its own share of blocks, and its many fast ones
// stop at its stream bound: the honest clients keep their rate, and the service's threads come back
// once the process has gone, while the honest clients stream on.
TEST_F(ServiceStreaming, AClientProcessTakesOnlyItsOwnShareOfBlocksAndStreams) {
    // The honest clients outlast the hostile steps and the wait for the service's threads.
    HonestPair honest(36);
    ASSERT_TRUE(honest.Steady());
    const pid_t service = ServicePid();
    const int threadsBefore = ThreadsOf(service);
    ASSERT_GT(threadsBefore, 0);
    {
        // Sixteen streams whose callbacks take 4 s each (under the call limit), started apart so
        // that each would hold blocks of its own.
        Child slow({HX_HOSTILE_CLIENT});
        std::string started;
        for (int i = 0; i < 16; ++i) started += (i ? " " : "") + std::string("00000000");
        EXPECT_EQ(slow.Ask("slow 16 4000"), started);
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    {
        // Streams past the bound are refused with the quota status.
        Child fast({HX_HOSTILE_CLIENT});
        EXPECT_EQ(fast.Ask("fast 40"), "16 80070718");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    honest.Calm();
    // The hostile processes have gone: their streams' workers ended with them, and the transport's
    // workers that served their calls end once idle for 10 s, though the honest clients' calls go on.
    int threadsAfter = ThreadsOf(service);
    for (int i = 0; i < 150 && threadsAfter > threadsBefore + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threadsAfter = ThreadsOf(service);
    }
    EXPECT_LE(threadsAfter, threadsBefore + 2) << "before: " << threadsBefore << "; " << ThreadNames(service);
    honest.ExpectUndisturbed();
    ExpectStops();
}

// The service's memory comes back within 16 MiB of `before` (KiB) within ten seconds. The sanitizers'
// allocators keep freed memory on purpose, so there only the wait is made.
void ExpectMemoryBack(pid_t service, long before, const std::string& note) {
    long after = StatusValue(service, "VmRSS:");
    for (int i = 0; i < 100 && after > before + 16 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = StatusValue(service, "VmRSS:");
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after, before + 16 * 1024) << before << " KiB before; " << note;
#else
    (void)note;
#endif
}

// Two honest demo clients stream while a hostile client takes device objects past its bound, adds
// device-list listeners that take 4.5 s past the bound of its connection, and opens streaming-status
// subscriptions whose callbacks never return: the honest clients keep the rate they had before it
// started (the same clients, the same run), with no gap, and hear nothing; the hostile client's
// connection is cut off once its callbacks pass the call limit, and the service's memory comes back.
TEST_F(ServiceStreaming, AHostileClientsObjectsListenersAndStuckCallbacksCostTheHonestOnesNothing) {
    // The honest clients outlast the hostile steps: 20,000 round trips take half a minute on a
    // loaded machine.
    HonestPair honest(60);
    ASSERT_TRUE(honest.Steady());
    const pid_t service = ServicePid();
    const long memoryBefore = StatusValue(service, "VmRSS:");
    ASSERT_GT(memoryBefore, 0);
    {
        Child hostile({HX_HOSTILE_CLIENT});
        const std::string objects = hostile.Ask("objects 20000");
        EXPECT_EQ(objects.substr(objects.find(' ') + 1), "800706bb") << objects;
        EXPECT_EQ(hostile.Ask("listeners 20"), "16 4");
        EXPECT_EQ(hostile.Ask("status-hang 300"), "ok");
        std::this_thread::sleep_for(std::chrono::seconds(7));  // past the call limit: cut off
        hostile.Kill();
    }
    honest.Calm();
    honest.ExpectUndisturbed();
    // What the hostile client took went with it.
    ExpectMemoryBack(service, memoryBefore, "");
    ExpectStops();
}

// Two honest demo clients stream while a peer of its own writes 300,000 calls to the service's
// socket as fast as it takes them and never reads an answer: the service stops reading that
// connection once the answers it owes pile up, the honest clients keep the rate they had before it
// came, and once it has closed, the service's memory is back where it was.
TEST_F(ServiceStreaming, CallsWhoseAnswersNobodyReadsCostTheHonestClientsNothing) {
    HonestPair honest(26);
    ASSERT_TRUE(honest.Steady());
    const pid_t service = ServicePid();
    const long memoryBefore = StatusValue(service, "VmRSS:");
    ASSERT_GT(memoryBefore, 0);
    constexpr size_t kCalls = 300000;
    const std::vector<char> bytes = rawpeer::PipelinedQueries(kCalls, IID_IUnknown);
    const std::string socket =
        (sandbox_->dir() / "run" / "com" / (platform::guidToString(CLSID_Zt3dCameraM710) + ".sock")).string();
    HRESULT refused = S_OK;
    const int fd = rawpeer::Greet(socket, CLSID_Zt3dCameraM710, &refused);
    ASSERT_GE(fd, 0) << socket << ": 0x" << std::hex << refused;
    size_t sent = 0;
    rawpeer::WriteUnread(fd, bytes, &sent, std::chrono::seconds(2));
    EXPECT_LT(sent, bytes.size()) << "the service read every call";
    const long memoryHeld = StatusValue(service, "VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::close(fd);
    honest.Calm();
    honest.ExpectUndisturbed();
    ExpectMemoryBack(service, memoryBefore, std::to_string(memoryHeld) + " KiB while it held the connection");
    ExpectStops();
}

// Two honest demo clients stream depth and colour; a third sets every property at and past the
// range the service reports, NaN and +-inf included, many times over. What lies outside a range is
// refused as a value; the honest clients keep, during and after, the rate they had before it came
// (each against its own), without a gap or a message; the left/right exposure and gain read and
// take their default while depth streams, also after the sweep.
TEST_F(ServiceStreaming, PropertiesAtAndPastTheirRangesCostTheHonestClientsNothing) {
    // The sweep takes about 12 s of calls (the camera's refusals among them): the honest clients
    // outlast it by many seconds.
    HonestPair honest(40);
    ASSERT_TRUE(honest.Steady());
    {
        Child hostile({HX_HOSTILE_CLIENT});
        // Nothing past a range is taken; the left/right exposure and gain answer while depth streams,
        // before the sweep and after it.
        const std::string lr = "lr 00000000 00000000 00000000 00000000 00000000 00000000";
        EXPECT_EQ(hostile.Ask("properties 1"), "0 " + lr + " " + lr);
        // A write that ended the capture would show in the seconds after it.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        hostile.Kill();
    }
    honest.Calm();
    honest.ExpectUndisturbed();
    ExpectStops();
}

// A client of one stream counts only its own, though the frame groups it is handed carry the
// other client's stream too.
TEST_F(ServiceStreaming, AClientOfOneStreamCountsOnlyItsOwn) {
    // The modes a two-stream client takes by default: one set the camera streams at once.
    Child colour({HX_STREAM_CLIENT, "--streams", "colour", "--profile", "colour=640x480@30", "--duration", "2"});
    Child depth({HX_STREAM_CLIENT, "--streams", "depth", "--profile", "depth=320x240@30", "--duration", "2"});
    for (auto [client, stream] : {std::pair{&colour, "colour"}, std::pair{&depth, "depth"}}) {
        std::string report, line;
        while (!(line = client->ReadLine()).empty()) report += line + "\n";
        EXPECT_EQ(client->Wait(), 0) << report;
        const std::string other = std::string(stream) == "colour" ? "depth" : "colour";
        EXPECT_NE(report.find("] total " + std::string(stream)), std::string::npos) << report;
        EXPECT_EQ(report.find("] total " + other), std::string::npos) << report;
        EXPECT_EQ(report.find("] " + other + " "), std::string::npos) << report;
    }
    ExpectStops();
}

// A start right after a kill -9 of a streaming service, before the dead process has let go of
// everything: the dead run's record is stale at once, and the start brings the service up again.
TEST_F(ServiceStreaming, AStartRightAfterAKillFindsTheDeadRunsRecordStale) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Child client({HX_STREAM_CLIENT, "--duration", "30"});
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.ReadLine().empty());
        const pid_t dead = ServicePid();
        ASSERT_GT(dead, 0);
        ASSERT_EQ(::kill(dead, SIGKILL), 0);
        std::string said;
        EXPECT_EQ(Sc("start", &said), 0) << said;
        EXPECT_TRUE(WaitGone(dead));
        EXPECT_NE(ServicePid(), dead);
        client.Kill();
    }
    ExpectStops();
}

// ---- The service group -------------------------------------------------------------------------
// The service started with HX_SERVICE_GROUP, a demo client run as another user in that group
// streams depth and colour through the section descriptors the service hands out; the service
// killed with -9 leaves its pools, and its next start removes them. The user and the group are made
// for the test and removed after it, which needs root.

// The named sections a process lists in the runtime folder.
std::vector<std::string> ListedSections(const fs::path& runtime, pid_t pid) {
    std::vector<std::string> names;
    std::ifstream list(runtime / "shm" / std::to_string(pid));
    std::string line;
    while (std::getline(list, line))
        if (line.rfind("/hx.", 0) == 0) names.push_back(line);
    return names;
}

bool InDevShm(const std::string& name) { return fs::exists("/dev/shm" + name); }

// A registry where no service was installed: the demo client names the registry it read.
TEST(DemoClient, WithoutARegisteredServiceNamesTheRegistryItRead) {
    ServiceSandbox sandbox("client_service_unregistered_XXXXXX");
    ASSERT_TRUE(sandbox.ok());
    std::string said;
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", HX_STREAM_CLIENT, "--duration", "1"}, &said),
              1);
    EXPECT_NE(said.find("Class not registered"), std::string::npos) << said;
    EXPECT_NE(said.find("no camera service is registered in the registry it read, " +
                        (sandbox.dir() / "registry").string() + ";"),
              std::string::npos)
        << said;
}

class ServiceGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            std::printf("skipped: making a user and a group for the test needs root\n");
            std::fflush(stdout);
            std::_Exit(77);
        }
        const std::string tag = std::to_string(::getpid());
        group_ = "hxg" + tag;
        user_ = "hxu" + tag;
        if (RunProgram({"/usr/sbin/groupadd", group_}) != 0) {
            group_.clear();
            std::printf("skipped: groupadd cannot make a group here\n");
            std::fflush(stdout);
            std::_Exit(77);
        }
        ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-N", "-g", group_, "-s", "/usr/sbin/nologin", user_}), 0);
        made_user_ = true;
        const passwd* pw = ::getpwnam(user_.c_str());
        const struct group* gr = ::getgrnam(group_.c_str());
        ASSERT_TRUE(pw && gr);
        uid_ = pw->pw_uid;
        gid_ = gr->gr_gid;

        sandbox_.emplace("service_group_test_XXXXXX");
        ASSERT_TRUE(sandbox_->ok());
        // The other user passes through the sandbox; the service makes the runtime folder itself,
        // 0750 for the group.
        fs::permissions(sandbox_->dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        fs::remove_all(Runtime());
        ::setenv("HX_SERVICE_GROUP", group_.c_str(), 1);
        const fs::path own = sandbox_->dir() / "client";
        fs::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), uid_, gid_), 0);
        clientRegistry_ = (own / "registry").string();
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        std::string said;
        ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    }
    void TearDown() override {
        if (sandbox_) {
            ServiceSandbox::Stop();
            sandbox_.reset();
        }
        ::unsetenv("HX_SERVICE_GROUP");
        // Gone even when the test failed.
        if (made_user_) RunProgram({"/usr/sbin/userdel", user_});
        if (!group_.empty()) RunProgram({"/usr/sbin/groupdel", group_});
    }
    fs::path Runtime() const { return sandbox_->dir() / "run"; }
    std::vector<std::string> Client(int seconds) const {
        return {HX_STREAM_CLIENT, "--streams", "depth,colour", "--duration", std::to_string(seconds)};
    }
    // In the child: the other user, with a registry of its own; the service's event log is not its
    // to write.
    std::function<bool()> AsOtherUser() const {
        return [uid = uid_, gid = gid_, registry = clientRegistry_] {
            ::setenv("HX_REGISTRY_PATH", registry.c_str(), 1);
            ::unsetenv("HX_EVENTLOG_FILE");
            return ::setgroups(1, &gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        };
    }

    std::string group_, user_, clientRegistry_;
    bool made_user_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<ServiceSandbox> sandbox_;
};

TEST_F(ServiceGroup, AnotherUsersClientStreamsAndAKilledServicesSectionsAreRemovedAtItsNextStart) {
    struct stat st {};
    ASSERT_EQ(::stat(Runtime().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(st.st_gid, gid_);

    {
        Child client(Client(2), -1, AsOtherUser());
        std::string report, line;
        while (!(line = client.ReadLine()).empty()) report += line + "\n";
        EXPECT_EQ(client.Wait(), 0) << report;
        const auto totals = Totals(report);
        ASSERT_EQ(totals.size(), 2u) << report;
        for (const auto& [stream, frames] : totals) EXPECT_GT(frames, 5) << stream << "\n" << report;
    }

    // Killed while the other user's client streams: its pools stay behind it.
    Child streaming(Client(30), -1, AsOtherUser());
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    std::vector<std::string> sections;
    for (int i = 0; i < 1000 && sections.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sections = ListedSections(Runtime(), service);
    }
    ASSERT_FALSE(sections.empty()) << "the streaming service lists its pools";
    KillAndWait(service);
    for (const std::string& name : sections) EXPECT_TRUE(InDevShm(name)) << name << " outlives a killed service";
    std::string said;
    ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    for (const std::string& name : sections) EXPECT_FALSE(InDevShm(name)) << name;
}

// Sixteen processes of another user, started 0.2 s apart, each locking every block it is handed:
// together they hold no more than their user's share, so the honest clients of the service's user
// keep their rate.
TEST_F(ServiceGroup, TheProcessesOfOneUserTakeOnlyThatUsersShareOfBlocks) {
    HonestPair honest(24);
    ASSERT_TRUE(honest.Steady());
    {
        std::vector<std::unique_ptr<Child>> hogs;
        for (int i = 0; i < 16; ++i) {
            hogs.push_back(std::make_unique<Child>(std::vector<std::string>{HX_HOSTILE_CLIENT}, -1, AsOtherUser()));
            EXPECT_EQ(hogs.back()->Ask("hog-at0"), "00000000") << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        int locked = 0;
        for (auto& hog : hogs) {
            const std::string locks = hog->Ask("locks");
            int own = 0, failed = 0;
            ASSERT_EQ(std::sscanf(locks.c_str(), "%d %d", &own, &failed), 2) << locks;
            EXPECT_GE(own, 1) << "a process that holds no block always gets one";
            EXPECT_LE(own, 4) << locks;
            locked += own;
        }
        // The user's share (16 by default), and one block for each process that found it taken.
        EXPECT_LE(locked, 16 + 15);
    }
    honest.Calm();
    honest.ExpectUndisturbed();
}

}  // namespace
