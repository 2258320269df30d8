#include "platform/synch.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>

#include "kernel.h"
#include "platform/clock.h"
#include "platform/strings.h"
#include "platform/thread.h"

namespace platform::detail {
namespace {

using Kind = KernelObject::Kind;

// Named objects, guarded by kernelMutex(); an entry whose object is gone is replaced on next use.
std::map<std::u16string, std::weak_ptr<KernelObject>>& names() {
    static auto* instance = new std::map<std::u16string, std::weak_ptr<KernelObject>>;
    return *instance;
}

// Makes a new object, or opens the live object of that name. Sets the last error as Windows does:
// ERROR_ALREADY_EXISTS when opened, ERROR_SUCCESS when new.
HANDLE createObject(Kind kind, const std::u16string* name, const std::function<void(KernelObject&)>& init) {
    if (name && name->size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(kernelMutex());
    if (name && !name->empty()) {
        auto& table = names();
        auto it = table.find(*name);
        if (it != table.end()) {
            if (auto existing = it->second.lock()) {
                if (existing->kind != kind) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return nullptr;
                }
                HANDLE h = insertHandleLocked(existing);
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
        }
    }
    auto object = std::make_shared<KernelObject>(kind);
    init(*object);
    if (name && !name->empty()) names()[*name] = object;
    HANDLE h = insertHandleLocked(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return h;
}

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
    if (state) event->wakeWaiters();
    return TRUE;
}

thread_local Waiter t_waiter;

DWORD waitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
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
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);  // the same object twice cannot be taken at once
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }

    DWORD result = WAIT_TIMEOUT;
    auto ready = [&]() -> bool {
        if (waitAll) {
            for (auto& o : objects)
                if (!o->readyFor(tid)) return false;
            for (auto& o : objects) o->take(tid);
            result = WAIT_OBJECT_0;
            return true;
        }
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->readyFor(tid)) {
                objects[i]->take(tid);
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    if (ready()) return result;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    Waiter* self = &t_waiter;
    for (auto& o : objects) o->waiters.push_back(self);
    const auto deadline =
        milliseconds == INFINITE ? Clock::kNever : clk->deadlineAfter(std::chrono::milliseconds(milliseconds));
    const bool satisfied = clk->waitUntil(lock, self->cv, deadline, ready);
    for (auto& o : objects) {
        auto& w = o->waiters;
        w.erase(std::find(w.begin(), w.end(), self));
    }
    return satisfied ? result : WAIT_TIMEOUT;
}

std::recursive_mutex& sectionMutex(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->storage));
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    std::u16string n = name ? std::u16string(name) : std::u16string();
    return createEvent(name ? &n : nullptr, manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    std::u16string n = narrowName(name);
    return createEvent(name ? &n : nullptr, manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR name, DWORD flags, DWORD) {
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

BOOL ReleaseMutex(HANDLE mutex) {
    const DWORD tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(kernelMutex());
    auto object = lookupKind(mutex, KernelObject::Kind::Mutex);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->recursion == 0 || object->owner != tid) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--object->recursion == 0) {
        object->owner = 0;
        object->wakeWaiters();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) { return waitFor(1, &handle, false, milliseconds); }

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return waitFor(1, &handle, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return waitFor(count, handles, waitAll != FALSE, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
    return waitFor(count, handles, waitAll != FALSE, milliseconds);
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->storage) std::recursive_mutex; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { sectionMutex(section).lock(); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) { return sectionMutex(section).try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { sectionMutex(section).unlock(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    using std::recursive_mutex;
    sectionMutex(section).~recursive_mutex();
}
