#pragma once
// Kernel synchronisation objects within one process: events, mutexes, waits and critical sections.
// Every time-out goes through the clock seam (platform/clock.h); nothing busy-waits.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/types.h"

constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002;
constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x00000001;

// Access rights are accepted and not enforced: there is one process and one user.
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Events. A named object that exists already is opened instead (its settings kept) and the last
// error is ERROR_ALREADY_EXISTS; a name held by another kind of object fails with
// ERROR_INVALID_HANDLE. Security attributes are accepted and ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess);
HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES attributes, LPCSTR name, DWORD flags, DWORD desiredAccess);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Mutexes: owned by a thread, recursive; ReleaseMutex by another thread fails with ERROR_NOT_OWNER.
// A named mutex exists for every process of this user while some process holds a handle to it (an
// owner-only lock file under the runtime folder, platform/shm.h, held with flock): creating one that
// another process holds gives a new handle with ERROR_ALREADY_EXISTS and no initial ownership;
// ownership itself is not shared between processes. A name that cannot be written as a file name
// gives ERROR_INVALID_NAME, a runtime folder that cannot be made private ERROR_PATH_NOT_FOUND.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// Opens the named mutex that this or another process holds; ERROR_FILE_NOT_FOUND when none does,
// ERROR_INVALID_HANDLE when the name belongs to another kind of object here. Access is not checked.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits on events, mutexes and threads. Returns WAIT_OBJECT_0 + i (the lowest signalled index when
// waiting for any), WAIT_TIMEOUT, or WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER). A satisfied wait resets an auto-reset event and takes a mutex; waiting
// for all takes every object at once or none. An alertable wait first runs the asynchronous
// procedure calls queued to the thread (below), all of them, in order, outside every lock, and then
// returns WAIT_IO_COMPLETION; one queued while it waits ends it the same way.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);

// Critical sections: recursive locks without time-outs. Initialize before use, Delete after.
struct CRITICAL_SECTION {
    alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

namespace platform {

// A thread as the target of asynchronous procedure calls; it may outlive its thread.
class ApcTarget;
// The calling thread.
std::shared_ptr<ApcTarget> currentApcTarget();
// Queues `call` to run on the target's thread inside its next alertable wait. False, with the call
// dropped unrun, when the thread has ended; calls still queued when it ends are dropped too.
bool queueApc(const std::shared_ptr<ApcTarget>& target, std::function<void()> call);

}  // namespace platform
