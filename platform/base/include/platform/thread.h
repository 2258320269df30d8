#pragma once
// Threads with Windows-style handles: the handle is signalled when the thread ends, so a timed
// join is WaitForSingleObject(thread, milliseconds). Sleep goes through the clock seam.

#include <functional>

#include "platform/handles.h"
#include "platform/types.h"

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// The stack size is a hint and ignored. CREATE_SUSPENDED is not supported (ERROR_NOT_SUPPORTED).
// Fails with ERROR_INVALID_PARAMETER without a start routine, ERROR_NOT_ENOUGH_MEMORY when no
// thread can be started.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// STILL_ACTIVE while the thread runs, then the start routine's result.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// A process-unique, non-zero id of the calling thread.
DWORD GetCurrentThreadId();
// The process id of the system.
DWORD GetCurrentProcessId();
// Sleep(0) gives up the rest of the time slice; INFINITE never returns.
void Sleep(DWORD milliseconds);

namespace platform {

// CreateThread for C++ callables: the thread's exit code is body's result.
HANDLE startThread(std::function<DWORD()> body, LPDWORD threadId = nullptr);

}  // namespace platform
