// The inline and the threaded task scheduler, chosen by the registry.
#include "TaskScheduler.h"

#include <cstring>
#include <new>

#include "Log.h"
#include "TraceScope.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "platform/thread.h"

namespace {
// A named array, since a string literal cannot be the template argument of TraceScope.
constexpr char kLogSource[] = "_studio/core/core/src/corescheduler";
}  // namespace

void RunTask(KZTSchedulerService::Callback* callback, kztStatus status) { callback->Run(status); }

namespace {
// Runs the task inside a trace scope named after it; a name is cut to the trace buffer's characters.
void RunTracedTask(KZTSchedulerService::Callback* callback, kztStatus status, size_t bufferChars) {
    // Stays in use when the task returns a null name; a task named "Scan" gives "Scan (Async
    // execution)" instead.
    std::string text = "Unknown Async task";
    if (const char16_t* name = callback->QueryTaskName()) text = platform::toUtf8(name) + " (Async execution)";
    // One place is kept for the closing NUL: a limit of 260 leaves at most 259 bytes of UTF-8.
    if (text.size() > bufferChars - 1) text.resize(bufferChars - 1);
    // The scope keeps only the pointer and reads it again for its end record, so `text` has to be
    // declared before it and destroyed after it.
    TraceScope<kLogSource> scope(tqsdk::LOG_TRACE, text.c_str());
    RunTask(callback, status);
}
constexpr size_t kInlineTraceChars = 512;
constexpr size_t kWorkerTraceChars = 260;
}  // namespace

kztStatus FakeScheduler::Submit(KZTSchedulerService::Callback* callback, kztStatus status) {
    if (callback) RunTracedTask(callback, status, kInlineTraceChars);
    return KZT_STATUS_NO_ERROR;
}

PThreadScheduler::PThreadScheduler() : PThreadScheduler(ThreadStarter([](std::function<DWORD()> body) {
                                           return platform::startThread(std::move(body));
                                       })) {}

PThreadScheduler::PThreadScheduler(const ThreadStarter& start) {
    // The body may run before m_worker is assigned. Work does not read m_worker, and the queue,
    // lock and stop flag are initialised by then.
    m_worker = start([this] { return Work(); });
    // Tasks queued for a worker that never runs would wait for ever.
    if (!m_worker) KZT_LOG(tqsdk::LOG_ERROR, "failed on worker thread: tasks run on the submitting thread");
}

PThreadScheduler::~PThreadScheduler() {
    if (!m_worker) return;
    // Set before the empty entry is queued; the other way round, the worker could take that entry,
    // find the flag still false and wait for ever.
    m_stop.store(true);
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back({nullptr, 0});
    }
    m_wake.notify_one();
    // The worker may be in the middle of a long task; the queue must outlive it.
    WaitForSingleObject(m_worker, INFINITE);
    CloseHandle(m_worker);
    // If the worker is in task A with B queued, it ends after A; B is released here and the empty
    // entry behind it is skipped.
    for (const Entry& entry : m_queue)
        if (entry.callback) entry.callback->Release();
}

kztStatus PThreadScheduler::Submit(KZTSchedulerService::Callback* callback, kztStatus status) {
    // m_worker does not change after construction, so it is read without the lock.
    if (!m_worker) {
        if (callback) RunTracedTask(callback, status, kInlineTraceChars);
        return KZT_STATUS_NO_ERROR;
    }
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back({callback, status});
    }
    m_wake.notify_one();
    return KZT_STATUS_NO_ERROR;
}

DWORD PThreadScheduler::Work() {
    for (;;) {
        Entry entry{};
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            // Taken out under the lock but run after it is dropped, so a running task can itself
            // call Submit.
            entry = m_queue.front();
            m_queue.pop_front();
        }
        if (entry.callback) RunTracedTask(entry.callback, entry.status, kWorkerTraceChars);
        // Tested after the run, because a popped entry is no longer in the queue whose callbacks
        // the destructor releases.
        if (m_stop.load()) return 0;
    }
}

TaskScheduler* CreateTaskScheduler(KZTSession*, int32_t) {
    // Stays zero when the key or value is absent, which selects the inline scheduler. The value's
    // type is not checked: a text "1" begins with byte 0x31 and does not count as the number 1.
    uint8_t buffer[4] = {};
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorin\\TQSDK", 0, KEY_READ | KEY_WOW64_32KEY, &key) ==
        ERROR_SUCCESS) {
        DWORD size = sizeof buffer;
        RegQueryValueExA(key, "NumberThreads", nullptr, nullptr, buffer, &size);
        RegCloseKey(key);
    }
    uint32_t number = 0;
    std::memcpy(&number, buffer, sizeof number);
    if (number == 1) return new (std::nothrow) PThreadScheduler;
    return new (std::nothrow) FakeScheduler;
}
