#pragma once
// Inside the remote run time: the loop thread, the worker pool, the call watchdog, connection state,
// exported objects (stubs), the one proxy object per remote object, and the wire readers/writers.

#include <sys/types.h>

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/async-unix.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/comremote.h"
#include "remote/handoff.h"
#include "remote/wire.capnp.h"

namespace platform::com::remote {

constexpr uint64_t kTraversalLimitWords = 64 * 1024;
constexpr uint32_t kMaxSegments = 512;
constexpr uint32_t kMaxFdsPerMessage = 8;
constexpr int kMaxVariantDepth = 8;

using ConnState = Connection::State;

const InterfaceEntry* FindInterface(REFIID iid);
HRESULT HResultOf(const kj::Exception& e);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Worker pool: grows on demand up to its cap, shrinks when idle ----------------------------------
// A job ends the newest idle spell and the reaper the oldest, so workers beyond what the load needs
// end while others are busy.
class WorkerPool {
  public:
    WorkerPool(size_t cap, uint32_t idleMs);
    ~WorkerPool();  // waits for every worker to finish its job and end
    void Post(std::function<void()> job);
    size_t Count() const;
    size_t Idle() const;
    // Waits until no job is queued or running, at most until `deadline` of `clk`; false when it passed.
    bool WaitIdle(Clock& clk, Clock::TimePoint deadline);

  private:
    struct Shared;
    static void Run(std::shared_ptr<Shared> shared);
    static void Reap(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// ---- Loop thread -----------------------------------------------------------------------------------------
class Loop {
  public:
    Loop();
    ~Loop();  // Stop()
    // Runs `drain` on the loop thread, then what was posted until then, and ends the thread.
    void Stop();

    bool OnLoopThread() const;
    // Runs `job` on the loop thread later; never blocks. From the loop thread it is deferred with
    // evalLater, from other threads it is queued behind the doorbell. False, and the job dropped
    // unrun, once the loop has ended.
    bool Post(std::function<void()> job);
    // Runs `fn` on the loop thread and waits for the promise it returns (not from the loop thread).
    // What the caller built is handed over as `fn` starts, and what `fn` and its promise made is
    // handed back as that promise resolves.
    template <class F>
    auto Sync(F&& fn) {
        const char key = 0;  // one call's key: the caller's frame outlives it
        HandOver(&key);
        auto result = executor_->executeSync([&] {
            TakeOver(&key);
            return HandedBack(&key, fn());
        });
        TakeOver(&key);
        return result;
    }
    kj::UnixEventPort& Port() { return *port_; }
    kj::TaskSet& Tasks() { return *tasks_; }
    // Set before destruction: runs on the loop thread before it stops.
    std::function<void()> drain;

  private:
    void Main(const std::function<void()>& started);
    kj::Promise<void> Ring();
    void DrainQueue();

    std::thread thread_;
    kj::Own<const kj::Executor> executor_;
    kj::UnixEventPort* port_ = nullptr;
    kj::TaskSet* tasks_ = nullptr;
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop_;
    int doorbell_ = -1;  // eventfd
    kj::UnixEventPort::FdObserver* observer_ = nullptr;
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;  // GUARDED_BY(mutex_)
    bool ended_ = false;                        // GUARDED_BY(mutex_): nothing runs what is posted now
};

// ---- Watchdog of server-to-client calls --------------------------------------------------------------
class Watchdog {
  public:
    explicit Watchdog(std::function<void(std::shared_ptr<ConnState>)> expired);
    ~Watchdog();
    // Watches a call for `timeout` on the installed clock.
    uint64_t Add(const std::shared_ptr<ConnState>& conn, Clock::Duration timeout);
    void Remove(uint64_t id);

  private:
    void Main();
    struct Entry {
        std::weak_ptr<ConnState> conn;
        std::shared_ptr<Clock> clock;  // the one `deadline` was measured on
        Clock::TimePoint deadline;
    };
    std::function<void(std::shared_ptr<ConnState>)> expired_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::map<uint64_t, Entry> entries_;              // GUARDED_BY(mutex_)
    uint64_t next_ = 1;                              // GUARDED_BY(mutex_)
    bool stop_ = false;                              // GUARDED_BY(mutex_)
    Clock::TimePoint waitingUntil_ = Clock::kNever;  // GUARDED_BY(mutex_): the thread's current deadline
    const Clock* waitingOn_ = nullptr;               // GUARDED_BY(mutex_): and its clock; null while busy
    uint64_t wakes_ = 0;                             // GUARDED_BY(mutex_)
    std::thread thread_;
};

class ProxyManager;
class ObjectServer;

// The connections of one peer process, or of one peer user other than this process's own, which
// share one bound of calls. Loop thread only.
struct PeerGroup {
    size_t callsIn = 0;
    size_t callsOut = 0;
    std::vector<ConnState*> members;
};

}  // namespace platform::com::remote

struct platform::com::remote::Runtime::Impl {
    explicit Impl(const RuntimeOptions& options);
    ~Impl();

    // The destructor stops the loop first: its last work uses the pool and the tables. The pool then
    // ends with its jobs, which may drop the last reference to a connection and so post to the
    // stopped loop. The watchdog posts to the loop.
    RuntimeOptions options;
    // Connections not yet deleted: counted down only after the deletion, so that the jobs it posted
    // (its objects' releases) are queued by then. Kept apart from the loop thread's tables for WaitIdle.
    std::mutex liveMutex;
    std::condition_variable_any liveChanged;
    size_t live = 0;  // GUARDED_BY(liveMutex)
    // Loop thread only.
    std::list<std::shared_ptr<ConnState>> connections;
    std::unordered_set<ConnState*> states;  // every connection not yet deleted
    std::unordered_map<capnp::ClientHook*, ObjectServer*> localServers;
    // Keyed by (peer user, peer process): the process is 0 for a user other than this process's own.
    std::map<std::pair<uid_t, pid_t>, std::weak_ptr<PeerGroup>> groups;
    Loop loop;
    WorkerPool pool;
    Watchdog watchdog;

    void CutOff(const std::shared_ptr<ConnState>& conn, const char* why);
};

namespace platform::com::remote {

// One connection. kj members belong to the loop thread; the rest is guarded as marked.
struct Connection::State : std::enable_shared_from_this<Connection::State> {
    Runtime::Impl* rt = nullptr;
    Role role = Role::Server;
    int fd = -1;  // owned by `stream`; kept to shut the socket down
    uint64_t id = 0;  // CurrentCaller(): set once at Attach
    std::atomic<bool> dead{false};
    std::atomic<bool> closeWhenUnused{false};  // ends when its last proxy goes
    pid_t peerPid = -1;                        // SO_PEERCRED at attach
    uid_t peerUid = static_cast<uid_t>(-1);

    // Loop thread only.
    kj::Own<kj::AsyncCapabilityStream> stream;
    kj::Own<capnp::TwoPartyVatNetwork> network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc;
    kj::Maybe<wire::Object::Client> peer;  // what the peer offers; asked for at once so that reading starts
    // The answer to our last call, when small and without capabilities: kept until the next call,
    // so that the message ending it on the peer's side goes with that call instead of waking the
    // peer's loop on its own.
    kj::Maybe<capnp::Response<wire::Object::CallResults>> lastAnswer;
    std::unordered_map<IUnknown*, capnp::ClientHook*> exports;
    std::unordered_map<capnp::ClientHook*, ProxyManager*> imports;
    size_t inFlight = 0;
    std::deque<kj::Own<kj::PromiseFulfiller<void>>> windowWaiters;
    // The peer's calls queued or running, and ours awaiting its answer. Reading stops while the
    // first reaches the bound plus the second: the answers a nested call chain waits for still come in.
    size_t callsIn = 0;
    size_t callsOut = 0;
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> readWaiter;
    std::shared_ptr<PeerGroup> group;  // set at Attach
    bool writtenCheck = false;         // a look at the unsent bytes is queued
    bool heldForAnswers = false;       // reading was held for the answers its peer left unread

    std::mutex mutex;
    std::condition_variable_any cv;
    std::map<DWORD, std::function<void()>> rundowns;  // GUARDED_BY(mutex)
    bool rundownTaken = false;                        // GUARDED_BY(mutex)
    bool closed = false;                              // GUARDED_BY(mutex): ended and run down
    std::vector<std::function<void()>> whenClosed;    // GUARDED_BY(mutex)

    ~State();
    kj::Promise<void> AcquireWindow();
    void ReleaseWindow();
    kj::Maybe<kj::Promise<void>> WhenReadable();  // before each read of the socket: nothing, or what to wait for
    void CallsChanged();               // after callsIn or callsOut moved
    // Every call of the peer counts, nested or not. A call that waits on the peer's answer lets one
    // more be read (the answer, or the nested call that comes first), up to the bound once more.
    // Reading also stops while the bytes queued for the peer reach their bound.
    bool ReadHeld();
    void CountIn(bool up);   // one of the peer's calls arrived (true) or was answered
    void CountOut(bool up);  // one of ours was sent or ended
    void Written();          // the socket took a write: the unsent bytes may have dropped
    void JoinGroup();
    void LeaveGroup();
    void OnDisconnect();  // loop thread
};

// Stub of one local object on one connection. Loop thread only.
class ObjectServer final : public wire::Object::Server {
  public:
    ObjectServer(std::shared_ptr<ConnState> conn, IUnknown* identity);  // takes a reference
    ~ObjectServer();
    void SetHook(capnp::ClientHook* hook) { hook_ = hook; }
    IUnknown* Identity() const { return identity_; }

  protected:
    kj::Promise<void> call(CallContext context) override;
    kj::Promise<void> queryInterface(QueryInterfaceContext context) override;

  private:
    std::weak_ptr<ConnState> conn_;
    Runtime::Impl* rt_;
    IUnknown* identity_;
    capnp::ClientHook* hook_ = nullptr;
};

// The process's one proxy object of a remote object on a connection.
class ProxyManager final : public IUnknown, public ProxyOwner {
  public:
    ProxyManager(std::shared_ptr<ConnState> conn, kj::Own<capnp::ClientHook> hook);  // loop thread

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return OwnerQueryInterface(riid, ppv); }
    ULONG AddRef() override { return OwnerAddRef(); }
    ULONG Release() override { return OwnerRelease(); }
    HRESULT OwnerQueryInterface(REFIID riid, void** ppv) override;
    ULONG OwnerAddRef() override;
    ULONG OwnerRelease() override;
    std::unique_ptr<CallFrame> BeginCall(REFIID iid, uint16_t method, size_t ins) override;

    // A reference unless the count already reached zero (loop thread, from the import table).
    bool TryAddRef();
    // The interface proxy for `riid`, made on first use; E_NOINTERFACE for an unregistered interface.
    HRESULT GetInterfaceProxy(REFIID riid, void** ppv);
    const std::shared_ptr<ConnState>& Conn() const { return conn_; }
    capnp::ClientHook& Hook() { return *hook_; }  // loop thread
    bool Disconnected() const;

  private:
    ~ProxyManager();
    std::atomic<ULONG> refs_{1};
    std::shared_ptr<ConnState> conn_;
    kj::Own<capnp::ClientHook> hook_;  // loop thread only
    uint64_t apartmentEpoch_;
    std::mutex mutex_;
    std::vector<std::pair<IID, std::unique_ptr<ProxyBase>>> proxies_;  // GUARDED_BY(mutex_)
};

// Interface pointers and descriptors that go out with a message (taken on the sending thread,
// turned into capabilities on the loop thread).
struct OutgoingSide {
    std::vector<IUnknown*> objects;  // one reference each, or null
    std::vector<int> fds;            // owned duplicates
    OutgoingSide() = default;
    OutgoingSide(OutgoingSide&& o) noexcept { *this = std::move(o); }
    // Swaps, so that what this held is given up by `o`'s destructor.
    OutgoingSide& operator=(OutgoingSide&& o) noexcept {
        objects.swap(o.objects);
        fds.swap(o.fds);
        return *this;
    }
    ~OutgoingSide();
};

// Interface pointers and descriptors that came with a message, resolved on the loop thread.
struct IncomingSide {
    struct Entry {
        IUnknown* local = nullptr;       // an object of this process, with a reference
        ProxyManager* remote = nullptr;  // or the proxy of a remote one, with a reference
    };
    std::vector<Entry> objects;
    std::vector<int> fds;  // owned; -1 once handed out
    IncomingSide() = default;
    IncomingSide(IncomingSide&& o) noexcept { *this = std::move(o); }
    IncomingSide& operator=(IncomingSide&& o) noexcept {
        objects.swap(o.objects);
        fds.swap(o.fds);
        return *this;
    }
    ~IncomingSide();
};

class CapnWriter final : public WireWriter {
  public:
    CapnWriter(capnp::List<wire::Value>::Builder items, OutgoingSide& side) : items_(items), side_(side) {}
    void PutI32(int32_t v) override;
    void PutU32(uint32_t v) override;
    void PutU64(uint64_t v) override;
    void PutF32(float v) override;
    void PutEnum16(uint16_t v) override;
    void PutRecord(const void* data, size_t size) override;
    void PutBstr(BSTR v) override;
    HRESULT PutVariant(const VARIANT& v) override;
    HRESULT PutInterface(IUnknown* p) override;
    HRESULT PutFd(int fd) override;

  private:
    wire::Value::Builder Next();
    capnp::List<wire::Value>::Builder items_;
    OutgoingSide& side_;
    unsigned next_ = 0;
};

class CapnReader final : public WireReader {
  public:
    CapnReader(capnp::List<wire::Value>::Reader items, IncomingSide& side) : items_(items), side_(side) {}
    HRESULT GetI32(int32_t* v) override;
    HRESULT GetU32(uint32_t* v) override;
    HRESULT GetU64(uint64_t* v) override;
    HRESULT GetF32(float* v) override;
    HRESULT GetEnum16(uint16_t* v) override;
    HRESULT GetRecord(void* data, size_t size) override;
    HRESULT GetBstr(BSTR* v) override;
    HRESULT GetVariant(VARIANT* v) override;
    HRESULT GetInterface(REFIID riid, void** ppv) override;
    HRESULT GetFd(int* fd) override;

  private:
    bool Next(wire::Value::Which which, wire::Value::Reader* out);
    capnp::List<wire::Value>::Reader items_;
    IncomingSide& side_;
    unsigned next_ = 0;
};

// Loop thread: capabilities for what goes out, local objects or proxies for what came in.
void ExportSide(const std::shared_ptr<ConnState>& conn, OutgoingSide& side,
                capnp::List<wire::Object>::Builder caps, capnp::List<wire::Fd>::Builder fds);
HRESULT ImportSide(const std::shared_ptr<ConnState>& conn, capnp::List<wire::Object>::Reader caps,
                   capnp::List<wire::Fd>::Reader fds, IncomingSide& side);
wire::Object::Client ExportObject(const std::shared_ptr<ConnState>& conn, IUnknown* p);

// The connection's socket as a stream that owns `fd` (made non-blocking, close-on-exec), watched
// for writing only while a write waits. Loop thread.
// `written`, when set, runs after each write completes.
kj::Own<kj::AsyncCapabilityStream> WrapSocket(kj::UnixEventPort& port, int fd,
                                              std::function<void()> written = nullptr);

// The transport's guard: drops a connection whose framing asks for too many segments or words,
// before the message reader sees the header. Each read first asks `whenReadable` what to wait for:
// nothing while reading may go on.
kj::Own<kj::AsyncCapabilityStream> GuardFraming(kj::Own<kj::AsyncCapabilityStream> inner,
                                                 std::function<kj::Maybe<kj::Promise<void>>()> whenReadable);

}  // namespace platform::com::remote
