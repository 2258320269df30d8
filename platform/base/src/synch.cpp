/*
 * Provides Windows-style events, mutexes, waits, calls queued to threads and critical sections.
 * Handles, names, object states and waiter lists are all guarded by one kernel mutex. A wait
 * checks its objects under that mutex, adds the thread's own waiter to each of them and sleeps;
 * setting an event, fully releasing a mutex or queuing a call wakes it to check again. Named
 * mutexes also hold a file lock through which other processes can tell that they exist. Critical
 * sections stand apart: each is a recursive mutex built inside the caller's structure.
 */
#include "platform/synch.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <string>

#include "file_internal.h"
#include "kernel.h"
#include "platform/clock.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "platform/thread.h"

namespace platform::detail {
namespace {

using Kind = KernelObject::Kind;

// Named objects, guarded by kernelMutex(); an entry whose object is gone is replaced on next use.
std::map<std::u16string, std::weak_ptr<KernelObject>>& names() {
    // Allocated once and never freed, so the table stays usable for threads and destructors that
    // run while the process exits.
    static auto* instance = new std::map<std::u16string, std::weak_ptr<KernelObject>>;
    return *instance;
}

// A named mutex is seen by other processes of this user: every process that holds one keeps the
// lock file "<runtime>/mutex/<name>" locked shared. Whether another process holds it is probed with
// an exclusive lock taken without waiting, under the folder's guard lock so that no creator or
// opener of another process changes its own lock meanwhile. Only the existence crosses processes;
// ownership stays within each process.
enum class Presence { New, Exists, Absent, Failed };

// Does not own the descriptor: whoever receives it must store or close it, and createObject and
// openMutex put it in the object's presenceFd.
struct PresenceLock {
    Presence presence = Presence::Failed;
    int fd = -1;  // held shared for New and Exists
};

// Both callers hold kernelMutex() and have already found no live object of that name in this
// process. That order matters, because flock treats separately opened descriptors as rivals even
// within one process, so our own lock would look like another's.
PresenceLock holdPresence(const std::u16string& name, bool create) {
    PresenceLock result;
    std::string posix;
    if (!SectionPosixName(name, &posix)) return result;
    const RuntimeFolderHandle folder = RuntimeFolder("mutex");
    if (!folder) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return result;
    }
    const int guard = ::openat(folder.fd(), ".guard", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Waits until no other process is between its probe and its final lock. Closing the descriptor
    // releases this lock.
    if (guard < 0 || ::flock(guard, LOCK_EX) != 0) {
        if (guard >= 0) ::close(guard);
        SetLastError(ERROR_ACCESS_DENIED);
        return result;
    }
    // O_NOFOLLOW makes the open fail if the name is a symbolic link. Without O_CREAT a missing
    // file is the ordinary "no such mutex" case.
    const int fd =
        ::openat(folder.fd(), posix.c_str() + 1, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        result.presence = errno == ENOENT ? Presence::Absent : Presence::Failed;
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    } else {
        // Succeeds only if nobody holds the file, shared or exclusive.
        const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!alone && errno != EWOULDBLOCK) {
            SetLastError(ERROR_ACCESS_DENIED);
            ::close(fd);
        } else if (alone && !create) {
            // A file nobody has locked is a leftover: locks vanish with their process but the file
            // stays. So the lock, not the file, decides whether the mutex exists.
            result.presence = Presence::Absent;
            SetLastError(ERROR_FILE_NOT_FOUND);
            ::close(fd);
        } else if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            ::close(fd);
        } else {
            result.presence = alone ? Presence::New : Presence::Exists;
            result.fd = fd;
        }
    }
    ::close(guard);
    return result;
}

// The live object of that name in this process, or null.
std::shared_ptr<KernelObject> findNamed(const std::u16string& name) {
    auto& table = names();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second.lock();
}

// Makes a new object, or opens the live object of that name. Sets the last error as Windows does:
// ERROR_ALREADY_EXISTS when opened, ERROR_SUCCESS when new.
HANDLE createObject(Kind kind, const std::u16string* name, const std::function<void(KernelObject&)>& init) {
    if (name && name->size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // An empty name makes an unnamed object, just like null.
    const bool named = name && !name->empty();
    std::lock_guard<std::mutex> guard(kernelMutex());
    if (named) {
        if (auto existing = findNamed(*name)) {
            // Events and mutexes share one set of names, so a name used for the other kind is an
            // error, not a second object.
            if (existing->kind != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE h = insertHandleLocked(existing);
            // Set after the handle is inserted, so that nothing done there can replace the code
            // the caller reads.
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    auto object = std::make_shared<KernelObject>(kind);
    bool existsElsewhere = false;
    if (named && kind == Kind::Mutex) {
        const PresenceLock lock = holdPresence(*name, true);
        if (lock.fd < 0) return nullptr;
        // The shared lock lasts as long as this descriptor is open, so keeping it in the object is
        // what shows the mutex to other processes.
        object->presenceFd = lock.fd;
        existsElsewhere = lock.presence == Presence::Exists;
    }
    // Another process's mutex is opened, not made: no initial ownership, as for an opened one here.
    if (!existsElsewhere) init(*object);
    // Also overwrites an entry whose object is gone.
    if (named) names()[*name] = object;
    HANDLE h = insertHandleLocked(std::move(object));
    SetLastError(existsElsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Never creates a mutex: it needs a non-empty name and looks first in this process, then for a
// holder in another one.
HANDLE openMutex(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string n(name);
    if (n.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(kernelMutex());
    if (auto existing = findNamed(n)) {
        if (existing->kind != Kind::Mutex) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return insertHandleLocked(existing);
    }
    const PresenceLock lock = holdPresence(n, false);
    if (lock.fd < 0) return nullptr;
    auto object = std::make_shared<KernelObject>(Kind::Mutex);
    object->presenceFd = lock.fd;
    // Later opens in this process find this object while it lives and share it, without probing
    // the file again.
    names()[n] = object;
    SetLastError(ERROR_SUCCESS);
    return insertHandleLocked(std::move(object));
}

// The caller must hold kernelMutex(). The cast gives null for an unknown handle and for one whose
// object is no KernelObject, so both look like a wrong kind.
std::shared_ptr<KernelObject> lookupKind(HANDLE handle, Kind kind) {
    auto object = std::dynamic_pointer_cast<KernelObject>(lookupHandleLocked(handle));
    if (!object || object->kind != kind) return nullptr;
    return object;
}

std::u16string narrowName(LPCSTR name) { return toUtf16(name); }

HANDLE createEvent(const std::u16string* name, bool manualReset, bool initialState) {
    return createObject(Kind::Event, name, [&](KernelObject& o) {
        o.manualReset = manualReset;
        o.signalled = initialState;
    });
}

HANDLE createMutex(const std::u16string* name, bool initialOwner) {
    // Read here, on the calling thread, because ownership is recorded by thread id.
    const DWORD tid = GetCurrentThreadId();
    HANDLE h = createObject(Kind::Mutex, name, [&](KernelObject& o) {
        if (initialOwner) {
            o.owner = tid;
            o.recursion = 1;
        }
    });
    return h;
}

BOOL setEventState(HANDLE handle, bool state) {
    std::lock_guard<std::mutex> guard(kernelMutex());
    auto event = lookupKind(handle, Kind::Event);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->signalled = state;
    // Clearing an event can't satisfy a wait, so only setting it wakes anyone. Each woken thread
    // checks its own condition again under the lock.
    if (state) event->wakeWaiters();
    return TRUE;
}

// The thread's waiter; when the thread ends, what is still queued to it is dropped.
struct ThreadSelf {
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    ~ThreadSelf() {
        // Declared outside the locked block so that the dropped calls are destroyed after
        // unlocking; their captures may have destructors that need kernelMutex().
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> guard(kernelMutex());
            // Set under the same lock that queueApc checks, so no call can be added once the queue
            // has been emptied.
            waiter->ended = true;
            dropped.swap(waiter->calls);
        }
    }
};
thread_local ThreadSelf t_self;

// Checks the arguments, resolves every handle, tries once without sleeping, and only then
// registers and sleeps. The objects are held by shared pointers, so closing a handle meanwhile
// doesn't destroy what is being waited on.
DWORD waitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const DWORD tid = GetCurrentThreadId();
    auto clk = clock();  // one clock for the deadline and the wait
    std::vector<std::shared_ptr<KernelObject>> objects;  // outlive the lock below
    objects.reserve(count);

    std::unique_lock<std::mutex> lock(kernelMutex());
    for (DWORD i = 0; i < count; ++i) {
        auto object = std::dynamic_pointer_cast<KernelObject>(lookupHandleLocked(handles[i]));
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for any one of them allows duplicates, since only one entry is taken.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice cannot be taken at once
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }

    Waiter* self = t_self.waiter.get();
    DWORD result = WAIT_TIMEOUT;
    // Runs with the lock held and is more than a test: on success it has already taken the objects
    // and set result, so it must not be called again after returning true.
    auto ready = [&]() -> bool {
        // Queued calls come before signalled objects, which stay untaken in that case.
        if (alertable && !self->calls.empty()) {
            result = WAIT_IO_COMPLETION;
            return true;
        }
        if (waitAll) {
            // Nothing is taken until all are ready, so a thread never holds part of the set while
            // it sleeps.
            for (auto& o : objects)
                if (!o->readyFor(tid)) return false;
            for (auto& o : objects) o->take(tid);
            result = WAIT_OBJECT_0;
            return true;
        }
        // The lowest ready index wins: if entries 1 and 2 of three are ready, entry 1 is taken,
        // the result is WAIT_OBJECT_0 + 1 and entry 2 is left alone.
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->readyFor(tid)) {
                objects[i]->take(tid);
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    // Queued calls run outside the lock: they may wait, signal or queue calls themselves.
    auto deliver = [&] {
        std::deque<std::function<void()>> calls;
        // Takes the present batch only; calls queued while it runs stay for a later alertable
        // wait.
        calls.swap(self->calls);
        lock.unlock();
        for (auto& call : calls) call();
        return WAIT_IO_COMPLETION;
    };
    // Comes before the zero-timeout exit, so a poll can still take a ready object or deliver
    // queued calls.
    if (ready()) return result == WAIT_IO_COMPLETION ? deliver() : result;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    // The lock has been held since the failed check, so no signal can slip in between. An object
    // listed twice gets two entries.
    for (auto& o : objects) o->waiters.push_back(self);
    const auto deadline =
        milliseconds == INFINITE ? Clock::kNever : clk->deadlineAfter(std::chrono::milliseconds(milliseconds));
    const bool satisfied = clk->waitUntil(lock, self->cv, deadline, ready);
    // Removes one entry per listed object, matching the registration above. It must happen before
    // deliver unlocks, because the calls may wait on the same objects with this same waiter.
    for (auto& o : objects) {
        auto& w = o->waiters;
        w.erase(std::find(w.begin(), w.end(), self));
    }
    if (!satisfied) return WAIT_TIMEOUT;
    return result == WAIT_IO_COMPLETION ? deliver() : result;
}

// The mutex is built by placement new in raw storage, and std::launder gives a valid pointer to
// it. Valid only between initializing and deleting the section.
std::recursive_mutex& sectionMutex(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

// The security attributes are ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    std::u16string n = name ? std::u16string(name) : std::u16string();
    return createEvent(name ? &n : nullptr, manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // A null name converts to empty text; the null itself is still passed on below, as in the wide
    // version.
    std::u16string n = narrowName(name);
    return createEvent(name ? &n : nullptr, manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD) {
    // Unknown flags are refused, whereas the access mask in the last parameter is ignored.
    if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string n = name ? std::u16string(name) : std::u16string();
    return createEvent(name ? &n : nullptr, flags & CREATE_EVENT_MANUAL_RESET, flags & CREATE_EVENT_INITIAL_SET);
}

HANDLE CreateEventExA(LPSECURITY_ATTRIBUTES, LPCSTR name, DWORD flags, DWORD) {
    if (flags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string n = narrowName(name);
    return createEvent(name ? &n : nullptr, flags & CREATE_EVENT_MANUAL_RESET, flags & CREATE_EVENT_INITIAL_SET);
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    std::u16string n = name ? std::u16string(name) : std::u16string();
    return createMutex(name ? &n : nullptr, initialOwner != FALSE);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    std::u16string n = narrowName(name);
    return createMutex(name ? &n : nullptr, initialOwner != FALSE);
}

// The requested access and the inherit flag have no effect.
HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return platform::detail::openMutex(name); }

BOOL ReleaseMutex(HANDLE mutex) {
    const DWORD tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(kernelMutex());
    auto object = lookupKind(mutex, KernelObject::Kind::Mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The recursion count is tested too, so a mutex nobody owns is refused whatever its owner
    // field holds.
    if (object->recursion == 0 || object->owner != tid) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Only the outermost release frees the mutex: from a recursion of 2, the first call leaves 1
    // and wakes nobody, the second reaches 0 and wakes the waiters.
    if (--object->recursion == 0) {
        object->owner = 0;
        object->wakeWaiters();
    }
    return TRUE;
}

// Not alertable, so calls queued to this thread stay queued and don't end the wait.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return waitFor(1, &handle, false, milliseconds, false); }

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
    return waitFor(1, &handle, false, milliseconds, alertable != FALSE);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return waitFor(count, handles, waitAll != FALSE, milliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) {
    return waitFor(count, handles, waitAll != FALSE, milliseconds, alertable != FALSE);
}

// The shared pointer may outlive its thread; queueApc then refuses it through the ended flag.
std::shared_ptr<platform::ApcTarget> platform::currentApcTarget() { return t_self.waiter; }

// May be called from any thread, but the call runs on the target's thread, once that thread makes
// an alertable wait. Calls run in the order they were queued.
bool platform::queueApc(const std::shared_ptr<ApcTarget>& target, std::function<void()> call) {
    if (!target || !call) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::unique_lock<std::mutex> guard(kernelMutex());
    if (target->ended) {
        guard.unlock();  // the call's captures are released outside the lock
        call = nullptr;
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    target->calls.push_back(std::move(call));
    // A thread in a wait that isn't alertable wakes, finds its condition unchanged and goes on
    // sleeping; the call stays queued.
    target->cv.notify_all();
    return true;
}

// Must run once before any other use. The mutex lives inside the caller's structure, which
// therefore must not be copied or moved.
void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->storage) std::recursive_mutex; }

// The spin count is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

// The owning thread may enter again, and each entry needs its own leave.
void EnterCriticalSection(LPCRITICAL_SECTION section) { sectionMutex(section).lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return sectionMutex(section).try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { sectionMutex(section).unlock(); }

// Ends the mutex's life but frees no memory, as the storage belongs to the caller. No thread may
// still own the section, and it must be initialized again before further use.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    using std::recursive_mutex;
    sectionMutex(section).~recursive_mutex();
}
