#pragma once
// Shared state of the kernel objects: one lock guards the handle table and the state of every
// event, mutex and thread object, so a wait for several objects sees and takes them atomically.

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"

namespace platform::detail {

std::mutex& kernelMutex();

// Both with kernelMutex() held.
HANDLE insertHandleLocked(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> lookupHandleLocked(HANDLE handle);

}  // namespace platform::detail

namespace platform {

// One per thread, which is in at most one wait at a time; also the target of the thread's
// asynchronous procedure calls. Everything is guarded by detail::kernelMutex().
class ApcTarget {
public:
    std::condition_variable_any cv;
    std::deque<std::function<void()>> calls;
    bool ended = false;  // the thread has ended: calls are no longer taken
};

}  // namespace platform

namespace platform::detail {

using Waiter = ApcTarget;

class KernelObject final : public HandleObject {
public:
    enum class Kind { Event, Mutex, Thread };
    explicit KernelObject(Kind k) : kind(k) {}
    ~KernelObject() override {
        if (presenceFd >= 0) ::close(presenceFd);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    const Kind kind;
    // Everything below is guarded by kernelMutex().
    std::vector<Waiter*> waiters;
    bool manualReset = false;  // event
    bool signalled = false;    // event
    DWORD owner = 0;           // mutex: owning thread id, 0 when free
    DWORD recursion = 0;       // mutex
    bool finished = false;     // thread
    DWORD exitCode = STILL_ACTIVE;  // thread
    int presenceFd = -1;            // named mutex: its lock file, held shared while the object lives

    // Whether a wait by thread `tid` would be satisfied now.
    bool readyFor(DWORD tid) const {
        switch (kind) {
            case Kind::Event: return signalled;
            case Kind::Mutex: return recursion == 0 || owner == tid;
            case Kind::Thread: return finished;
        }
        return false;
    }
    // The side effect of a satisfied wait.
    void take(DWORD tid) {
        if (kind == Kind::Event && !manualReset) signalled = false;
        if (kind == Kind::Mutex) {
            owner = tid;
            ++recursion;
        }
    }
    void wakeWaiters() {
        for (Waiter* w : waiters) w->cv.notify_all();
    }
};

}  // namespace platform::detail
