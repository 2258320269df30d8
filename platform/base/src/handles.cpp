#include "platform/handles.h"

#include <unordered_map>

#include "kernel.h"

namespace platform {
namespace detail {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;  // guarded by mutex
    uintptr_t next = 0x1000;                                               // guarded by mutex
};

// Leaked on purpose: detached threads may close or signal handles while statics are destroyed.
Table& table() {
    static Table* instance = new Table;
    return *instance;
}

}  // namespace

std::mutex& kernelMutex() { return table().mutex; }

HANDLE insertHandleLocked(std::shared_ptr<HandleObject> object) {
    auto& t = table();
    const uintptr_t value = t.next;
    t.next += 4;  // never reused, so a stale handle cannot reach a newer object
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> lookupHandleLocked(HANDLE handle) {
    auto& t = table();
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}

}  // namespace detail

HANDLE insertHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> guard(detail::kernelMutex());
    return detail::insertHandleLocked(std::move(object));
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> found;
    {
        std::lock_guard<std::mutex> guard(detail::kernelMutex());
        found = detail::lookupHandleLocked(handle);
    }
    if (!found) SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<platform::HandleObject> dropped;  // destroyed after the lock is released
    {
        std::lock_guard<std::mutex> guard(platform::detail::kernelMutex());
        auto& objects = platform::detail::table().objects;
        auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it != objects.end()) {
            dropped = std::move(it->second);
            objects.erase(it);
        }
    }
    if (!dropped) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
