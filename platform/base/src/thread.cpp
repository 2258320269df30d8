/*
 * Carries the Win32 thread calls on std::thread and a shared table of kernel handles. Starting a
 * thread registers a KernelObject, runs the work on a detached std::thread and returns the handle
 * at once. When the work ends, that thread stores its exit code in the object under kernelMutex(),
 * the same lock under which GetExitCodeThread reads it. Sleeping goes through platform::clock(),
 * so a replaced clock governs it.
 */
#include "platform/thread.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "kernel.h"
#include "platform/clock.h"

namespace {

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
DWORD newThreadId() { return g_nextThreadId.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = newThreadId();
    return t_threadId;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    auto clk = platform::clock();
    // Taken as a plain count, INFINITE would run out after about 49.7 days.
    if (milliseconds == INFINITE)
        clk->sleepUntil(platform::Clock::kNever);
    else
        clk->sleepFor(std::chrono::milliseconds(milliseconds));
}

namespace platform {

HANDLE startThread(std::function<DWORD()> body, LPDWORD threadId) {
    using detail::KernelObject;
    if (!body) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<KernelObject>(KernelObject::Kind::Thread);
    const DWORD id = newThreadId();
    HANDLE handle = insertHandle(object);
    try {
        // The thread keeps its own reference, so closing the handle early neither stops nor
        // orphans it.
        std::thread([object, id, body = std::move(body)] {
            // Set before body runs, so GetCurrentThreadId inside it returns the id handed to the
            // creator.
            t_threadId = id;
            const DWORD code = body();
            // Locked only once body has returned, because body may call GetExitCodeThread, which
            // takes this same non-recursive mutex.
            std::lock_guard<std::mutex> guard(detail::kernelMutex());
            object->exitCode = code;
            object->finished = true;
            object->wakeWaiters();
        }).detach();
    } catch (const std::system_error&) {
        // No thread will ever finish this object, so its handle must not stay in the table.
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) *threadId = id;
    return handle;
}

}  // namespace platform

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // CREATE_SUSPENDED, for one, fails here; ignoring it would run a thread its creator expects to
    // be held.
    if (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return platform::startThread([start, parameter] { return start(parameter); }, threadId);
}

// Does not wait: for a running thread it yields whatever exitCode the object holds so far.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(platform::detail::kernelMutex());
    auto object = std::dynamic_pointer_cast<platform::detail::KernelObject>(
        platform::detail::lookupHandleLocked(thread));
    if (!object || object->kind != platform::detail::KernelObject::Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = object->exitCode;
    return TRUE;
}
