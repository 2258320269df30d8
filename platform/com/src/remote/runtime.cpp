// The remote run time: loop thread, worker pool, watchdog, connections, stubs and proxies.

#include <capnp/rpc.h>
#include <fcntl.h>
#include <kj/debug.h>
#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "apartment_internal.h"
#include "platform/setting.h"
#include "remote/internal.h"
#include "remote/local.h"

namespace platform::com::remote {

namespace {

// The proxy object answers this id with itself, so that a proxy passed back over its own connection
// travels as the peer's own capability. Never marshalled.
constexpr IID IID_ProxyManagerInternal = {
    0x6B1E0C2A, 0x41D7, 0x4E0B, {0x9A, 0x3C, 0x57, 0x0D, 0x8E, 0x21, 0x64, 0xF3}};

std::mutex g_interfacesMutex;
std::list<InterfaceEntry>& Interfaces() {  // GUARDED_BY(g_interfacesMutex)
    static std::list<InterfaceEntry> entries;
    return entries;
}

// The connection whose call this worker thread is serving.
thread_local std::shared_ptr<ConnState>* t_serving = nullptr;

std::mutex g_rundownMutex;
// Never destroyed: a worker still ending its call at process exit may erase from it.
auto& g_rundownOwners = *new std::unordered_map<DWORD, std::weak_ptr<ConnState>>();  // GUARDED_BY(g_rundownMutex)
std::atomic<DWORD> g_nextRundown{1};
std::atomic<uint64_t> g_nextConnectionId{1};

// First segments of the messages a call builds: the library's default (8 KiB, zeroed) is far more
// than most calls carry, and a bigger message simply takes more segments.
uint SegmentWords(capnp::MessageSize size) {
    return static_cast<uint>(std::min<uint64_t>(size.wordCount, kTraversalLimitWords) + 8);
}
constexpr uint64_t kHeldAnswerWords = 1024;  // see Connection::State::lastAnswer
uint ValuesWords(size_t values) { return static_cast<uint>(16 + 4 * std::min<size_t>(values, 1024)); }

kj::ArrayPtr<const kj::byte> IidBytes(const IID& iid) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(&iid), sizeof(IID));
}

bool ReadIid(capnp::Data::Reader data, IID* iid) {
    if (data.size() != sizeof(IID)) return false;
    std::memcpy(iid, data.begin(), sizeof(IID));
    return true;
}

class LoggingErrorHandler final : public kj::TaskSet::ErrorHandler {
  public:
    void taskFailed(kj::Exception&& exception) override {
        if (exception.getType() != kj::Exception::Type::DISCONNECTED)
            Log("loop task failed: %s", exception.getDescription().cStr());
    }
};

class FdServer final : public wire::Fd::Server {
  public:
    explicit FdServer(int fd) : fd_(fd) {}
    kj::Maybe<int> getFd() override { return fd_.get(); }

  private:
    kj::AutoCloseFd fd_;
};

}  // namespace

size_t EnvNumber(const char* name, size_t fallback, size_t lo, size_t hi) {
    const platform::NumberSetting setting = platform::ReadNumberSetting(name, lo, hi, fallback);
    if (!setting.refusal.empty()) Log("%s", setting.refusal.c_str());
    return static_cast<size_t>(setting.value);
}

void Log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "com[%d]: %s\n", static_cast<int>(::getpid()), line);
}

HRESULT HResultOf(const kj::Exception& e) {
    switch (e.getType()) {
        case kj::Exception::Type::DISCONNECTED:
            return RPC_S_SERVER_UNAVAILABLE_HR;
        case kj::Exception::Type::OVERLOADED:
            return RPC_S_SERVER_TOO_BUSY_HR;
        default:
            return RPC_S_CALL_FAILED_HR;
    }
}

void RegisterInterface(const InterfaceEntry& entry) {
    std::lock_guard lock(g_interfacesMutex);
    for (const InterfaceEntry& e : Interfaces())
        if (e.iid == entry.iid) return;
    Interfaces().push_back(entry);
}

const InterfaceEntry* FindInterface(REFIID iid) {
    std::lock_guard lock(g_interfacesMutex);
    for (const InterfaceEntry& e : Interfaces())
        if (e.iid == iid) return &e;
    return nullptr;
}

RuntimeOptions RuntimeOptions::FromEnvironment() {
    RuntimeOptions o;
    o.maxWorkers = EnvNumber("HX_COM_WORKERS", o.maxWorkers, 2, 4096);
    o.callTimeoutMs = static_cast<uint32_t>(EnvNumber("HX_COM_CALL_TIMEOUT_MS", o.callTimeoutMs, 1, 3600000));
    o.callWindow = EnvNumber("HX_COM_CALL_WINDOW", o.callWindow, 1, 4096);
    o.incomingCalls = EnvNumber("HX_COM_INCOMING_CALLS", o.incomingCalls, 1, 65536);
    o.peerCalls = EnvNumber("HX_COM_PEER_CALLS", o.peerCalls, 1, 65536);
    o.unsentBytes = EnvNumber("HX_COM_UNSENT_BYTES", o.unsentBytes, 64 * 1024, size_t{1} << 32);
    o.objectsPerConnection = EnvNumber("HX_COM_OBJECTS", o.objectsPerConnection, 16, 1u << 20);
    return o;
}

// ---- Worker pool -----------------------------------------------------------------------------------------

// Jobs reach idle workers through a plain condition variable: a hand-off per call, and the one of a
// condition variable that also serves the installed clock costs two more thread switches (its own
// lock, held as it signals, is the first thing the woken worker waits for). The idle time is kept
// on the installed clock by the reaper instead, which ends the workers idle for the whole of it.
struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable cv;              // idle workers: a job, a retirement, or the end
    std::condition_variable_any reaperCv;    // the reaper: a worker idles on another clock, or the end
    std::condition_variable_any ended;
    std::deque<std::function<void()>> jobs;  // GUARDED_BY(mutex)
    // When the idle workers not yet retired began to idle, oldest first, on idleClock: as many as
    // idle - retire. Workers are alike, so a job ends the newest spell and the reaper the oldest.
    std::deque<Clock::TimePoint> idleSince;  // GUARDED_BY(mutex)
    std::shared_ptr<Clock> idleClock;        // GUARDED_BY(mutex)
    const Clock* reaperOn = nullptr;         // GUARDED_BY(mutex): the clock it waits on, null when told to look again
    size_t cap;
    uint32_t idleMs;
    size_t threads = 0;  // GUARDED_BY(mutex)
    size_t idle = 0;     // GUARDED_BY(mutex)
    size_t retire = 0;   // GUARDED_BY(mutex): idle workers told to end
    size_t running = 0;  // GUARDED_BY(mutex)
    bool stop = false;   // GUARDED_BY(mutex)
    bool reaping = true;  // GUARDED_BY(mutex): the reaper runs
};

WorkerPool::WorkerPool(size_t cap, uint32_t idleMs) : shared_(std::make_shared<Shared>()) {
    shared_->cap = cap;
    shared_->idleMs = idleMs;
    shared_->idleClock = platform::clock();
    std::thread(Reap, shared_).detach();
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->cv.notify_all();
    shared_->reaperCv.notify_all();
    // Waits for the jobs in hand: they may hold objects of the runtime.
    shared_->ended.wait(lock, [&] { return shared_->threads == 0 && !shared_->reaping; });
}

void WorkerPool::Post(std::function<void()> job) {
    std::unique_lock lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    if (shared_->jobs.size() <= shared_->idle) {
        lock.unlock();
        // Outside the lock: a woken worker would otherwise first wait for it.
        shared_->cv.notify_one();
    } else if (shared_->threads < shared_->cap) {
        ++shared_->threads;
        std::thread(Run, shared_).detach();
    }
    // Otherwise the job waits for the first worker that comes free.
}

size_t WorkerPool::Count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

size_t WorkerPool::Idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->idle - shared_->retire;
}

bool WorkerPool::WaitIdle(Clock& clk, Clock::TimePoint deadline) {
    std::unique_lock lock(shared_->mutex);
    return clk.waitUntil(lock, shared_->ended, deadline,
                         [&] { return shared_->jobs.empty() && shared_->running == 0; });
}

void WorkerPool::Run(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->jobs.empty()) {
            if (shared->stop) break;
            std::shared_ptr<Clock> clk = platform::clock();
            shared->idleSince.push_back(clk->now());
            if (shared->reaperOn && shared->reaperOn != clk.get()) {
                // A clock was installed since the reaper began to wait: it restarts the spells on it.
                shared->reaperOn = nullptr;
                shared->reaperCv.notify_all();
            }
            ++shared->idle;
            shared->cv.wait(lock, [&] { return !shared->jobs.empty() || shared->stop || shared->retire > 0; });
            --shared->idle;
            if (!shared->jobs.empty()) {
                if (!shared->idleSince.empty()) {
                    shared->idleSince.pop_back();
                } else {
                    --shared->retire;  // every spell had ended: this worker takes a job instead
                }
                continue;
            }
            if (shared->stop) break;
            --shared->retire;  // idle long enough: the pool shrinks
            break;
        }
        std::function<void()> job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        ++shared->running;
        lock.unlock();
        job();
        job = nullptr;  // captured objects go before the count drops
        lock.lock();
        if (--shared->running == 0 && shared->jobs.empty()) shared->ended.notify_all();
    }
    --shared->threads;
    shared->ended.notify_all();
}

void WorkerPool::Reap(std::shared_ptr<Shared> shared) {
    std::unique_lock lock(shared->mutex);
    const Clock::Duration idleTime = std::chrono::milliseconds(shared->idleMs);
    while (!shared->stop) {
        std::shared_ptr<Clock> clk = platform::clock();
        if (clk != shared->idleClock) {
            // Times of another clock say nothing on this one: the spells begin again now.
            for (Clock::TimePoint& t : shared->idleSince) t = clk->now();
            shared->idleClock = clk;
        }
        const Clock::TimePoint now = clk->now();
        size_t ended = 0;
        while (!shared->idleSince.empty() && shared->idleSince.front() + idleTime <= now) {
            shared->idleSince.pop_front();
            ++ended;
        }
        if (ended > 0) {
            shared->retire += ended;
            shared->cv.notify_all();
        }
        // With no spell, a whole idle time from now: a spell that begins meanwhile ends later, so
        // no worker needs to wake this thread as it begins to idle.
        const Clock::TimePoint until =
            shared->idleSince.empty() ? clk->deadlineAfter(idleTime) : shared->idleSince.front() + idleTime;
        shared->reaperOn = clk.get();
        clk->waitUntil(lock, shared->reaperCv, until, [&] { return shared->stop || shared->reaperOn == nullptr; });
        shared->reaperOn = nullptr;
    }
    shared->reaping = false;
    shared->ended.notify_all();
}

// ---- Loop thread -----------------------------------------------------------------------------------------

namespace {
// The loop this thread runs, if any: unlike a thread id, never matches a thread started after the
// loop's own ended.
thread_local const Loop* t_loop = nullptr;
}  // namespace

Loop::Loop() {
    // A peer gone while a message is written must fail that write, not end the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    doorbell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    KJ_SYSCALL(doorbell_);
    std::mutex startMutex;
    std::condition_variable started;
    bool ready = false;
    thread_ = std::thread([&] {
        t_loop = this;
        Main([&] {
            std::lock_guard lock(startMutex);
            ready = true;
            started.notify_all();
        });
        t_loop = nullptr;
    });
    std::unique_lock lock(startMutex);
    started.wait(lock, [&] { return ready; });
}

Loop::~Loop() { Stop(); }

void Loop::Stop() {
    if (!thread_.joinable()) return;
    stop_->fulfill();
    thread_.join();
    // Post() no longer rings it: the loop ended and refuses every job.
    std::lock_guard lock(mutex_);
    ::close(doorbell_);
    doorbell_ = -1;
}

bool Loop::OnLoopThread() const { return t_loop == this; }

void Loop::Main(const std::function<void()>& started) {
    auto io = kj::setupAsyncIo();
    // A peer whose socket always has more to read keeps the loop busy without it ever waiting: it
    // looks at the other sockets and the posted jobs every so many events all the same.
    io.waitScope.setBusyPollInterval(64);
    LoggingErrorHandler errors;
    kj::TaskSet tasks(errors);
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    kj::UnixEventPort::FdObserver observer(io.unixEventPort, doorbell_,
                                           kj::UnixEventPort::FdObserver::OBSERVE_READ);
    // Held, so that a call from a thread that outlives the loop fails instead of reaching freed memory.
    executor_ = kj::getCurrentThreadExecutor().addRef();
    port_ = &io.unixEventPort;
    tasks_ = &tasks;
    observer_ = &observer;
    stop_ = kj::mv(stop.fulfiller);
    kj::Promise<void> ring = Ring().eagerlyEvaluate(nullptr);
    started();
    stop.promise.wait(io.waitScope);
    if (drain) drain();
    DrainQueue();
    // Let the last deferred work (releases, disconnects) run before the objects go.
    for (int i = 0; i < 4; ++i) io.waitScope.poll();
    // Jobs posted until now still run here; from now on Post() refuses them.
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    DrainQueue();
    ring = nullptr;
    observer_ = nullptr;
    tasks_ = nullptr;
}

kj::Promise<void> Loop::Ring() {
    return observer_->whenBecomesReadable().then([this] {
        uint64_t count = 0;
        while (::read(doorbell_, &count, sizeof count) > 0) {
        }
        DrainQueue();
        return Ring();
    });
}

void Loop::DrainQueue() {
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(queue_);
    }
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
            Log("loop job failed");
        }
    }
}

bool Loop::Post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (ended_) {
        lock.unlock();
        return false;  // dropped outside the lock: its captures may post again as they go
    }
    if (OnLoopThread() && tasks_) {
        tasks_->add(kj::evalLater(kj::mv(job)));
        return true;
    }
    const bool wasEmpty = queue_.empty();
    queue_.push_back(std::move(job));
    if (wasEmpty) {
        const uint64_t one = 1;
        ssize_t written = ::write(doorbell_, &one, sizeof one);
        (void)written;  // a full counter is still a ring
    }
    return true;
}

// ---- Watchdog --------------------------------------------------------------------------------------------

Watchdog::Watchdog(std::function<void(std::shared_ptr<ConnState>)> expired) : expired_(std::move(expired)) {
    thread_ = std::thread([this] { Main(); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        ++wakes_;
    }
    cv_.notify_all();
    thread_.join();
}

uint64_t Watchdog::Add(const std::shared_ptr<ConnState>& conn, Clock::Duration timeout) {
    std::shared_ptr<Clock> clk = platform::clock();
    const Clock::TimePoint deadline = clk->deadlineAfter(timeout);
    std::lock_guard lock(mutex_);
    const uint64_t id = next_++;
    entries_.emplace(id, Entry{conn, clk, deadline});
    // Only an earlier deadline than the one waited for needs the thread awake: most calls are
    // answered long before, and a wake per call would cost more than the call. So does a deadline
    // on another clock than the one waited on (a test installed its fake one): neither bounds the other.
    if (waitingOn_ && (waitingOn_ != clk.get() || deadline < waitingUntil_)) {
        ++wakes_;
        cv_.notify_all();
    }
    return id;
}

void Watchdog::Remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void Watchdog::Main() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // Deadlines are waited for on the installed clock. One measured on a clock installed before
        // keeps the time it had left, from now on counted on this one.
        std::shared_ptr<Clock> clk = platform::clock();
        Clock::TimePoint earliest = Clock::kNever;
        for (auto& [id, e] : entries_) {
            if (e.clock != clk) {
                const Clock::TimePoint then = e.clock->now();
                e.deadline = e.deadline == Clock::kNever ? Clock::kNever
                                                         : clk->deadlineAfter(e.deadline - std::min(e.deadline, then));
                e.clock = clk;
            }
            earliest = std::min(earliest, e.deadline);
        }
        const uint64_t seen = wakes_;
        waitingUntil_ = earliest;
        waitingOn_ = clk.get();
        clk->waitUntil(lock, cv_, earliest, [&] { return stop_ || wakes_ != seen; });
        waitingUntil_ = Clock::TimePoint::min();  // busy: every Add is seen on the next pass
        waitingOn_ = nullptr;
        if (stop_) break;
        const Clock::TimePoint now = clk->now();
        std::vector<std::shared_ptr<ConnState>> late;
        for (auto it = entries_.begin(); it != entries_.end();) {
            // An entry of another clock came in during the wait: it is measured on the next pass.
            if (it->second.clock == clk && it->second.deadline <= now) {
                if (auto conn = it->second.conn.lock()) late.push_back(std::move(conn));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto& conn : late) expired_(conn);
        late.clear();
        lock.lock();
    }
}

// ---- Connection state ------------------------------------------------------------------------------------

Connection::State::~State() {
    // Transport objects in the order they depend on each other.
    lastAnswer = nullptr;
    peer = nullptr;
    rpc = nullptr;
    network = nullptr;
    stream = nullptr;
    // The allocator keeps what a connection of many unread answers freed, in pieces too small for
    // it to give back on its own.
    if (heldForAnswers) ::malloc_trim(0);
}

kj::Promise<void> Connection::State::AcquireWindow() {
    if (dead) return KJ_EXCEPTION(DISCONNECTED, "connection ended");
    if (inFlight < rt->options.callWindow) {
        ++inFlight;
        return kj::READY_NOW;
    }
    auto paf = kj::newPromiseAndFulfiller<void>();
    windowWaiters.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);  // the slot is handed over by ReleaseWindow
}

void Connection::State::ReleaseWindow() {
    while (!windowWaiters.empty()) {
        auto next = kj::mv(windowWaiters.front());
        windowWaiters.pop_front();
        if (next->isWaiting()) {
            next->fulfill();
            return;
        }
    }
    --inFlight;
}

kj::Maybe<kj::Promise<void>> Connection::State::WhenReadable() {
    if (!ReadHeld()) return nullptr;
    auto paf = kj::newPromiseAndFulfiller<void>();
    readWaiter = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
}

void Connection::State::CallsChanged() {
    auto wake = [](ConnState* s) {
        if (s->ReadHeld()) return;
        KJ_IF_MAYBE (waiter, s->readWaiter) {
            auto next = kj::mv(*waiter);
            s->readWaiter = nullptr;
            next->fulfill();
        }
    };
    wake(this);
    if (group)
        for (ConnState* member : group->members)
            if (member != this) wake(member);
}

bool Connection::State::ReadHeld() {
    if (dead) return false;  // reads on, to see the end
    const size_t bound = rt->options.incomingCalls;
    if (callsIn >= bound + std::min(callsOut, bound)) return true;
    const size_t shared = rt->options.peerCalls;
    if (group && group->callsIn >= shared + std::min(group->callsOut, shared)) return true;
    if (!network || network->getCurrentQueueSize() < rt->options.unsentBytes) return false;
    heldForAnswers = true;
    return true;
}

void Connection::State::CountIn(bool up) {
    callsIn = up ? callsIn + 1 : callsIn - 1;
    if (group) group->callsIn = up ? group->callsIn + 1 : group->callsIn - 1;
    CallsChanged();
}

void Connection::State::CountOut(bool up) {
    callsOut = up ? callsOut + 1 : callsOut - 1;
    if (group) group->callsOut = up ? group->callsOut + 1 : group->callsOut - 1;
    CallsChanged();
}

void Connection::State::Written() {
    if (writtenCheck || readWaiter == nullptr) return;
    // The library counts a message as sent once the write's promise has been taken in, just after
    // this: the count is read a turn later.
    writtenCheck = true;
    rt->loop.Tasks().add(kj::evalLater([weak = weak_from_this()] {
        if (auto s = weak.lock()) {
            s->writtenCheck = false;
            s->CallsChanged();
        }
    }));
}

void Connection::State::JoinGroup() {
    const std::pair<uid_t, pid_t> key{peerUid, peerUid == ::geteuid() ? peerPid : 0};
    auto& slot = rt->groups[key];
    group = slot.lock();
    if (!group) {
        group = std::make_shared<PeerGroup>();
        slot = group;
    }
    group->members.push_back(this);
    for (auto it = rt->groups.begin(); it != rt->groups.end();)  // those of peers gone
        it = it->second.expired() ? rt->groups.erase(it) : std::next(it);
}

void Connection::State::LeaveGroup() {
    if (!group) return;
    auto& members = group->members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
}

void Connection::State::OnDisconnect() {
    dead = true;
    LeaveGroup();
    lastAnswer = nullptr;
    while (!windowWaiters.empty()) {
        windowWaiters.front()->reject(KJ_EXCEPTION(DISCONNECTED, "connection ended"));
        windowWaiters.pop_front();
    }
    std::map<DWORD, std::function<void()>> actions;
    {
        std::lock_guard lock(mutex);
        if (rundownTaken) return;
        rundownTaken = true;
        actions.swap(rundowns);
    }
    rt->connections.remove(shared_from_this());
    rt->pool.Post([self = shared_from_this(), actions = std::move(actions)]() mutable {
        for (auto& [cookie, action] : actions) {
            {
                std::lock_guard lock(g_rundownMutex);
                g_rundownOwners.erase(cookie);
            }
            try {
                action();
            } catch (...) {
                Log("a rundown action failed");
            }
        }
        actions.clear();
        std::vector<std::function<void()>> after;
        {
            std::lock_guard lock(self->mutex);
            self->closed = true;
            after.swap(self->whenClosed);
            self->cv.notify_all();
        }
        for (auto& action : after) action();
    });
}

// ---- Stubs -----------------------------------------------------------------------------------------------

namespace {

struct Outcome {
    HRESULT status = S_OK;
    HRESULT hr = S_OK;
    std::unique_ptr<capnp::MallocMessageBuilder> outs;
    OutgoingSide side;
    IncomingSide proxies;  // the call's proxies, let go on the loop thread with the answer
};

struct StubJob {
    explicit StubJob(capnp::MessageSize size) : args(SegmentWords(size)) {}
    capnp::MallocMessageBuilder args;
    IncomingSide side;
    kj::Own<kj::CrossThreadPromiseFulfiller<Outcome>> fulfiller;
    HandOffKey answered;  // the outcome, from the worker to the loop
};

// One of the peer's calls queued or running, until the returned object goes (loop thread).
auto CountCallIn(const std::shared_ptr<ConnState>& conn) {
    conn->CountIn(true);
    return kj::defer([weak = std::weak_ptr<ConnState>(conn)] {
        if (auto conn = weak.lock()) conn->CountIn(false);
    });
}

void Answer(wire::Object::CallResults::Builder results, HRESULT status) {
    results.setStatus(status);
    results.setHr(S_OK);
}

}  // namespace

ObjectServer::ObjectServer(std::shared_ptr<ConnState> conn, IUnknown* identity)
    : conn_(conn), rt_(conn->rt), identity_(identity) {}

ObjectServer::~ObjectServer() {
    if (auto conn = conn_.lock()) conn->exports.erase(identity_);
    rt_->localServers.erase(hook_);
    // The object's own code may run as it goes: never on the loop thread.
    IUnknown* identity = identity_;
    rt_->pool.Post([identity] { identity->Release(); });
}

kj::Promise<void> ObjectServer::call(CallContext context) {
    auto conn = conn_.lock();
    if (!conn || conn->dead) return KJ_EXCEPTION(DISCONNECTED, "connection ended");
    auto params = context.getParams();
    IID iid;
    if (!ReadIid(params.getIid(), &iid)) {
        Answer(context.getResults(capnp::MessageSize{8, 0}), RPC_X_BAD_STUB_DATA);
        return kj::READY_NOW;
    }
    const InterfaceEntry* entry = FindInterface(iid);
    if (!entry) {
        Answer(context.getResults(capnp::MessageSize{8, 0}), E_NOINTERFACE);
        return kj::READY_NOW;
    }
    const uint16_t method = params.getMethod();
    if (method >= entry->methods) {
        Answer(context.getResults(capnp::MessageSize{8, 0}), RPC_S_PROCNUM_OUT_OF_RANGE_HR);
        return kj::READY_NOW;
    }
    if (!params.hasArgs() || params.getArgs().getItems().size() != entry->ins(method)) {
        Answer(context.getResults(capnp::MessageSize{8, 0}), RPC_X_BAD_STUB_DATA);
        return kj::READY_NOW;
    }
    auto job = std::make_shared<StubJob>(params.getArgs().totalSize());
    job->args.setRoot(params.getArgs());
    HRESULT hr = ImportSide(conn, params.getCaps(), params.getFds(), job->side);
    if (FAILED(hr)) {
        Answer(context.getResults(capnp::MessageSize{8, 0}), hr);
        return kj::READY_NOW;
    }
    context.releaseParams();
    auto paf = kj::newPromiseAndCrossThreadFulfiller<Outcome>();
    job->fulfiller = kj::mv(paf.fulfiller);
    IUnknown* identity = identity_;
    identity->AddRef();
    auto slot = CountCallIn(conn);
    rt_->pool.Post([job, identity, entry, method, conn]() mutable {
        Outcome o;
        void* target = nullptr;
        if (FAILED(identity->QueryInterface(entry->iid, &target)) || !target) {
            o.status = E_NOINTERFACE;
        } else {
            try {
                CapnReader reader(job->args.getRoot<wire::Payload>().getItems(), job->side);
                o.outs = std::make_unique<capnp::MallocMessageBuilder>(ValuesWords(entry->outs(method)));
                auto items = o.outs->initRoot<wire::Payload>().initItems(entry->outs(method));
                CapnWriter writer(items, o.side);
                t_serving = &conn;
                o.status = entry->stub(target, method, reader, writer, &o.hr);
            } catch (...) {
                o.status = RPC_E_SERVERFAULT;
            }
            t_serving = nullptr;
            static_cast<IUnknown*>(target)->Release();
        }
        identity->Release();
        // A proxy's last release is loop work: from here it would ring the loop a second time,
        // just before the answer does. Local objects and descriptors go here, since an object's own
        // code never runs on the loop thread.
        o.proxies.objects.reserve(job->side.objects.size());
        for (IncomingSide::Entry& e : job->side.objects)
            if (e.remote) o.proxies.objects.push_back({nullptr, std::exchange(e.remote, nullptr)});
        job->side = IncomingSide{};
        auto fulfiller = kj::mv(job->fulfiller);
        const HandOffKey answered = job->answered;
        job.reset();
        conn.reset();
        answered.Over();
        FulfillAcross(*fulfiller, kj::mv(o));
    });
    std::weak_ptr<ConnState> weak = conn;
    return paf.promise.attach(kj::mv(slot)).then([context, weak, rt = rt_, answered = job->answered](Outcome o) mutable {
        answered.Take();
        auto conn = weak.lock();
        if (!conn) throw KJ_EXCEPTION(DISCONNECTED, "connection ended");
        size_t words = (o.outs ? o.outs->sizeInWords() : 0) + 16;
        auto results = context.getResults(
            capnp::MessageSize{words, static_cast<uint>(o.side.objects.size() + o.side.fds.size())});
        results.setStatus(o.status);
        results.setHr(o.hr);
        if (o.status == S_OK && o.outs) {
            results.setOuts(o.outs->getRoot<wire::Payload>().asReader());
            try {
                ExportSide(conn, o.side, results.initCaps(static_cast<uint>(o.side.objects.size())),
                           results.initFds(static_cast<uint>(o.side.fds.size())));
            } catch (const kj::Exception& e) {
                results.setStatus(HResultOf(e));  // the caller takes none of it
            }
        }
        // What the transport did not take is released by its object's code: not on this thread.
        if (!o.side.objects.empty() || !o.side.fds.empty()) {
            auto leftovers = std::make_shared<OutgoingSide>(std::move(o.side));
            rt->pool.Post([leftovers] {});
        }
    });
}

kj::Promise<void> ObjectServer::queryInterface(QueryInterfaceContext context) {
    IID iid;
    if (!ReadIid(context.getParams().getIid(), &iid)) {
        context.getResults(capnp::MessageSize{8, 0}).setHr(RPC_X_BAD_STUB_DATA);
        return kj::READY_NOW;
    }
    auto paf = kj::newPromiseAndCrossThreadFulfiller<HRESULT>();
    auto fulfiller =
        std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<HRESULT>>>(kj::mv(paf.fulfiller));
    auto conn = conn_.lock();
    if (!conn || conn->dead) return KJ_EXCEPTION(DISCONNECTED, "connection ended");
    auto slot = CountCallIn(conn);
    IUnknown* identity = identity_;
    identity->AddRef();
    const HandOffKey answered;
    rt_->pool.Post([identity, iid, fulfiller, answered] {
        IUnknown* p = nullptr;
        HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&p));
        if (SUCCEEDED(hr) && p) p->Release();
        identity->Release();
        answered.Over();
        FulfillAcross(**fulfiller, kj::cp(hr));
    });
    return paf.promise.attach(kj::mv(slot)).then([context, answered](HRESULT hr) mutable {
        answered.Take();
        context.getResults(capnp::MessageSize{8, 0}).setHr(hr);
    });
}

wire::Object::Client ExportObject(const std::shared_ptr<ConnState>& conn, IUnknown* p) {
    ProxyManager* pm = nullptr;
    if (SUCCEEDED(p->QueryInterface(IID_ProxyManagerInternal, reinterpret_cast<void**>(&pm))) && pm) {
        if (pm->Conn() == conn) {
            wire::Object::Client own(pm->Hook().addRef());
            pm->Release();
            return own;  // arrives at the peer as its own object
        }
        pm->Release();  // a proxy of another connection is served like any local object
    }
    IUnknown* identity = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
        return KJ_EXCEPTION(FAILED, "object without identity");
    auto found = conn->exports.find(identity);
    if (found != conn->exports.end()) {
        identity->Release();
        return wire::Object::Client(found->second->addRef());
    }
    if (conn->exports.size() >= conn->rt->options.objectsPerConnection) {
        identity->Release();  // never the last: the caller still holds `p`
        throw KJ_EXCEPTION(OVERLOADED, "the connection holds as many objects as it may");
    }
    auto server = kj::heap<ObjectServer>(conn, identity);
    ObjectServer* raw = server.get();
    wire::Object::Client client(kj::mv(server));
    capnp::ClientHook* hook = capnp::ClientHook::from(client).get();
    raw->SetHook(hook);
    conn->exports[identity] = hook;
    conn->rt->localServers[hook] = raw;
    return client;
}

void ExportSide(const std::shared_ptr<ConnState>& conn, OutgoingSide& side,
                capnp::List<wire::Object>::Builder caps, capnp::List<wire::Fd>::Builder fds) {
    for (size_t i = 0; i < side.objects.size(); ++i)
        if (side.objects[i]) caps.set(static_cast<uint>(i), ExportObject(conn, side.objects[i]));
    for (size_t i = 0; i < side.fds.size(); ++i) {
        fds.set(static_cast<uint>(i), kj::heap<FdServer>(side.fds[i]));
        side.fds[i] = -1;
    }
    side.fds.erase(std::remove(side.fds.begin(), side.fds.end(), -1), side.fds.end());
}

namespace {

IncomingSide::Entry Import(const std::shared_ptr<ConnState>& conn, kj::Own<capnp::ClientHook> hook) {
    IncomingSide::Entry entry;
    for (;;) {
        KJ_IF_MAYBE (resolved, hook->getResolved()) {
            hook = resolved->addRef();
        } else {
            break;
        }
    }
    if (hook->isNull()) return entry;
    auto local = conn->rt->localServers.find(hook.get());
    if (local != conn->rt->localServers.end()) {
        entry.local = local->second->Identity();
        entry.local->AddRef();
        return entry;
    }
    auto known = conn->imports.find(hook.get());
    if (known != conn->imports.end() && known->second->TryAddRef()) {
        if (!known->second->Disconnected()) {
            entry.remote = known->second;
            return entry;
        }
        known->second->Release();  // of an apartment that ended: this one gets a proxy of its own
    }
    capnp::ClientHook* key = hook.get();
    entry.remote = new ProxyManager(conn, kj::mv(hook));
    conn->imports[key] = entry.remote;
    return entry;
}

}  // namespace

HRESULT ImportSide(const std::shared_ptr<ConnState>& conn, capnp::List<wire::Object>::Reader caps,
                   capnp::List<wire::Fd>::Reader fds, IncomingSide& side) {
    for (auto cap : caps) side.objects.push_back(Import(conn, capnp::ClientHook::from(cap)));
    for (auto fdCap : fds) {
        auto hook = capnp::ClientHook::from(fdCap);
        int copy = -1;
        KJ_IF_MAYBE (fd, hook->getFd()) {
            copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        }
        if (copy < 0) return RPC_X_BAD_STUB_DATA;
        side.fds.push_back(copy);
    }
    return S_OK;
}

// ---- Proxies ---------------------------------------------------------------------------------------------

ProxyManager::ProxyManager(std::shared_ptr<ConnState> conn, kj::Own<capnp::ClientHook> hook)
    : conn_(std::move(conn)), hook_(kj::mv(hook)), apartmentEpoch_(platform::com::detail::MtaEpoch()) {}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::Disconnected() const { return platform::com::detail::MtaEpoch() != apartmentEpoch_; }

HRESULT ProxyManager::OwnerQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ProxyManagerInternal) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    std::lock_guard lock(mutex_);
    for (auto& [iid, proxy] : proxies_) {
        if (iid == riid) {
            *ppv = proxy->Interface();
            refs_.fetch_add(1, std::memory_order_relaxed);
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

HRESULT ProxyManager::GetInterfaceProxy(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown) return OwnerQueryInterface(riid, ppv);
    *ppv = nullptr;
    std::lock_guard lock(mutex_);
    for (auto& [iid, proxy] : proxies_) {
        if (iid == riid) {
            *ppv = proxy->Interface();
            refs_.fetch_add(1, std::memory_order_relaxed);
            return S_OK;
        }
    }
    const InterfaceEntry* entry = FindInterface(riid);
    if (!entry) return E_NOINTERFACE;
    proxies_.emplace_back(riid, entry->makeProxy(*this));
    *ppv = proxies_.back().second->Interface();
    refs_.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}

ULONG ProxyManager::OwnerAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool ProxyManager::TryAddRef() {
    ULONG seen = refs_.load(std::memory_order_relaxed);
    while (seen > 0)
        if (refs_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
    return false;
}

ULONG ProxyManager::OwnerRelease() {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // The remote reference goes with the capability, on the loop thread, after this call returns.
        conn_->rt->loop.Post([this] {
            std::shared_ptr<ConnState> conn = conn_;
            auto it = conn->imports.find(hook_.get());
            if (it != conn->imports.end() && it->second == this) conn->imports.erase(it);
            delete this;
            if (conn->closeWhenUnused && conn->imports.empty()) conn->rt->CutOff(conn, nullptr);
        });
    }
    return left;
}

namespace {

struct Reply {
    HRESULT status = S_OK;
    HRESULT hr = S_OK;
    std::unique_ptr<capnp::MallocMessageBuilder> outs;
    IncomingSide side;
};

class ClientFrame final : public CallFrame {
  public:
    ClientFrame(ProxyManager& owner, REFIID iid, uint16_t method, size_t ins)
        : owner_(owner),
          iid_(iid),
          method_(method),
          args_(std::make_unique<capnp::MallocMessageBuilder>(ValuesWords(ins))),
          writer_(args_->initRoot<wire::Payload>().initItems(static_cast<uint>(ins)), side_) {}

    WireWriter& Args() override { return writer_; }
    WireReader& Outs() override { return *reader_; }

    HRESULT Send(HRESULT* result) override {
        const std::shared_ptr<ConnState>& conn = owner_.Conn();
        Runtime::Impl* rt = conn->rt;
        if (rt->loop.OnLoopThread()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
        if (owner_.Disconnected()) return RPC_E_DISCONNECTED;
        if (conn->dead) return RPC_S_SERVER_UNAVAILABLE_HR;
        const InterfaceEntry* entry = FindInterface(iid_);
        const size_t outs = entry ? entry->outs(method_) : 0;
        // A call made while serving this connection's own call is part of the peer's call chain: the
        // peer is waiting on it, not stalled, and a window could deadlock the chain.
        const bool windowed = conn->role == Role::Server && !(t_serving && *t_serving == conn);
        try {
            reply_ = rt->loop.Sync([&]() -> kj::Promise<Reply> {
                kj::Promise<void> start = windowed ? conn->AcquireWindow() : kj::Promise<void>(kj::READY_NOW);
                return start
                    .then([this, conn, rt, windowed, outs]() {
                        uint64_t watchId = 0;
                        wire::Object::Client client(owner_.Hook().addRef());
                        auto argsRoot = args_->getRoot<wire::Payload>().asReader();
                        const uint capCount = static_cast<uint>(side_.objects.size() + side_.fds.size());
                        auto request = client.callRequest(
                            capnp::MessageSize{argsRoot.totalSize().wordCount + 24, capCount});
                        try {
                            if (conn->dead) throw KJ_EXCEPTION(DISCONNECTED, "connection ended");
                            request.setIid(IidBytes(iid_));
                            request.setMethod(method_);
                            request.setArgs(argsRoot);
                            ExportSide(conn, side_, request.initCaps(static_cast<uint>(side_.objects.size())),
                                       request.initFds(static_cast<uint>(side_.fds.size())));
                        } catch (...) {
                            if (windowed) conn->ReleaseWindow();
                            throw;
                        }
                        // Every call to a client is timed, nested or not: a peer never holds the
                        // worker that waits for it past the limit.
                        if (conn->role == Role::Server)
                            watchId = rt->watchdog.Add(conn, std::chrono::milliseconds(rt->options.callTimeoutMs));
                        conn->lastAnswer = nullptr;  // its end goes out just before this call
                        conn->CountOut(true);
                        return request.send()
                            .then([conn, outs](capnp::Response<wire::Object::CallResults>&& response) {
                                Reply r;
                                r.status = response.getStatus();
                                r.hr = response.getHr();
                                if (r.status != S_OK) return r;
                                if (response.getOuts().getItems().size() != outs) {
                                    r.status = RPC_X_BAD_STUB_DATA;
                                    return r;
                                }
                                const capnp::MessageSize size = response.getOuts().totalSize();
                                r.outs = std::make_unique<capnp::MallocMessageBuilder>(SegmentWords(size));
                                r.outs->setRoot(response.getOuts());
                                r.status = ImportSide(conn, response.getCaps(), response.getFds(), r.side);
                                // Only a small answer without capabilities: what it holds stays on
                                // both sides until then.
                                if (size.wordCount <= kHeldAnswerWords && response.getCaps().size() == 0 &&
                                    response.getFds().size() == 0)
                                    conn->lastAnswer = kj::mv(response);
                                return r;
                            })
                            .attach(kj::defer([conn, rt, windowed, watchId] {
                                conn->CountOut(false);
                                if (watchId) rt->watchdog.Remove(watchId);
                                if (windowed) conn->ReleaseWindow();
                            }));
                    })
                    .catch_([](kj::Exception&& e) {
                        Reply r;
                        r.status = HResultOf(e);
                        return r;
                    });
            });
        } catch (const kj::Exception&) {
            return RPC_S_SERVER_UNAVAILABLE_HR;  // the run time is going away
        }
        if (FAILED(reply_.status)) return reply_.status;
        reader_.emplace(reply_.outs->getRoot<wire::Payload>().getItems(), reply_.side);
        *result = reply_.hr;
        return S_OK;
    }

  private:
    ProxyManager& owner_;
    IID iid_;
    uint16_t method_;
    std::unique_ptr<capnp::MallocMessageBuilder> args_;
    OutgoingSide side_;
    CapnWriter writer_;
    Reply reply_;
    std::optional<CapnReader> reader_;
};

}  // namespace

std::unique_ptr<CallFrame> ProxyManager::BeginCall(REFIID iid, uint16_t method, size_t ins) {
    return std::make_unique<ClientFrame>(*this, iid, method, ins);
}

// ---- Runtime
// -----------------------------------------------------------------------------------------------

Runtime::Impl::Impl(const RuntimeOptions& o)
    : options(o), pool(o.maxWorkers, o.workerIdleMs), watchdog([this](std::shared_ptr<ConnState> conn) {
          loop.Post([this, conn] { CutOff(conn, "left a call unanswered past the time-out"); });
      }) {
    loop.drain = [this] {
        for (auto& conn : std::list<std::shared_ptr<ConnState>>(connections)) {
            conn->dead = true;
            conn->OnDisconnect();
        }
        connections.clear();
        // Every transport goes here, on the loop thread, also those of connections that ended
        // before: a rundown job or a caller may hold a connection past the loop, and then deletes it
        // on its own thread.
        // Also one whose last reference is going on another thread right now: its deletion, no
        // longer accepted by this loop, happens there once the loop has ended.
        const std::vector<ConnState*> all(states.begin(), states.end());
        std::vector<std::shared_ptr<ConnState>> held;  // none goes while its neighbours are cleared
        for (ConnState* s : all)
            if (auto conn = s->weak_from_this().lock()) held.push_back(std::move(conn));
        for (ConnState* s : all) {
            s->lastAnswer = nullptr;
            s->peer = nullptr;
            s->rpc = nullptr;
            s->network = nullptr;
            s->stream = nullptr;
        }
    };
}

Runtime::Impl::~Impl() { loop.Stop(); }

void Runtime::Impl::CutOff(const std::shared_ptr<ConnState>& conn, const char* why) {
    if (conn->dead.exchange(true)) return;
    if (why) Log("connection %d %s; cut off", conn->fd, why);
    // Reading ends at once; the transport then fails every pending call and drops the peer's references.
    ::shutdown(conn->fd, SHUT_RDWR);
    // A read held back by the call bound must see the end now. The read waiters and the peer
    // groups belong to the loop thread, and a revocation cuts off from the caller's thread.
    if (loop.OnLoopThread()) {
        conn->CallsChanged();
    } else {
        // Weak: the job must not keep a connection alive that its transport has let go of.
        loop.Post([weak = std::weak_ptr<ConnState>(conn)] {
            if (auto state = weak.lock()) state->CallsChanged();
        });
    }
}

Runtime::Runtime(const RuntimeOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

Runtime& Runtime::Process() {
    static Runtime* process = new Runtime();  // kept to the end: proxies may live in static objects
    return *process;
}

size_t Runtime::WorkerCount() const { return impl_->pool.Count(); }
size_t Runtime::IdleWorkerCount() const { return impl_->pool.Idle(); }

bool Runtime::WaitIdle(std::chrono::milliseconds bound) {
    auto clk = platform::clock();
    const Clock::TimePoint deadline = clk->deadlineAfter(bound);
    {
        std::unique_lock lock(impl_->liveMutex);
        if (!clk->waitUntil(lock, impl_->liveChanged, deadline, [&] { return impl_->live == 0; })) return false;
    }
    return impl_->pool.WaitIdle(*clk, deadline);
}

HRESULT Runtime::Attach(int fd, Role role, IUnknown* offered, std::shared_ptr<Connection>* connection) {
    if (!connection) {
        ::close(fd);
        return E_POINTER;
    }
    connection->reset();
    Impl* rt = impl_.get();
    {
        std::lock_guard lock(rt->liveMutex);
        ++rt->live;
    }
    const auto gone = [rt] {
        std::lock_guard lock(rt->liveMutex);
        if (--rt->live == 0) rt->liveChanged.notify_all();
    };
    // Deleted on the loop thread; once the loop has ended (its drain let go of the transport) by
    // whoever lets go last.
    std::shared_ptr<ConnState> state(new ConnState(), [rt, gone](ConnState* s) {
        if (rt->loop.OnLoopThread()) {
            rt->states.erase(s);
            delete s;
            gone();
        } else if (!rt->loop.Post([rt, s, gone] {
                       rt->states.erase(s);
                       delete s;
                       gone();
                   })) {
            delete s;
            gone();
        }
    });
    state->rt = rt;
    state->role = role;
    state->fd = fd;
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0) {
        state->peerPid = peer.pid;
        state->peerUid = peer.uid;
    }
    state->id = g_nextConnectionId.fetch_add(1);
    if (offered) offered->AddRef();
    HRESULT hr = E_FAIL;
    try {
        hr = rt->loop.Sync([&]() -> HRESULT {
            rt->states.insert(state.get());
            try {
                state->stream = GuardFraming(WrapSocket(rt->loop.Port(), fd, [s = state.get()] { s->Written(); }),
                                             [s = state.get()] { return s->WhenReadable(); });
                capnp::ReaderOptions options;
                options.traversalLimitInWords = kTraversalLimitWords;
                state->network = kj::heap<capnp::TwoPartyVatNetwork>(*state->stream, kMaxFdsPerMessage,
                                                                     role == Role::Server
                                                                         ? capnp::rpc::twoparty::Side::SERVER
                                                                         : capnp::rpc::twoparty::Side::CLIENT,
                                                                     options);
                // With nothing offered the peer's request for our object fails (a null one is not served).
                state->rpc =
                    offered ? kj::heap(capnp::makeRpcServer(*state->network, ExportObject(state, offered)))
                            : kj::heap(capnp::makeRpcClient(*state->network));
                // The connecting side reads nothing until it asks for the peer's object.
                capnp::MallocMessageBuilder vatMessage;
                auto vat = vatMessage.initRoot<capnp::rpc::twoparty::VatId>();
                vat.setSide(role == Role::Server ? capnp::rpc::twoparty::Side::CLIENT
                                                 : capnp::rpc::twoparty::Side::SERVER);
                state->peer = state->rpc->bootstrap(vat).castAs<wire::Object>();
                std::weak_ptr<ConnState> weak = state;
                rt->loop.Tasks().add(state->network->onDisconnect().then([weak] {
                    if (auto s = weak.lock()) s->OnDisconnect();
                }));
                rt->connections.push_back(state);
                state->JoinGroup();
                return S_OK;
            } catch (const kj::Exception& e) {
                Log("cannot attach a connection: %s", e.getDescription().cStr());
                state->dead = true;
                state->peer = nullptr;
                state->rpc = nullptr;
                state->network = nullptr;
                if (!state->stream) ::close(fd);
                state->stream = nullptr;
                return E_FAIL;
            }
        });
    } catch (const kj::Exception&) {
        ::close(fd);  // the loop is gone: the descriptor never reached it
        hr = E_UNEXPECTED;
    }
    if (offered) offered->Release();
    if (FAILED(hr)) return hr;
    *connection = std::make_shared<Connection>(state);
    return S_OK;
}

// ---- Connection
// --------------------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
Connection::~Connection() = default;

bool Connection::IsConnected() const { return !state_->dead; }

void Connection::Close() {
    auto state = state_;
    state->rt->loop.Post([state] { state->rt->CutOff(state, nullptr); });
}

bool Connection::WaitClosed(uint32_t timeoutMs) {
    auto clk = platform::clock();
    std::unique_lock lock(state_->mutex);
    return clk->waitFor(lock, state_->cv, std::chrono::milliseconds(timeoutMs),
                        [&] { return state_->closed; });
}

HRESULT Connection::GetPeerObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Runtime::Impl* rt = state_->rt;
    if (rt->loop.OnLoopThread()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
    if (state_->dead) return RPC_S_SERVER_UNAVAILABLE_HR;
    struct Found {
        HRESULT hr = S_OK;
        ProxyManager* pm = nullptr;
    };
    std::shared_ptr<ConnState> conn = state_;
    IID iid = riid;
    Found found;
    try {
        found = rt->loop.Sync([&]() -> kj::Promise<Found> {
            if (!conn->rpc || conn->dead) return Found{RPC_S_SERVER_UNAVAILABLE_HR, nullptr};
            wire::Object::Client peer = KJ_ASSERT_NONNULL(conn->peer);
            auto request = peer.queryInterfaceRequest();
            request.setIid(IidBytes(iid));
            conn->CountOut(true);
            return request.send()
                .attach(kj::defer([conn] { conn->CountOut(false); }))
                .then([conn, peer](capnp::Response<wire::Object::QueryInterfaceResults>&& response) mutable {
                    Found f;
                    f.hr = response.getHr();
                    if (FAILED(f.hr)) return f;
                    IncomingSide::Entry e = Import(conn, capnp::ClientHook::from(peer));
                    if (e.local) e.local->Release();  // cannot happen on a fresh connection's peer
                    f.pm = e.remote;
                    if (!f.pm) f.hr = CO_E_OBJNOTCONNECTED;
                    return f;
                })
                .catch_([](kj::Exception&& e) {
                    return Found{
                        e.getType() == kj::Exception::Type::FAILED ? CO_E_OBJNOTCONNECTED : HResultOf(e),
                        nullptr};
                });
        });
    } catch (const kj::Exception&) {
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    if (!found.pm) return found.hr;
    HRESULT hr = found.pm->GetInterfaceProxy(riid, ppv);
    found.pm->Release();
    return hr;
}

// ---- Rundown ---------------------------------------------------------------------------------------------

DWORD RegisterRundown(std::function<void()> action) {
    if (!t_serving || !*t_serving || !action) return 0;
    std::shared_ptr<ConnState> conn = *t_serving;
    DWORD cookie = g_nextRundown.fetch_add(1);
    if (cookie == 0) cookie = g_nextRundown.fetch_add(1);
    {
        std::lock_guard lock(conn->mutex);
        if (!conn->rundownTaken) {
            {
                std::lock_guard owners(g_rundownMutex);
                g_rundownOwners[cookie] = conn;
            }
            conn->rundowns.emplace(cookie, std::move(action));
            return cookie;
        }
    }
    // The caller is already gone: undo at once.
    conn->rt->pool.Post(std::move(action));
    return cookie;
}

uint64_t CurrentCaller() { return t_serving && *t_serving ? (*t_serving)->id : 0; }

void RevokeRundown(DWORD cookie) {
    std::shared_ptr<ConnState> conn;
    {
        std::lock_guard lock(g_rundownMutex);
        auto it = g_rundownOwners.find(cookie);
        if (it == g_rundownOwners.end()) return;
        conn = it->second.lock();
        g_rundownOwners.erase(it);
    }
    if (!conn) return;
    std::function<void()> dropped;
    {
        std::lock_guard lock(conn->mutex);
        auto it = conn->rundowns.find(cookie);
        if (it != conn->rundowns.end()) {
            dropped = std::move(it->second);
            conn->rundowns.erase(it);
        }
    }
}

HRESULT GetCallerCredentials(DWORD* pid, DWORD* uid) {
    if (!pid || !uid) return E_POINTER;
    if (!t_serving || !*t_serving) return RPC_E_CALL_COMPLETE;
    *pid = static_cast<DWORD>((*t_serving)->peerPid);
    *uid = static_cast<DWORD>((*t_serving)->peerUid);
    return S_OK;
}

// ---- Local-server helpers ----------------------------------------------------------------------------

HRESULT ProxyForInterface(IUnknown* object, REFIID riid, void** ppv) {
    ProxyManager* pm = nullptr;
    if (FAILED(object->QueryInterface(IID_ProxyManagerInternal, reinterpret_cast<void**>(&pm))) || !pm)
        return object->QueryInterface(riid, ppv);
    HRESULT hr = pm->GetInterfaceProxy(riid, ppv);
    pm->Release();
    return hr;
}

void CloseWhenUnused(Connection& connection) { connection.state_->closeWhenUnused = true; }

void WhenClosed(Connection& connection, std::function<void()> action) {
    {
        std::lock_guard lock(connection.state_->mutex);
        if (!connection.state_->closed) {
            connection.state_->whenClosed.push_back(std::move(action));
            return;
        }
    }
    action();
}

void CutOff(Connection& connection) { connection.state_->rt->CutOff(connection.state_, nullptr); }

}  // namespace platform::com::remote
