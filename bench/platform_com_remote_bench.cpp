// COM calls between two processes beside the minimal call (bench_support: a null Cap'n Proto call
// with the same thread hand-offs as the transport's rules), in the same run: the null-call round
// trip, in alternating batches, the ratio being the median of the per-batch ratios (target: at
// most 1.3); and the CPU of 1,000 callbacks a second from a server to its client against the
// minimal call at the same pace, in alternating tenths of a second, both processes counted
// (target: at most 1.3 per round trip). The raw Unix-socket ping-pong of the same bytes is
// printed as a row of its own.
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

#include "bench_support.h"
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

// Null calls in alternating batches with the minimal call: a change of load on the machine touches
// both alike, and a batch stalled by a busy machine moves one ratio, not the median.
void BM_NullCall(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Peer peer("server");
        bench::MinimalCall minimal;
        if (!peer.node || !minimal.ok()) {
            state.SkipWithError("a peer program did not answer");
            return;
        }
        for (int i = 0; i < 100; ++i) {
            peer.node->Unblock();
            minimal.Call();
        }
        constexpr int kBatch = 50;
        std::vector<double> calls, minimals, ratios;
        long switches = 0;
        for (auto _ : state) {
            const long before = SwitchesOf(::getpid()) + SwitchesOf(peer.pid);
            const auto a = Clock::now();
            for (int i = 0; i < kBatch; ++i) peer.node->Unblock();
            const auto b = Clock::now();
            switches += SwitchesOf(::getpid()) + SwitchesOf(peer.pid) - before;
            const auto c = Clock::now();
            for (int i = 0; i < kBatch; ++i) minimal.Call();
            const auto d = Clock::now();
            const double call = std::chrono::duration<double, std::micro>(b - a).count() / kBatch;
            const double least = std::chrono::duration<double, std::micro>(d - c).count() / kBatch;
            calls.push_back(call);
            minimals.push_back(least);
            if (least > 0) ratios.push_back(call / least);
        }
        state.counters["call_us"] = bench::Median(calls);
        state.counters["minimal_us"] = bench::Median(minimals);
        state.counters["ratio"] = bench::Median(ratios);  // target: at most 1.3
        // Context switches of a call in both processes.
        state.counters["call_switches"] = calls.empty() ? 0 : double(switches) / double(calls.size() * kBatch);
    }
    CoUninitialize();
}
BENCHMARK(BM_NullCall)->UseRealTime()->Iterations(bench::Scaled(400, 40));

// 1,000 callbacks a second against the minimal call at the same pace, in alternating tenths of a
// second, so that both see the same load; CPU of both processes per round trip.
void BM_Callbacks1000PerSecond(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Peer peer("client");  // this process serves; its calls to the peer are callbacks
        bench::MinimalCall minimal;
        if (!peer.node || !minimal.ok()) {
            state.SkipWithError("a peer program did not answer");
            return;
        }
        const int rounds = bench::Scaled(20, 5);
        double callCpu = 0, minimalCpu = 0;
        long callSwitches = 0, minimalSwitches = 0;
        LONG tag = 0;
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                long before = SwitchesOf(::getpid()) + SwitchesOf(peer.pid);
                callCpu += bench::PacedCalls(peer.pid, 100, 1000, [&] { peer.node->Tag(&tag); }).total();
                callSwitches += SwitchesOf(::getpid()) + SwitchesOf(peer.pid) - before;
                before = SwitchesOf(::getpid()) + SwitchesOf(minimal.peer());
                minimalCpu += bench::PacedCalls(minimal.peer(), 100, 1000, [&] { minimal.Call(); }).total();
                minimalSwitches += SwitchesOf(::getpid()) + SwitchesOf(minimal.peer()) - before;
            }
        }
        const double n = double(rounds) * double(state.iterations());
        state.counters["callback_cpu_us"] = callCpu / n;
        state.counters["minimal_cpu_us"] = minimalCpu / n;
        state.counters["ratio"] = minimalCpu > 0 ? callCpu / minimalCpu : 0;  // target: at most 1.3
        state.counters["callback_switches"] = double(callSwitches) / (n * 100);
        state.counters["minimal_switches"] = double(minimalSwitches) / (n * 100);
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
            const double nullCall = bench::Median(nulls), frameCall = bench::Median(frames);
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
