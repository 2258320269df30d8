#pragma once
// The process's handle table. Kernel objects (events, mutexes, threads) live in it, and other
// families put their own objects there too, so that CloseHandle and handle checks work for every
// HANDLE alike. Handle values are never reused within a process.

#include <memory>

#include "platform/types.h"

namespace platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;
};

// Returns the new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE insertHandle(std::shared_ptr<HandleObject> object);
// The object behind `handle`, or null with ERROR_INVALID_HANDLE as the last error.
std::shared_ptr<HandleObject> lookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle);

}  // namespace platform

// Drops the handle; the object goes when its last handle and its last user are gone. An unknown,
// closed, null or INVALID_HANDLE_VALUE handle fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

#include "platform/errors.h"

template <class T>
std::shared_ptr<T> platform::lookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(lookupHandle(handle));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}
