#pragma once
// The task schedulers behind a master scheduler: FakeScheduler runs each task at once on the
// submitting thread; PThreadScheduler runs them one after the other, in submission order, on one
// worker thread of its own. Neither owns the callbacks it runs.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "platform/types.h"

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // Always 0.
    virtual kztStatus Submit(KZTSchedulerService::Callback* callback, kztStatus status) = 0;
};

class FakeScheduler final : public TaskScheduler {
public:
    kztStatus Submit(KZTSchedulerService::Callback* callback, kztStatus status) override;
};

// Threads: Submit from any thread; tasks run on the worker, holding no lock. When the worker
// cannot be started every task runs on the submitting thread instead.
class PThreadScheduler final : public TaskScheduler {
public:
    // Starts the worker with `body`; null when no thread can be started.
    using ThreadStarter = std::function<HANDLE(std::function<DWORD()> body)>;

    PThreadScheduler();
    explicit PThreadScheduler(const ThreadStarter& start);
    // Stops the worker, which finishes the task it runs (or runs at most one more), and waits for it
    // to end; queued tasks that never ran have their callbacks released.
    ~PThreadScheduler() override;
    PThreadScheduler(const PThreadScheduler&) = delete;
    PThreadScheduler& operator=(const PThreadScheduler&) = delete;

    kztStatus Submit(KZTSchedulerService::Callback* callback, kztStatus status) override;
    bool HasWorker() const { return m_worker != nullptr; }

private:
    struct Entry {
        KZTSchedulerService::Callback* callback;
        kztStatus status;
    };
    DWORD Work();

    std::deque<Entry> m_queue;  // GUARDED_BY(m_lock)
    std::condition_variable m_wake;
    std::mutex m_lock;
    HANDLE m_worker = nullptr;
    std::atomic<bool> m_stop{false};
};

// Reads HKLM Software\Quorin\TQSDK "NumberThreads" in the 32-bit view: exactly the number 1 gives a
// PThreadScheduler, anything else a FakeScheduler. Null when memory runs out. Neither argument is
// read.
TaskScheduler* CreateTaskScheduler(KZTSession* session, int32_t reserved);

// Runs the task on the calling thread.
void RunTask(KZTSchedulerService::Callback* callback, kztStatus status);
