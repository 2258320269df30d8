// Frames from the real service program to 1, 2 and 5 real client processes at 1920x1080, 4 bytes a
// pixel, each client reading every byte in place; beside memcpy of one such frame in the same run.
// Counters (CPU microseconds per frame, and ratios to the copy measured in this run):
//   client_us, client_vs_memcpy    a client's delivery and read of one frame; target at most 2
//   read_us, client_faults         of that, the read alone, and the page faults per frame
//   service_us, service_vs_memcpy  the service's CPU that each client beyond the first adds per
//                                  frame (the first brings the camera's own work); target below 0.25
//   memcpy_cold_us, *_vs_cold      the copy from a source flushed out of the caches, as a frame
//                                  another process has just written is read, and the ratios to it
//   memcpy_paced_us, client_vs_paced  the copy once a frame interval after a sleep (this thread's
//                                  CPU time), as a client meets each frame, and the ratio to it
// The map_per_frame rows map and unmap the pool for every frame, against the kept mapping.
// Each row streams for a few seconds of wall time at the camera's 30 frames a second.

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hxtest/ServiceSandbox.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFrameBytes = 1920 * 1080 * 4;
constexpr double kWindowSeconds = 4;

// A program with pipes on its standard input and output; killed when the holder goes.
class Process {
  public:
    explicit Process(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);  // the transport's notes
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Process() {
        if (pid_ > 0) {
            ::close(in_);
            Wait();
        }
        ::close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) std::perror("write");
    }
    std::string ReadLine() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine();
    }
    int Wait() {
        int status = 0;
        if (pid_ > 0) {
            // A client left waiting for input ends at the closed pipe; give it a while, then kill.
            for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // To the end of its output.
    int Finish() {
        while (!ReadLine().empty()) {
        }
        return Wait();
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

int RunProgram(const std::vector<std::string>& args) { return Process(args).Finish(); }

// The service program under service control, in folders of this run, for the whole process.
class Service {
  public:
    Service() : sandbox_("service_frames_bench_" + std::to_string(::getpid())) {
        // Through this file's runner: the programs' notes on standard error stay out of the report.
        ok_ = sandbox_.ok() && RunProgram({HX_SERVICE_PROGRAM, "-Service"}) == 0 &&
              RunProgram({HX_SC, "start", "TavrixKIVM710"}) == 0;
    }
    ~Service() { RunProgram({HX_SC, "stop", "TavrixKIVM710"}); }
    bool ok() const { return ok_; }
    // The service process's CPU time in microseconds: its live threads' run time, in nanoseconds
    // (the process's clock ticks are too coarse for a few seconds at 30 frames).
    int64_t CpuMicroseconds() const {
        const pid_t pid = hxtest::ServicePid();
        if (pid <= 0) return -1;
        const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        int64_t nanoseconds = 0;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            int64_t ran = 0;
            if (std::ifstream(task.path() / "schedstat") >> ran) nanoseconds += ran;
        }
        return error ? -1 : nanoseconds / 1000;
    }

  private:
    hxtest::ServiceSandbox sandbox_;
    bool ok_ = false;
};

Service& TheService() {
    static Service service;
    return service;
}

double MemcpyMicroseconds() {
    static const double measured = [] {
        std::vector<unsigned char> from(kFrameBytes, 1), to(kFrameBytes);
        std::memcpy(to.data(), from.data(), kFrameBytes);
        constexpr int kRounds = 100;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            from[size_t(i)] = static_cast<unsigned char>(i);
            std::memcpy(to.data(), from.data(), kFrameBytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
               kRounds;
    }();
    return measured;
}

// The same copy from a source flushed out of the caches first, as a frame another process has just
// written arrives: for comparison with the in-place read only.
double ColdMemcpyMicroseconds() {
    static const double measured = [] {
        std::vector<unsigned char> from(kFrameBytes, 1), to(kFrameBytes);
        constexpr int kRounds = 20;
        double total = 0;
        for (int i = 0; i < kRounds; ++i) {
            for (size_t at = 0; at < kFrameBytes; at += 64) _mm_clflush(from.data() + at);
            _mm_mfence();
            const auto start = std::chrono::steady_clock::now();
            std::memcpy(to.data(), from.data(), kFrameBytes);
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
            total +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        return total / kRounds;
    }();
    return measured;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<unsigned char> from(kFrameBytes, 1), to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

// The service's CPU per frame with one client, set by the first row.
double g_serviceWithOne = -1;

void Stream(benchmark::State& state, bool mapPerFrame) {
    Service& service = TheService();
    if (!service.ok()) {
        state.SkipWithError("the service did not start");
        return;
    }
    const int clients = int(state.range(0));
    std::vector<std::unique_ptr<Process>> running;
    for (int i = 0; i < clients; ++i) {
        std::vector<std::string> args{HX_STREAM_TEST_CLIENT};
        if (mapPerFrame) args.push_back("--map-per-frame");
        running.push_back(std::make_unique<Process>(args));
        const std::string started = running.back()->Ask("start 1920 1080 30 10002");
        if (started != "ok") {
            state.SkipWithError(("a client could not start: " + started).c_str());
            return;
        }
    }
    for (auto& c : running) c->Ask("frames 10");  // past the stream's start
    double clientCpu = 0, clientFrames = 0, clientFaults = 0, clientRead = 0, serviceCpu = 0, frames = 0;
    for (auto _ : state) {
        const int64_t before = service.CpuMicroseconds();
        for (auto& c : running) c->Send("window " + std::to_string(kWindowSeconds));
        for (auto& c : running) {
            double n = 0, cpu = 0, faults = 0, read = 0;
            std::istringstream(c->ReadLine()) >> n >> cpu >> faults >> read;
            clientRead += read;
            clientFrames += n;
            clientCpu += cpu;
            clientFaults += faults;
        }
        serviceCpu += double(service.CpuMicroseconds() - before);
        frames += clientFrames / clients;
    }
    for (auto& c : running) c->Ask("stop");
    if (clientFrames == 0) {
        state.SkipWithError("no frames");
        return;
    }
    const double copy = MemcpyMicroseconds();
    const double perFrame = clientCpu / clientFrames;
    const double servicePerFrame = serviceCpu / frames;
    state.counters["memcpy_us"] = copy;
    const double cold = ColdMemcpyMicroseconds();
    state.counters["memcpy_cold_us"] = cold;
    state.counters["client_vs_cold"] = perFrame / cold;
    // The same copy once a frame interval, after a sleep, as a client meets each frame.
    static const double paced = bench::PacedMemcpyMicroseconds(kFrameBytes, 1, 30, 30);
    state.counters["memcpy_paced_us"] = paced;
    state.counters["client_vs_paced"] = perFrame / paced;
    state.counters["client_us"] = perFrame;
    state.counters["client_vs_memcpy"] = perFrame / copy;
    state.counters["client_faults"] = clientFaults / clientFrames;  // page faults per frame
    state.counters["read_us"] = clientRead / clientFrames;          // the read alone, wall time
    state.counters["fps"] = frames / (kWindowSeconds * double(state.iterations()));
    state.counters["service_total_us"] = servicePerFrame;
    if (!mapPerFrame && clients == 1) g_serviceWithOne = servicePerFrame;
    if (!mapPerFrame && clients > 1 && g_serviceWithOne >= 0) {
        const double added = (servicePerFrame - g_serviceWithOne) / (clients - 1);
        state.counters["service_us"] = added;
        state.counters["service_vs_memcpy"] = added / copy;
        state.counters["service_vs_cold"] = added / cold;
    }
}

void BM_ServiceFrames(benchmark::State& state) { Stream(state, false); }
void BM_ServiceFramesMapPerFrame(benchmark::State& state) { Stream(state, true); }

BENCHMARK(BM_ServiceFrames)->Arg(1)->Arg(2)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceFramesMapPerFrame)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Name("BM_ServiceFrames/map_per_frame");

}  // namespace
