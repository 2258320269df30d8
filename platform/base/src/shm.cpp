/*
 * Provides file mappings on POSIX shared memory, memfd and mmap. Creating or opening makes a
 * Section, which owns the descriptor, and a MappingHandle that refers to it; each mapped view
 * refers to it too, so a section outlives its handles while a view remains. Names are written to a
 * per-process list file before their objects exist, and CleanStaleSections uses the lists of ended
 * processes to unlink what they left. One mutex guards that list, another the tables of created
 * sections and views.
 */
#include "platform/shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <optional>
#include <unordered_map>
#include <vector>

#include "file_internal.h"
#include "platform/errors.h"
#include "platform/strings.h"

namespace platform {
namespace {

// The one descriptor text that is accepted: it is compared as a whole and never parsed.
constexpr char16_t kPoolSddl[] = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)";
constexpr uint32_t kDescriptorMagic = 0x48585344;  // "HXSD"
// Compared with the whole name, its leading slash included.
constexpr size_t kMaxPosixName = 255;

// What a PSECURITY_DESCRIPTOR points to here. The magic lets CreateFileMappingW refuse a
// descriptor that was not made by the conversion function below.
struct SecurityDescriptor {
    uint32_t magic;
    mode_t mode;
};

// EINVAL counts as a bad name here, so callers for which it means a size that is too large replace
// it before calling.
void SetErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
        case EACCES:
        case EPERM: SetLastError(ERROR_ACCESS_DENIED); break;
        case EEXIST: SetLastError(ERROR_ALREADY_EXISTS); break;
        case ENOMEM: SetLastError(ERROR_NOT_ENOUGH_MEMORY); break;
        case ENOSPC:
        case EFBIG: SetLastError(ERROR_DISK_FULL); break;
        case EMFILE:
        case ENFILE: SetLastError(ERROR_TOO_MANY_OPEN_FILES); break;
        case ENAMETOOLONG:
        case EINVAL: SetLastError(ERROR_INVALID_NAME); break;
        default: SetLastError(ERROR_GEN_FAILURE); break;
    }
}

// ---- The list of this process's named sections ----------------------------------------------------

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot; empty when there is no
// such process or it has ended (a zombie).
std::string ProcessStartTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    // The command name before this point stands in parentheses and may itself contain spaces and
    // ')', so only the last ')' is a reliable place to start splitting.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields from 3 (state) on; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return {};
        // A process that has ended but is not yet reaped (its parent may be slow) is no creator.
        if (i == 3 && (field == "Z" || field == "X")) return {};
    }
    return field;
}

// Mirrors the names of this process's sections in a file named after its pid in the runtime
// folder's shm folder. The file is rewritten whole on each change and removed when no names are
// left.
class SectionList {
public:
    // Lists `name` before its object exists, so that a creator that dies at any point leaves no
    // object that is not listed.
    void Add(const std::string& name) {
        std::lock_guard lock(m_mutex);
        if (m_pid != ::getpid()) {  // a forked child lists only its own sections, in its own file
            m_pid = ::getpid();
            m_names.clear();
            m_path.clear();
        }
        m_names.insert(name);
        WriteLocked();
    }
    void Remove(const std::string& name) {
        std::lock_guard lock(m_mutex);
        // erase returns 0 for a name that is not listed, which saves a rewrite. A forked child
        // leaves its parent's names alone.
        if (m_pid == ::getpid() && m_names.erase(name)) WriteLocked();
    }
    // At exit every section of the process goes, also those still open (a pool a late client
    // still held): their names go with them, as they would at their last close.
    void RemoveAllAtExit() {
        std::lock_guard lock(m_mutex);
        // A forked child inherits both this exit handler and the names; without the test its exit
        // would unlink sections its parent still uses.
        if (m_pid != ::getpid()) return;
        // Only the names go: memory that is already mapped, here or in another process, stays
        // usable until it is unmapped.
        for (const std::string& name : m_names) ::shm_unlink(name.c_str());
        m_names.clear();
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }

private:
    void WriteLocked() {
        // The path stays empty while the folder is refused, so the next change tries again.
        if (m_path.empty()) {
            const RuntimeFolderHandle folder = RuntimeFolder("shm");
            if (!folder) return;  // nothing to clean later
            m_path = folder.path() + "/" + std::to_string(::getpid());
            m_start = ProcessStartTime(::getpid());
        }
        if (m_names.empty()) {
            ::unlink(m_path.c_str());
            return;
        }
        // Written beside the list and renamed over it, so a reader finds the old list or the new
        // one, never half of one. The suffix also keeps CleanStaleSections from taking it for a
        // list, as it reads only names made of digits.
        const std::string temporary = m_path + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // CleanStaleSections parses this form: a first line such as "start 5000", then one section
        // name per line.
        std::string text = "start " + m_start + "\n";
        for (const std::string& name : m_names) text += name + "\n";
        // A short write counts as a failure, and the previous list then stays in place.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (written) ::rename(temporary.c_str(), m_path.c_str());
        else ::unlink(temporary.c_str());
    }

    std::mutex m_mutex;
    std::set<std::string> m_names;  // guarded by m_mutex
    std::string m_path;             // guarded by m_mutex; chosen at the first named section
    std::string m_start;            // guarded by m_mutex
    pid_t m_pid = 0;                // guarded by m_mutex: whose names m_names holds
};

SectionList& Sections() {
    static SectionList* list = [] {
        auto* made = new SectionList;  // leaked: sections may close while statics go
        // Registered once, together with the first use of the list.
        std::atexit([] { Sections().RemoveAllAtExit(); });
        return made;
    }();
    return *list;
}

// ---- Sections, handles and views --------------------------------------------------------------------

struct Section {
    // Owned by the section and closed in its destructor; -1 until one is assigned.
    int fd = -1;
    // In bytes and not rounded to pages; MapViewOfFile checks its ranges against this.
    uint64_t size = 0;
    bool writable = false;   // the descriptor allows shared writable views
    std::string posixName;   // set for a named section this process created
    pid_t creator = 0;       // the process that removes the name
    ~Section();
};

// Write access is kept per handle as well, so a read-only handle can share a section whose
// descriptor is writable.
struct MappingHandle final : HandleObject {
    MappingHandle(std::shared_ptr<Section> s, bool w) : section(std::move(s)), writable(w) {}
    const std::shared_ptr<Section> section;
    const bool writable;
};

// Keeps the length because munmap needs it and UnmapViewOfFile receives only the address.
struct View {
    std::shared_ptr<Section> section;
    size_t length;
};

struct State {
    std::mutex mutex;
    // Weak, so that the table does not keep a section alive; otherwise the last close would never
    // remove the name.
    std::unordered_map<std::string, std::weak_ptr<Section>> created;  // guarded by mutex
    // Keyed by the address that mmap returned.
    std::map<uintptr_t, View> views;                                  // guarded by mutex
    std::atomic<SectionSource> source{nullptr};
};

State& Shared() {
    static State* state = new State;  // leaked: views may be unmapped while statics go
    return *state;
}

// Takes the shared mutex, which is not recursive, so the last reference to a section must never be
// dropped while that mutex is held. The name is set only for sections made by CreateNamed, and the
// pid test stops a forked child's copy from unlinking its parent's object.
Section::~Section() {
    if (!posixName.empty() && creator == ::getpid()) {
        {
            std::lock_guard lock(Shared().mutex);
            auto it = Shared().created.find(posixName);
            // This section's own entry has expired by now; one that is still alive belongs to
            // another section and stays.
            if (it != Shared().created.end() && it->second.expired()) Shared().created.erase(it);
        }
        ::shm_unlink(posixName.c_str());
        // Comes after the unlink: in the other order, a crash in between would leave an object
        // that no list mentions.
        Sections().Remove(posixName);
    }
    if (fd >= 0) ::close(fd);
}

HANDLE NewHandle(std::shared_ptr<Section> section, bool writable) {
    return insertHandle(std::make_shared<MappingHandle>(std::move(section), writable));
}

std::shared_ptr<Section> FindCreated(const std::string& posixName) {
    std::lock_guard lock(Shared().mutex);
    auto it = Shared().created.find(posixName);
    // Gives null as soon as the last reference is gone, even if the destructor has not erased the
    // entry yet.
    return it == Shared().created.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Section> AnonymousSection(uint64_t size) {
    const int fd = ::memfd_create("hx.section", MFD_CLOEXEC);
    if (fd < 0) {
        SetErrorFromErrno(errno);
        return nullptr;
    }
    auto section = std::make_shared<Section>();
    // Handed over before the size is set, so that the failure path below closes the descriptor
    // through the destructor.
    section->fd = fd;
    section->size = size;
    section->writable = true;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // EINVAL means here that the size is too large, which is reported as lack of memory and
        // not as a bad name.
        SetErrorFromErrno(errno == EINVAL ? ENOMEM : errno);
        return nullptr;
    }
    return section;
}

// Opens a section another process made. The source is asked when the name is someone else's.
std::shared_ptr<Section> OpenForeign(const std::string& posixName, bool write) {
    int fd = ::shm_open(posixName.c_str(), write ? O_RDWR : O_RDONLY, 0);
    // Only a read-only request that was denied goes to the source; a refused request for writing
    // fails at once.
    if (fd < 0 && errno == EACCES && !write) {
        if (SectionSource source = Shared().source.load()) fd = source(posixName);
        // The source may have left another errno, and the caller is to see the original denial.
        if (fd < 0) errno = EACCES;
    }
    if (fd < 0) {
        SetErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    auto section = std::make_shared<Section>();
    section->fd = fd;
    section->size = static_cast<uint64_t>(st.st_size);
    section->writable = write;
    return section;
}

// For a name that is taken this still returns a handle, with ERROR_ALREADY_EXISTS as the last
// error; the requested size and mode are then ignored. Null means failure.
HANDLE CreateNamed(const std::string& posixName, uint64_t size, bool write, mode_t mode) {
    if (std::shared_ptr<Section> existing = FindCreated(posixName)) {
        HANDLE handle = NewHandle(std::move(existing), write);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    Sections().Add(posixName);
    // O_EXCL makes creating and finding distinguishable: EEXIST means that the object was already
    // there and has to be opened instead.
    const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        // Saved because updating the list makes system calls of its own.
        const int error = errno;
        Sections().Remove(posixName);
        if (error != EEXIST) {
            SetErrorFromErrno(error);
            return nullptr;
        }
        std::shared_ptr<Section> foreign = OpenForeign(posixName, write);
        if (!foreign) return nullptr;
        HANDLE handle = NewHandle(std::move(foreign), write);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    auto section = std::make_shared<Section>();
    section->fd = fd;
    section->size = size;
    section->writable = true;
    section->creator = ::getpid();
    section->posixName = posixName;  // from here on the section removes its name when it goes
    // Reserve the pages now: a full shared-memory file system fails here rather than with a bus
    // error at the first write into the view.
    int error = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    // posix_fallocate returns its error number and does not set errno, unlike the calls around it.
    if (error == 0) error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    // Drops the write bits, so 0600 becomes 0400. The descriptor opened above stays writable, but
    // an unprivileged process, even of the same user, can no longer open the name for writing.
    if (error == 0 && ::fchmod(fd, mode & 0444) != 0) error = errno;
    if (error != 0) {
        SetErrorFromErrno(error == EINVAL ? ENOMEM : error);
        // Dropping the section here undoes the creation: its destructor unlinks the name, takes it
        // off the list and closes the descriptor.
        return nullptr;
    }
    {
        std::lock_guard lock(Shared().mutex);
        // Entered only once the size, pages and mode are set, so FindCreated cannot hand out a
        // half-made section.
        Shared().created[posixName] = section;
    }
    HANDLE handle = NewHandle(std::move(section), write);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateForFile(HANDLE file, uint64_t size, bool write) {
    auto object = lookupHandleAs<detail::FileObject>(file);
    if (!object) return nullptr;
    // Read access is required even for a writable section, because a shared file mapping needs a
    // readable descriptor.
    if ((write && !object->writable) || !object->readable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(object->fd, &st) != 0) {
        SetErrorFromErrno(errno);
        return nullptr;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // A size of zero stands for the file's current length; an empty file then has nothing to map
    // and is refused below.
    if (size == 0) size = fileSize;
    if (size == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    // Only a writable section may grow the file. With a file of 1000 bytes and a size of 4096, the
    // 3096 bytes from offset 1000 are reserved.
    if (size > fileSize) {
        if (!write) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The blocks are reserved as the file grows, so that a full disk fails here and not as a
        // fault while the view is written; where the file system cannot reserve, the file is
        // only extended.
        int grown =
            ::fallocate(object->fd, 0, static_cast<off_t>(fileSize), static_cast<off_t>(size - fileSize));
        if (grown != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
            grown = ::ftruncate(object->fd, static_cast<off_t>(size));
        }
        if (grown != 0) {
            // An EINVAL is reported as a full disk, not as the bad name it would otherwise become.
            SetErrorFromErrno(errno == EINVAL ? EFBIG : errno);
            return nullptr;
        }
    }
    // Its own descriptor, so that the file handle may be closed before the section.
    const int fd = ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetErrorFromErrno(errno);
        return nullptr;
    }
    auto section = std::make_shared<Section>();
    section->fd = fd;
    // May be less than the file's length; views are then limited to this part.
    section->size = size;
    section->writable = write;
    HANDLE handle = NewHandle(std::move(section), write);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

bool PosixNameOf(LPCWSTR name, std::string* posixName) {
    return SectionPosixName(std::u16string_view(name, wcslen(name)), posixName);
}

}  // namespace

// Letters, digits, '-' and '_' are kept, a backslash becomes '.', and any other byte becomes '%'
// and two hex digits: "Global\My pool" gives "/hx.Global.My%20pool". A dot in the name becomes
// %2E, so it cannot clash with a backslash, and '/' becomes %2F, so the leading slash is the only
// one, which CleanStaleSections checks for.
bool SectionPosixName(std::u16string_view name, std::string* posixName) {
    std::optional<std::string> utf8;
    if (!name.empty() && name.find(u'\0') == std::u16string_view::npos) utf8 = utf16ToUtf8(name);
    if (!utf8) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "/hx.";
    // Works on UTF-8 bytes, so one character can take several escapes: U+00E9 becomes %C3%A9. The
    // byte is unsigned because its high half serves as an index.
    for (const unsigned char c : *utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == '\\') {
            out += '.';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        if (out.size() > kMaxPosixName) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
    }
    *posixName = std::move(out);
    return true;
}

// Returns how many objects were unlinked, and 0 when the folder cannot be used. Lists of living
// creators and of this process are left alone.
size_t CleanStaleSections() {
    const RuntimeFolderHandle folder = RuntimeFolder("shm");
    if (!folder) return 0;
    const int listing = ::dup(folder.fd());  // fdopendir takes the descriptor it reads
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0) ::close(listing);
        return 0;
    }
    // The names are collected first, so that the folder is not changed while it is being read.
    std::vector<std::string> lists;
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        // Lets through pids only, which skips ".", ".." and the temporary ".new" files.
        if (!file.empty() && file.find_first_not_of("0123456789") == std::string::npos) lists.push_back(file);
    }
    ::closedir(dir);
    size_t removed = 0;
    for (const std::string& file : lists) {
        const long pid = std::strtol(file.c_str(), nullptr, 10);
        if (pid == ::getpid()) continue;
        const int fd = ::openat(folder.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(got));
        ::close(fd);
        std::istringstream in(text);
        std::string line;
        // A file without the start line cannot be matched to a process and is left in place.
        if (!std::getline(in, line) || line.rfind("start ", 0) != 0) continue;
        const std::string start = line.substr(6);
        // A pid may have been reused, so the start times are compared as well: with "start 5000"
        // listed and 9000 found now, the creator is gone.
        const std::string now = ProcessStartTime(pid);
        if (!now.empty() && now == start) continue;  // the creator lives
        while (std::getline(in, line)) {
            // Only names this family makes: "/hx." and no further '/'.
            if (line.rfind("/hx.", 0) != 0 || line.find('/', 1) != std::string::npos) continue;
            // A listed name may have no object, as names are listed before creation; only
            // successful unlinks are counted.
            if (::shm_unlink(line.c_str()) == 0) ++removed;
        }
        ::unlinkat(folder.fd(), file.c_str(), 0);
    }
    return removed;
}

// Null is allowed and turns the source off, since OpenForeign tests it before the call.
void SetSectionSource(SectionSource source) { Shared().source.store(source); }

// Finds only sections this process created and still holds; the caller owns the returned
// descriptor. Reopening matters, as a dup would carry the original's write access along.
int OpenOwnSectionReadOnly(const std::string& posixName) {
    std::shared_ptr<Section> section = FindCreated(posixName);
    if (!section) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    // A new open file description for reading, of the very object this process holds.
    const int fd = ::open(("/proc/self/fd/" + std::to_string(section->fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) SetErrorFromErrno(errno);
    return fd;
}

}  // namespace platform

using platform::MappingHandle;
using platform::Section;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name) {
    // SEC_COMMIT is dropped and changes nothing; any other flag beside the page protection makes
    // the comparison fail.
    const DWORD page = protect & ~SEC_COMMIT;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool write = page == PAGE_READWRITE;
    mode_t mode = 0600;
    if (attributes && attributes->lpSecurityDescriptor) {
        const auto* descriptor = static_cast<const platform::SecurityDescriptor*>(attributes->lpSecurityDescriptor);
        if (descriptor->magic != platform::kDescriptorMagic) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        mode = descriptor->mode;
    }
    // A high part of 1 and a low part of 0 make 4 GiB.
    const uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    // An empty name counts as no name.
    const bool named = name && *name;
    std::string posixName;
    if (named && !platform::PosixNameOf(name, &posixName)) return nullptr;
    if (file != INVALID_HANDLE_VALUE) {
        if (named) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return platform::CreateForFile(file, size, write);
    }
    // Without a file there is no length to fall back on, so zero is refused here. The upper limit
    // keeps the later casts to off_t from turning negative.
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (named) return platform::CreateNamed(posixName, size, write, mode);
    std::shared_ptr<Section> section = platform::AnonymousSection(size);
    if (!section) return nullptr;
    HANDLE handle = platform::NewHandle(std::move(section), write);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    if (!name || !(desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string posixName;
    if (!platform::PosixNameOf(name, &posixName)) return nullptr;
    const bool write = desiredAccess & FILE_MAP_WRITE;
    // Own sections are looked up first: their mode no longer allows opening for writing, so
    // another writable handle has to share the existing descriptor.
    std::shared_ptr<Section> section = platform::FindCreated(posixName);
    if (!section) section = platform::OpenForeign(posixName, write);
    if (!section) return nullptr;
    HANDLE handle = platform::NewHandle(std::move(section), write);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow, SIZE_T bytes) {
    auto handle = platform::lookupHandleAs<MappingHandle>(mapping);
    if (!handle) return nullptr;
    int protection = PROT_READ;
    int flags = MAP_SHARED;
    if (desiredAccess & FILE_MAP_WRITE) {
        // Both must allow writing: the handle as it was requested, the section as its descriptor
        // was opened.
        if (!handle->writable || !handle->section->writable) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        protection |= PROT_WRITE;
    } else if (desiredAccess == FILE_MAP_COPY) {
        // A private copy needs only a readable descriptor, so no write check is made; what is
        // written stays in this process and never reaches the section.
        protection |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (!(desiredAccess & FILE_MAP_READ)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uint64_t offset = (static_cast<uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
    if (offset % kAllocationGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    const uint64_t size = handle->section->size;
    // The offset is tested first so that the subtraction cannot wrap. In a section of 10000 bytes,
    // at offset 0, a request for 10001 is refused, and 0 maps all 10000.
    if (offset >= size || bytes > size - offset) {
        SetLastError(offset >= size && bytes == 0 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const size_t length = bytes ? bytes : static_cast<size_t>(size - offset);
    void* base = ::mmap(nullptr, length, protection, flags, handle->section->fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        // Failures other than a denied access are reported as lack of memory.
        platform::SetErrorFromErrno(errno == EACCES ? EACCES : ENOMEM);
        return nullptr;
    }
    {
        std::lock_guard lock(platform::Shared().mutex);
        platform::Shared().views[reinterpret_cast<uintptr_t>(base)] = platform::View{handle->section, length};
    }
    SetLastError(ERROR_SUCCESS);
    return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    // Declared outside the locked block, so that the section's destructor, which takes the same
    // mutex, cannot run while it is held.
    platform::View view;
    {
        std::lock_guard lock(platform::Shared().mutex);
        auto& views = platform::Shared().views;
        // Only the exact address MapViewOfFile returned is found; one inside the view is refused.
        auto it = views.find(reinterpret_cast<uintptr_t>(base));
        if (it == views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        // The entry goes before the memory is unmapped. In the other order, another thread could
        // be given the same address in between, and this would erase its new entry.
        views.erase(it);
    }
    ::munmap(const_cast<void*>(base), view.length);
    return TRUE;  // the section may go here, outside the lock
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
    if (!text || !descriptor || revision != SDDL_REVISION_1 || platform::wcscmp(text, platform::kPoolSddl) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Allocated with malloc and passed to the caller, who owns it from then on.
    auto* made = static_cast<platform::SecurityDescriptor*>(std::malloc(sizeof(platform::SecurityDescriptor)));
    if (!made) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    made->magic = platform::kDescriptorMagic;
    // The same mode CreateFileMappingW uses when it is given no descriptor.
    made->mode = 0600;
    *descriptor = made;
    if (size) *size = sizeof(platform::SecurityDescriptor);
    return TRUE;
}
