// Frames from the real service program to 1, 5 and 12 real client processes at 1920x1080, 4 bytes a
// pixel, each client reading every byte in place (those past the service's five SDK clients at
// priority 4). Each client window alternates with a window of R (bench_support: this thread reads
// every byte of a frame another process has just written to a shared mapping, after a frame
// interval's sleep) and one of the minimal callback (a null call to another process with the
// transport's hand-offs, 1,000 a second). Counters (CPU microseconds per frame, medians of the
// windows; thread CPU for R, process CPU for the clients):
//   client_us, r_us, client_vs_r   a client's delivery and read of one frame, R, and the median of
//                                  the windows' ratios; target at most 1.5
//   read_us, client_faults         of the client's cost, the read alone (wall) and page faults
//   service_total_us               the service's CPU per frame, all its threads
//   service_us                     what each client beyond the first adds to it: the median over
//                                  pairs of the row's window and a window of one client beside it
//                                  (the other clients stopped meanwhile; before and after in turn);
//                                  service_one_us the service's CPU per frame in those
//   calls_us, service_vs_calls     the calls the service makes per frame and client (the callbacks
//                                  it makes, the calls on its buffers it serves, as the clients
//                                  count them) at the minimal call's CPU (caller's side for the
//                                  callbacks, callee's for the others), and service_us over it;
//                                  target at most 1.3
//   callbacks, buffer_calls        those counts per frame and client
//   growth                         at 12 clients: service_us over the five-client row's; at most 1
//                                  when the cost grows linearly or better
//   every_frame                    1 when the clients had at least 95% of the camera's frames; the
//                                  service counters are left out of a row where they did not
// The map_per_frame rows map and unmap the pool for every frame, against the kept mapping.
// Each window streams for a few seconds of wall time at the camera's 30 frames a second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hxtest/FrameRead.h"
#include "hxtest/ServiceSandbox.h"

namespace {


constexpr size_t kFrameBytes = 1920 * 1080 * 4;
const double kWindowSeconds = bench::Quick() ? 2 : 4;
// The service admits five SDK clients at priority 1; more take the next priority it admits them at.
constexpr int kSdkClients = 5;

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
    // The service process's CPU time in microseconds, all its live threads.
    double CpuMicroseconds() const {
        const pid_t pid = hxtest::ServicePid();
        return pid > 0 ? bench::CpuMicrosecondsOf(pid) : -1;
    }

  private:
    hxtest::ServiceSandbox sandbox_;
    bool ok_ = false;
};

Service& TheService() {
    static Service service;
    return service;
}

// What each client beyond the first adds at five clients, set by that row.
double g_addedAtFive = -1;

void Stream(benchmark::State& state, bool mapPerFrame) {
    Service& service = TheService();
    if (!service.ok()) {
        state.SkipWithError("the service did not start");
        return;
    }
    const int clients = int(state.range(0));
    std::vector<std::unique_ptr<Process>> running;
    auto start = [&](int i) {
        const int priority = i < kSdkClients ? 1 : 4;
        const std::string started = running[size_t(i)]->Ask("start 1920 1080 30 10002 " + std::to_string(priority));
        if (started != "ok") state.SkipWithError(("a client could not start: " + started).c_str());
        return started == "ok";
    };
    for (int i = 0; i < clients; ++i) {
        std::vector<std::string> args{HX_STREAM_TEST_CLIENT};
        if (mapPerFrame) args.push_back("--map-per-frame");
        running.push_back(std::make_unique<Process>(args));
        if (!start(i)) return;
    }
    for (auto& c : running) c->Ask("frames 10");  // past the stream's start
    bench::SharedFrameRead r(kFrameBytes, hxtest::ReadEveryByte, 30);
    bench::MinimalCall minimal;
    if (!r.ok() || !minimal.ok()) {
        state.SkipWithError("a reference could not start");
        return;
    }
    const bool againstOne = !mapPerFrame && clients > 1;
    // What a client adds is a few percent of the service's CPU with one client, which moves with
    // the machine's load from window to window: the rows that take it get more window pairs.
    const int windows = bench::Quick() ? 2 : againstOne ? 7 : 3;
    const int rFrames = int(kWindowSeconds * 30);
    std::vector<double> clientUs, rUs, ratios, serviceUs, serviceOneUs, addedUs, callsUs;
    double clientFrames = 0, clientFaults = 0, clientRead = 0, oneFrames = 0, callbacks = 0, served = 0;
    // The service with one client, beside this row's own window: the others stop meanwhile.
    auto oneClient = [&] {
        for (int i = 1; i < clients; ++i) running[size_t(i)]->Ask("stop");
        running[0]->Ask("frames 10");
        const double before = service.CpuMicroseconds();
        running[0]->Send("window " + std::to_string(kWindowSeconds));
        double n = 0;
        std::istringstream(running[0]->ReadLine()) >> n;
        oneFrames += n;
        serviceOneUs.push_back((service.CpuMicroseconds() - before) / std::max(n, 1.0));
        for (int i = 1; i < clients; ++i)
            if (!start(i)) return false;
        for (auto& c : running) c->Ask("frames 10");
        return true;
    };
    for (auto _ : state) {
        for (int window = 0; window < windows; ++window) {
            // The pair's order alternates, so that a load that drifts during the row weighs on
            // both sides alike.
            const bool oneFirst = window % 2 == 0;
            if (againstOne && oneFirst && !oneClient()) return;
            const double before = service.CpuMicroseconds();
            for (auto& c : running) c->Send("window " + std::to_string(kWindowSeconds));
            double frames = 0, cpu = 0, windowCallbacks = 0, windowServed = 0;
            for (auto& c : running) {
                double n = 0, used = 0, faults = 0, read = 0, called = 0, calls = 0;
                std::istringstream(c->ReadLine()) >> n >> used >> faults >> read >> called >> calls;
                clientRead += read;
                clientFaults += faults;
                frames += n;
                cpu += used;
                windowCallbacks += called;
                windowServed += calls;
            }
            callbacks += windowCallbacks;
            served += windowServed;
            serviceUs.push_back((service.CpuMicroseconds() - before) / std::max(frames / clients, 1.0));
            if (againstOne && !oneFirst && !oneClient()) return;
            if (againstOne) addedUs.push_back((serviceUs.back() - serviceOneUs.back()) / (clients - 1));
            clientFrames += frames;
            double read = 0;
            for (int i = 0; i < rFrames; ++i) read += r.Frame();
            read /= rFrames;
            const double perFrame = cpu / std::max(frames, 1.0);
            clientUs.push_back(perFrame);
            rUs.push_back(read);
            if (read > 0) ratios.push_back(perFrame / read);
            const bench::PacedCpu call =
                bench::PacedCalls(minimal.peer(), bench::Scaled(400, 100), 1000, [&] { minimal.Call(); });
            const double perClientFrame = std::max(frames, 1.0);
            callsUs.push_back(windowCallbacks / perClientFrame * call.caller +
                              windowServed / perClientFrame * call.callee);
        }
    }
    for (auto& c : running) c->Ask("stop");
    if (clientFrames == 0) {
        state.SkipWithError("no frames");
        return;
    }
    const double servicePerFrame = bench::Median(serviceUs), calls = bench::Median(callsUs);
    state.counters["client_us"] = bench::Median(clientUs);
    state.counters["r_us"] = bench::Median(rUs);
    state.counters["client_vs_r"] = bench::Median(ratios);
    state.counters["client_faults"] = clientFaults / clientFrames;  // page faults per frame
    state.counters["read_us"] = clientRead / clientFrames;          // the read alone, wall time
    state.counters["fps"] = clientFrames / clients / (kWindowSeconds * windows * double(state.iterations()));
    state.counters["service_total_us"] = servicePerFrame;
    state.counters["calls_us"] = calls;
    state.counters["callbacks"] = callbacks / clientFrames;
    state.counters["buffer_calls"] = served / clientFrames;
    // The service's share per frame holds only while the camera's frames reach every client: a
    // machine too busy to keep up drops frames, and the service's CPU then spreads over fewer.
    const double windowFrames = 0.95 * 30 * kWindowSeconds * windows * double(state.iterations());
    const bool everyFrame = clientFrames >= windowFrames * clients && (!againstOne || oneFrames >= windowFrames);
    state.counters["every_frame"] = everyFrame ? 1 : 0;
    if (againstOne && everyFrame) {
        const double added = bench::Median(addedUs);
        state.counters["service_one_us"] = bench::Median(serviceOneUs);
        state.counters["service_us"] = added;
        state.counters["service_vs_calls"] = calls > 0 ? added / calls : 0;
        if (clients == kSdkClients) g_addedAtFive = added;
        if (clients > kSdkClients && g_addedAtFive > 0) state.counters["growth"] = added / g_addedAtFive;
    }
}

void BM_ServiceFrames(benchmark::State& state) { Stream(state, false); }
void BM_ServiceFramesMapPerFrame(benchmark::State& state) { Stream(state, true); }

BENCHMARK(BM_ServiceFrames)->Arg(1)->Arg(5)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceFramesMapPerFrame)
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Name("BM_ServiceFrames/map_per_frame");

}  // namespace
