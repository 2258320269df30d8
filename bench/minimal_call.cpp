// The minimal call: a null Cap'n Proto call to a forked peer, with the COM transport's hand-offs
// and nothing else (no marshalling, no identities, no watchdog).

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "minimal_call.capnp.h"

namespace bench {
namespace {

// One worker thread, as the transport's pool serves an incoming call.
class Worker {
  public:
    // Starts the thread as the last step of construction, since thread_ is the last member
    // declared.
    Worker() : thread_([this] { Run(); }) {}
    // Sets stop_ under the mutex, so the worker cannot check it, find it false and then sleep
    // through the notification.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // With an empty queue, the wait can only have ended because of stop_. Jobs still
            // queued at shutdown are therefore run before the thread ends.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs unlocked, so Post can queue more work meanwhile, even from within the
            // job.
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stop_ = false;                       // guarded by mutex_
    // Declared last so that the mutex, condition variable, queue and flag exist before Run uses
    // them.
    std::thread thread_;
};

class EchoServer final : public Echo::Server {
  public:
    explicit EchoServer(Worker& worker) : worker_(worker) {}
    // Answers from the worker thread: the event loop gets a pending promise, and the posted job
    // fulfills it across threads, which wakes the loop to send the reply.
    kj::Promise<void> ping(PingContext) override {
        auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
        // std::function needs a copyable callable, but kj::Own can only be moved, hence the shared
        // pointer around it.
        auto fulfiller = std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(kj::mv(paf.fulfiller));
        worker_.Post([fulfiller] { (*fulfiller)->fulfill(); });
        return kj::mv(paf.promise);
    }

  private:
    Worker& worker_;
};

// The inner block destroys server, network, stream and worker, in that order, before _exit. _exit
// then skips the exit handlers and static destructors that the forked child inherited from its
// parent.
[[noreturn]] void ServeAndExit(int fd) {
    {
        auto io = kj::setupAsyncIo();
        Worker worker;
        auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
        auto server = capnp::makeRpcServer(network, kj::heap<EchoServer>(worker));
        // Runs the event loop, and so serves the calls, until the other end of the socket closes.
        network.onDisconnect().wait(io.waitScope);
    }
    ::_exit(0);
}

}  // namespace

struct MinimalCall::State {
    pid_t peer = -1;
    std::thread loop;
    const kj::Executor* executor = nullptr;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop;
    // Points at a local of the loop thread, valid until that thread is told to stop; null means
    // that setup did not succeed.
    Echo::Client* echo = nullptr;
};

MinimalCall::MinimalCall() : state_(std::make_unique<State>()) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    state_->peer = ::fork();
    if (state_->peer == 0) {
        // Only its own end: a descriptor of the parent's other peers kept here would hide their ends.
        const unsigned own = unsigned(fds[1]);
        ::close_range(3, own - 1, 0);
        ::close_range(own + 1, ~0U, 0);
        ServeAndExit(fds[1]);
    }
    ::close(fds[1]);
    if (state_->peer < 0) {
        ::close(fds[0]);
        return;
    }
    std::mutex mutex;
    std::condition_variable started;
    bool ready = false;
    state_->loop = std::thread([&, fd = fds[0], s = state_.get()] {
        auto io = kj::setupAsyncIo();
        auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
        capnp::TwoPartyClient client(*stream);
        Echo::Client echo = client.bootstrap().castAs<Echo>();
        auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
        {
            std::lock_guard lock(mutex);
            s->executor = &kj::getCurrentThreadExecutor();
            s->stop = kj::mv(stop.fulfiller);
            s->echo = &echo;
            ready = true;
        }
        started.notify_all();
        // Keeps the event loop turning for Call's work. Once stop is fulfilled, the locals unwind
        // and the socket closes.
        stop.promise.wait(io.waitScope);
    });
    std::unique_lock lock(mutex);
    started.wait(lock, [&] { return ready; });
}

// The loop must end first: that closes the socket, which makes the peer leave its wait and exit.
// Waiting for the peer before that would block forever.
MinimalCall::~MinimalCall() {
    if (state_->loop.joinable()) {
        state_->stop->fulfill();
        state_->loop.join();
    }
    if (state_->peer > 0) {
        int status = 0;
        ::waitpid(state_->peer, &status, 0);
    }
}

bool MinimalCall::ok() const { return state_->echo != nullptr; }

pid_t MinimalCall::peer() const { return state_->peer; }

// Needs ok() to be true. The client belongs to the loop's thread, so the request is sent there,
// while the caller blocks until the reply has resolved the returned promise.
void MinimalCall::Call() {
    Echo::Client* echo = state_->echo;
    state_->executor->executeSync([echo] { return echo->pingRequest().send().ignoreResult(); });
}

}  // namespace bench
