// COM calls between two processes beside a raw Unix-socket ping-pong of the same bytes, in the same
// run: the null-call round trip (target: at most 3x the raw one) and the CPU of 1,000 callbacks a
// second from a server to its client, both processes counted (target: at most 4x the raw
// ping-pong's CPU per round trip at the same pace).
//
// And a frame of the service contract: `OnBufferAvailable` with a buffer and realistic metadata (two
// planes, three-level frame properties) beside a null call to the same peer (target: the metadata
// adds at most 50%).
//
// The far sides are the remote tests' and the contract tests' peer programs, found beside this one.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxystub_objects.h"
#include "remote_interfaces.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// About the size of a null call's request on the wire.
constexpr size_t kMessageBytes = 160;

std::string PeerPath(const char* name = "platform_com_remote_peer") {
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// CPU seconds another process has used, all its threads (the scheduler's nanosecond account; the
// tick counts of /proc/<pid>/stat are too coarse for a second of light work).
double CpuOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) seconds += ns / 1e9;
    }
    ::closedir(dir);
    return seconds;
}

double SelfCpu() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec +
           use.ru_stime.tv_usec / 1e6;
}

// A child that echoes every message of kMessageBytes back.
struct RawEcho {
    int fd = -1;
    pid_t pid = -1;
    RawEcho() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            char buffer[kMessageBytes];
            for (;;) {
                size_t got = 0;
                while (got < kMessageBytes) {
                    ssize_t n = ::read(fds[1], buffer + got, kMessageBytes - got);
                    if (n <= 0) ::_exit(0);
                    got += static_cast<size_t>(n);
                }
                if (::write(fds[1], buffer, kMessageBytes) != static_cast<ssize_t>(kMessageBytes)) ::_exit(1);
            }
        }
        ::close(fds[1]);
        fd = fds[0];
    }
    ~RawEcho() {
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    void RoundTrip() {
        char buffer[kMessageBytes] = {1};
        if (::write(fd, buffer, kMessageBytes) != static_cast<ssize_t>(kMessageBytes)) return;
        size_t got = 0;
        while (got < kMessageBytes) {
            ssize_t n = ::read(fd, buffer + got, kMessageBytes - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
    }
};

// The peer program on one end of a connection, with a proxy of its root.
struct Peer {
    pid_t pid = -1;
    remote::Runtime runtime;
    std::shared_ptr<remote::Connection> conn;
    ITestNode* node = nullptr;

    explicit Peer(const char* peerRole) {
        RegisterTestInterfaces();
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::string path = PeerPath();
        char* argv[] = {path.data(), const_cast<char*>("3"), const_cast<char*>(peerRole),
                        const_cast<char*>("2"), nullptr};
        posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        const bool peerServes = std::strcmp(peerRole, "server") == 0;
        runtime.Attach(fds[0], peerServes ? remote::Role::Client : remote::Role::Server, nullptr, &conn);
        if (conn) conn->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&node));
    }
    ~Peer() {
        if (node) node->Release();
        if (conn) {
            conn->Close();
            conn->WaitClosed(10000);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
};

void BM_RawPingPong(benchmark::State& state) {
    RawEcho echo;
    for (auto _ : state) echo.RoundTrip();
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// Context switches of every thread of a process so far, voluntary or not: each hand-over to a
// sleeping thread costs one.
long SwitchesOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long switches = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    ::closedir(dir);
    return switches;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / v.size();
}

// Each iteration times one null call and one raw round trip, alternately: a change of load on the
// machine touches both alike. `ratio` compares the medians (a call stalled by a busy machine does
// not count), `mean_ratio` the means.
void BM_NullCall(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Peer peer("server");
        if (!peer.node) {
            state.SkipWithError("the peer program did not answer");
            return;
        }
        RawEcho echo;
        for (int i = 0; i < 100; ++i) {
            peer.node->Unblock();
            echo.RoundTrip();
        }
        std::vector<double> calls, raws;
        calls.reserve(state.max_iterations);
        raws.reserve(state.max_iterations);
        const long before = SwitchesOf(::getpid()) + SwitchesOf(peer.pid);
        for (auto _ : state) {
            const auto a = Clock::now();
            peer.node->Unblock();
            const auto b = Clock::now();
            echo.RoundTrip();
            const auto c = Clock::now();
            calls.push_back(std::chrono::duration<double>(b - a).count());
            raws.push_back(std::chrono::duration<double>(c - b).count());
        }
        const long switches = SwitchesOf(::getpid()) + SwitchesOf(peer.pid) - before;
        const double call = Median(calls), raw = Median(raws);
        state.counters["raw_us"] = raw * 1e6;
        state.counters["call_us"] = call * 1e6;
        state.counters["ratio"] = raw > 0 ? call / raw : 0;  // target: at most 3
        state.counters["mean_ratio"] = Mean(raws) > 0 ? Mean(calls) / Mean(raws) : 0;
        // Context switches of a call in both processes: those counted, less the one of this thread
        // waiting for each raw echo.
        state.counters["call_switches"] = calls.empty() ? 0 : double(switches) / calls.size() - 1;
    }
    CoUninitialize();
}
BENCHMARK(BM_NullCall)->UseRealTime()->Iterations(20000);

// Runs `once` 100 times in a tenth of a second, paced, and adds the CPU seconds and the context
// switches it cost this process and `other` together to `cpu` and `switches`.
template <class F>
void PacedCpu(pid_t other, double* cpu, long* switches, F&& once) {
    const double cpuSelf = SelfCpu();
    const double cpuOther = CpuOf(other);
    const long switchesBefore = SwitchesOf(::getpid()) + SwitchesOf(other);
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
        once();
    }
    *cpu += (SelfCpu() - cpuSelf) + (CpuOf(other) - cpuOther);
    *switches += SwitchesOf(::getpid()) + SwitchesOf(other) - switchesBefore;
}

// 1,000 callbacks a second against the raw ping-pong at the same pace, in alternating tenths of a
// second (two seconds of each), so that both see the same load.
void BM_Callbacks1000PerSecond(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Peer peer("client");  // this process serves; its calls to the peer are callbacks
        if (!peer.node) {
            state.SkipWithError("the peer program did not answer");
            return;
        }
        RawEcho echo;
        double callCpu = 0, rawCpu = 0;
        long callSwitches = 0, rawSwitches = 0;
        LONG tag = 0;
        for (auto _ : state) {
            for (int round = 0; round < 20; ++round) {
                PacedCpu(peer.pid, &callCpu, &callSwitches, [&] { peer.node->Tag(&tag); });
                PacedCpu(echo.pid, &rawCpu, &rawSwitches, [&] { echo.RoundTrip(); });
            }
        }
        callCpu /= 2000;
        rawCpu /= 2000;
        state.counters["raw_cpu_us"] = rawCpu * 1e6;
        state.counters["callback_cpu_us"] = callCpu * 1e6;
        state.counters["ratio"] = rawCpu > 0 ? callCpu / rawCpu : 0;  // target: at most 4
        state.counters["callback_switches"] = callSwitches / 2000.0;
        state.counters["raw_switches"] = rawSwitches / 2000.0;
    }
    CoUninitialize();
}
BENCHMARK(BM_Callbacks1000PerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FrameCallbackBesideNullCall(benchmark::State& state) {
    RegisterProxyStubTestInterfaces();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        const std::string path = PeerPath("service_proxystub_peer");
        const pid_t pid = SpawnPeer(path.c_str(), fds[1]);
        ::close(fds[1]);
        remote::Runtime runtime;
        std::shared_ptr<remote::Connection> conn;
        runtime.Attach(fds[0], remote::Role::Client, nullptr, &conn);
        IZtTestControl* control = nullptr;
        IZt3dDevice* device = nullptr;
        IZt3dBufferCb* callback = nullptr;
        if (conn) {
            conn->GetPeerObject(IID_IZtTestControl, reinterpret_cast<void**>(&control));
            conn->GetPeerObject(IID_IZt3dDevice, reinterpret_cast<void**>(&device));
            conn->GetPeerObject(IID_IZt3dBufferCb, reinterpret_cast<void**>(&callback));
        }
        if (!control || !device || !callback || control->SetLogging(0) != S_OK) {
            state.SkipWithError("the contract's peer program did not answer");
        } else {
            // A pool of four frame buffers, as a stream pin hands them out in turn.
            std::vector<RecordingObject*> buffers;
            for (int i = 0; i < 4; ++i) buffers.push_back(new RecordingObject(i));
            _ZtSampleMetaData meta;
            MakeMetaData(&meta, 0, 2, {3, 2});
            for (int i = 0; i < 100; ++i) {
                device->AttachClient();
                callback->OnBufferAvailable(buffers[i % 4], &meta);
            }
            // Alternating calls, each timed alone, compared by their medians: a change of load on
            // the machine touches both alike and a stall of one call does not count.
            std::vector<double> nulls, frames;
            for (auto _ : state) {
                for (int i = 0; i < 100; ++i) {
                    const auto a = Clock::now();
                    device->AttachClient();
                    const auto b = Clock::now();
                    callback->OnBufferAvailable(buffers[i % 4], &meta);
                    const auto c = Clock::now();
                    nulls.push_back(std::chrono::duration<double>(b - a).count());
                    frames.push_back(std::chrono::duration<double>(c - b).count());
                }
            }
            const double nullCall = Median(nulls), frameCall = Median(frames);
            state.counters["null_us"] = nullCall * 1e6;
            state.counters["frame_us"] = frameCall * 1e6;
            state.counters["ratio"] = nullCall > 0 ? frameCall / nullCall : 0;  // target: at most 1.5
            VariantClear(&meta.planes);
            VariantClear(&meta.frameProperties);
            for (RecordingObject* b : buffers) b->Release();
        }
        if (callback) callback->Release();
        if (device) device->Release();
        if (control) control->Release();
        if (conn) {
            conn->Close();
            conn->WaitClosed(10000);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    CoUninitialize();
}
BENCHMARK(BM_FrameCallbackBesideNullCall)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
