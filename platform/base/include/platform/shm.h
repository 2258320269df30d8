#pragma once
// File mappings: sections in named shared memory (POSIX shared-memory objects), anonymous sections
// and sections of an open file, and views of them. One family for every caller in the system.
//
// A named section "Global\x" lives as the shared-memory object "/hx.Global.x" (see
// platform::SectionPosixName). Only its creator writes it: the object is made with mode 0600 and
// loses its write bit once sized, so every other process, the creator's user included, can open it
// for reading only. The creator removes the name when its section goes: at its last CloseHandle,
// or at its last UnmapViewOfFile when views outlive the handles. Creators list their names under
// "<runtime>/shm/<pid>" so that the names of a creator that died can be removed
// (platform::CleanStaleSections).
//
// Threads: every call may be made from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "platform/handles.h"
#include "platform/types.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD SEC_COMMIT = 0x08000000;

constexpr DWORD FILE_MAP_COPY = 0x0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

// Views start at multiples of this.
constexpr DWORD kAllocationGranularity = 65536;

// `file` INVALID_HANDLE_VALUE: a section of `maximumSize` bytes (not 0) in shared memory, named when
// `name` is neither null nor empty. A name this process already created opens that section (last
// error ERROR_ALREADY_EXISTS); a name another process created is opened as CreateFileMappingW's
// access allows (ERROR_ALREADY_EXISTS, or ERROR_ACCESS_DENIED for writing). A bad name fails with
// ERROR_INVALID_NAME.
// Otherwise `file` is a file handle (CreateFileW); size 0 means the file's size, a larger size
// extends a writable file. PAGE_READWRITE needs a file opened for writing. Names are not supported
// for file sections (ERROR_NOT_SUPPORTED).
// `protect` is PAGE_READONLY or PAGE_READWRITE, optionally with SEC_COMMIT. The security
// descriptor, when given, must come from ConvertStringSecurityDescriptorToSecurityDescriptorW.
// Returns null on failure with the last error set.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
// Opens a named section; FILE_MAP_WRITE (or FILE_MAP_ALL_ACCESS) asks for a writable handle.
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER.
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// FILE_MAP_READ maps for reading; FILE_MAP_WRITE (needs a writable handle, else ERROR_ACCESS_DENIED)
// for reading and writing; FILE_MAP_COPY gives a private copy-on-write view. The offset is a
// multiple of kAllocationGranularity (ERROR_MAPPED_ALIGNMENT); `bytes` 0 maps to the end; a view
// past the section's end fails with ERROR_ACCESS_DENIED.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow, SIZE_T bytes);
// `base` must be what MapViewOfFile returned (ERROR_INVALID_ADDRESS otherwise).
BOOL UnmapViewOfFile(LPCVOID base);

// Security descriptors: only the descriptor of the frame pool sections is known,
// "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)", which stands for mode 0600 (the service's
// user; other users read through the service, see platform::SectionSource). Any other text fails
// with ERROR_INVALID_PARAMETER. Free the descriptor with LocalFree.
using PSECURITY_DESCRIPTOR = void*;
constexpr DWORD SDDL_REVISION_1 = 1;
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);

namespace platform {

// The shared-memory object name of a section name: "/hx." followed by the name with '\' written as
// '.', and every character but ASCII letters, digits, '-' and '_' written as '%' and two upper-case
// hexadecimal digits per UTF-8 byte. False, with ERROR_INVALID_NAME as the last error, for an empty
// name, one that holds a NUL or an unpaired surrogate, or one whose object name would pass 255 bytes.
bool SectionPosixName(std::u16string_view name, std::string* posixName);

// Where this user's runtime files live: HX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/hxstack, else
// hxstack-<uid> in the temporary folder, without a trailing '/'. Empty when HX_RUNTIME_DIR is not an
// absolute path.
std::string RuntimeFolderPath();

// The group HX_SERVICE_GROUP names (it may also read this user's runtime folders and connect to
// its local-server sockets), or -1 when the setting is unset. False, with the reason in `why`,
// for a name that names no group.
bool ServiceGroup(gid_t* gid, std::string* why);

// The one rule for the runtime folder and every folder in it that a process writes to (local-server
// sockets, section lists, service status, named mutexes, power state, mailslots): its path passes
// the trust rule (platform/trust.h), and each folder from the runtime folder down to `sub` is owned
// by this user, writable by no group or other user, open to no other user, and readable by a group
// only when HX_SERVICE_GROUP names that group. A missing folder is made so: 0700, or 0750 and given
// to that group. `sub` is empty for the runtime folder itself, or names folders inside it ("com",
// "mailslot/a"). An open descriptor of the folder (close-on-exec, the caller closes it), or -1 with
// the reason in `why`.
int OpenRuntimeFolder(const std::string& sub, std::string* why);

// A folder that passed that rule, held open: its descriptor (close-on-exec, closed with the object),
// for opening what lies in it, and its path, for naming what must be named by path (a socket, a file
// kept for later). Empty when refused.
class RuntimeFolderHandle {
public:
    RuntimeFolderHandle() = default;
    RuntimeFolderHandle(int fd, std::string path) : m_fd(new int(fd)), m_path(std::move(path)) {}

    explicit operator bool() const { return m_fd != nullptr; }
    int fd() const { return m_fd ? *m_fd : -1; }
    const std::string& path() const { return m_path; }

private:
    struct Closer {
        void operator()(const int* fd) const;
    };
    std::unique_ptr<const int, Closer> m_fd;
    std::string m_path;
};

// OpenRuntimeFolder for a caller without a reason of its own to give: a refusal goes to standard
// error once for each reason, however often it is met.
RuntimeFolderHandle RuntimeFolder(const std::string& sub = {});

// Removes the named sections of creators that have died (their list under "<runtime>/shm" names a
// process that is gone, or one with another start time) and their lists. Returns how many sections
// were removed. The service calls this at start.
size_t CleanStaleSections();

// A process that may not open a section's name (another user's section) asks its source: a function
// the process installs (the transport installs one for a connected server that owns the name). It
// returns a read-only descriptor the caller owns, or -1. Null removes the source.
using SectionSource = int (*)(const std::string& posixName);
void SetSectionSource(SectionSource source);

// A read-only descriptor of a named section this process created, for handing to another process;
// -1 with ERROR_FILE_NOT_FOUND when this process holds no such section.
int OpenOwnSectionReadOnly(const std::string& posixName);

}  // namespace platform
