/*
 * Keeps a last-error code for each thread and turns error codes into English text. Both
 * FormatMessage forms take the same path: messageFor checks the flags and looks the text up in a
 * constant table, then deliver copies it into the caller's buffer or a fresh allocation. A failure
 * on that path returns 0 and leaves its reason in the last error. Text that was allocated for the
 * caller goes back through LocalFree.
 */
#include "platform/errors.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/hresult.h"
#include "platform/strings.h"

namespace {

// Each thread has its own copy, so a failure on one thread cannot overwrite the code another is
// about to read, and no lock is needed.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct MessageEntry {
    // Compared as a whole 32-bit value. HRESULT entries are therefore cast to DWORD in the table,
    // since the constants are signed and negative.
    DWORD code;
    const char* text;
};

// Texts without their line break; FormatMessage adds "\r\n".
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_RECOVERED,
     "One of the files in the registry database had to be recovered by use of a log or alternate copy. The "
     "recovery was successful."},
    {ERROR_REGISTRY_CORRUPT,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
     "system's memory image of the file is corrupted, or the file could not be recovered because the alternate "
     "copy or log was absent or corrupted."},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write "
     "out, or flush, one of the files that contain the system's image of the registry."},
    {ERROR_NOT_REGISTRY_FILE,
     "The system has attempted to load or restore a file into the registry, but the specified file is not in a "
     "registry file format."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_DATATYPE_MISMATCH, "The data supplied is of the wrong type."},
    {ERROR_UNSUPPORTED_TYPE, "The data type is not supported."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."},
    {ERROR_NO_MATCH, "There was no match for the specified key in the index."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_INVALID_STATE, "The group or resource is not in the correct state to perform the requested operation."},
    // HRESULTs outside the Win32 facility.
    {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
    {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
    {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
    {static_cast<DWORD>(E_ABORT), "Operation aborted"},
    {static_cast<DWORD>(E_FAIL), "Unspecified error"},
    {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
    {static_cast<DWORD>(E_PENDING), "The data necessary to complete this operation is not yet available."},
    {static_cast<DWORD>(E_BOUNDS), "The operation attempted to access data outside the valid range"},
    {static_cast<DWORD>(E_ILLEGAL_METHOD_CALL), "A method was called at an unexpected time."},
    {static_cast<DWORD>(CLASS_E_NOAGGREGATION), "Class does not support aggregation (or class object is remote)"},
    {static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE), "ClassFactory cannot supply requested class"},
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered"},
    {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
    {static_cast<DWORD>(RPC_E_CHANGED_MODE), "Cannot change thread mode after it is set."},
    {static_cast<DWORD>(RPC_E_DISCONNECTED), "The object invoked has disconnected from its clients."},
};

// Scans the table in order for an exact match first, so an HRESULT listed in full wins over the
// Win32 reading below. Returns a string literal that lives as long as the program, or null for an
// unknown code.
const char* findMessage(DWORD code) {
    for (const auto& m : kMessages)
        if (m.code == code) return m.text;
    // A failure HRESULT of the Win32 facility carries a Win32 code.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        // The low 16 bits hold the Win32 code. For example, 0x80070005 becomes 5, which finds the
        // text of ERROR_ACCESS_DENIED.
        const DWORD win32 = code & 0xFFFFu;
        for (const auto& m : kMessages)
            if (m.code == win32) return m.text;
    }
    return nullptr;
}

// The text FormatMessage produces for these flags, or false with the last error set.
bool messageFor(DWORD flags, DWORD messageId, std::string& text) {
    // Only the system table can supply text, so that flag is required, and asking for a string or
    // module source as well is refused rather than ignored.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    const char* found = findMessage(messageId);
    // On this path text stays as the caller passed it; it is assigned only once a message was
    // found.
    if (found == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    text = found;
    // The mask covers several bits and all of them must be set to drop the line break. A width
    // that sets only some of them still gets "\r\n", and no wrapping is done.
    if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != FORMAT_MESSAGE_MAX_WIDTH_MASK) text += "\r\n";
    return true;
}

// Copies `chars` plus a NUL into the caller's buffer or a new allocation, as the flags ask.
template <class Char>
DWORD deliver(DWORD flags, const Char* chars, size_t count, Char* buffer, DWORD size) {
    // Checked before the flags because both modes write through this pointer: one stores
    // characters there, the other an address.
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // When allocating, size is a minimum rather than a limit. A text of 10 characters with
        // size 0 gets 11 cells, and with size 64 it gets 64.
        const size_t cells = count + 1 > size ? count + 1 : size;
        // calloc clears the block, so the terminating NUL is already in place after the text is
        // copied. The memory must come from the malloc family because LocalFree hands it to free.
        auto* storage = static_cast<Char*>(std::calloc(cells, sizeof(Char)));
        if (storage == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        // In this mode the caller's buffer argument is really the address of a character pointer,
        // cast to fit the signature. The next statement stores the new block there, and the caller
        // then owns it.
        std::memcpy(storage, chars, count * sizeof(Char));
        *reinterpret_cast<Char**>(buffer) = storage;
        // The count leaves out the NUL, in this mode and in the copying one.
        return static_cast<DWORD>(count);
    }
    // The NUL needs a cell too, so 10 characters fit only when size is at least 11. Nothing is
    // written to the buffer when they don't fit, and the length needed is not reported.
    if (count + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, chars, count * sizeof(Char));
    buffer[count] = 0;
    return static_cast<DWORD>(count);
}

}  // namespace

// Reading does not clear the code. Functions here that succeed without setting it leave an older
// value behind, so consult it only after a call has reported failure.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// The unnamed parameters (source, language and arguments) are not used. Placeholders such as %1
// therefore stay in the text as they are.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) {
    std::string text;
    if (!messageFor(flags, messageId, text)) return 0;
    // Converted before delivery, so size and the returned count are both in 16-bit units, not
    // bytes.
    const std::u16string wide = platform::toUtf16(text);
    return deliver<WCHAR>(flags, wide.data(), wide.size(), buffer, size);
}

// The table's text is already narrow and goes out without conversion; size and the result count
// chars.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
    std::string text;
    if (!messageFor(flags, messageId, text)) return 0;
    return deliver<char>(flags, text.data(), text.size(), buffer, size);
}

// Releases what deliver allocated with calloc. Null is accepted, as free ignores it, and the
// result is always null, so callers can write p = LocalFree(p).
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

namespace platform {

// Shares the lookup with FormatMessage but leaves the last error alone, so it can be used while
// reporting a failure. An unknown code gives an empty string, and a known one always ends in a
// line break.
std::string systemMessage(DWORD code) {
    const char* found = findMessage(code);
    return found ? std::string(found) + "\r\n" : std::string();
}

}  // namespace platform
