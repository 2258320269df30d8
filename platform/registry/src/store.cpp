/*
 * Keeps a registry tree in memory and mirrors it in one checksummed text file that several
 * processes can share. Reads and writes run a callback on the tree under a mutex, after refresh
 * has compared the file's identity with the cached one and parsed the file again if it differs. A
 * write also takes a lock on a neighbouring file, refreshes once more under it, and saves through
 * a temporary file and a rename if the callback reports a change. serialize and parse must stay
 * exact inverses. A refused or damaged file is left alone and calls fail with ERROR_BADDB until
 * its identity changes.
 */
#include "store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <span>

#include "platform/errors.h"
#include "platform/strings.h"

namespace hx::registry {

// ---------------------------------------------------------------------------------------------
// Names

int compareNames(std::u16string_view a, std::u16string_view b) {
    const int c = platform::compareNoCase(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Tree

Key* Key::findSubkey(std::u16string_view n) const {
    // Relies on subkeys being sorted by compareNames. The search stops at the first name that is
    // not smaller, which may be a different one: looking for "Beta" among "Alpha" and "Gamma"
    // lands on "Gamma", so the name is compared again before it counts as found.
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                               [](const std::unique_ptr<Key>& k, std::u16string_view v) {
                                   return compareNames(k->name, v) < 0;
                               });
    return it != subkeys.end() && sameName((*it)->name, n) ? it->get() : nullptr;
}

// Inserts at the sorted position that findSubkey depends on. It does not look for a duplicate, so
// callers check with findSubkey first. The returned pointer survives later insertions, because the
// vector moves the owning pointers and not the keys.
Key* Key::addSubkey(std::u16string n, uint64_t newId, uint64_t now) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), n,
                               [](const std::unique_ptr<Key>& k, std::u16string_view v) {
                                   return compareNames(k->name, v) < 0;
                               });
    auto key = std::make_unique<Key>();
    key->id = newId;
    key->name = std::move(n);
    key->lastWrite = now;
    return subkeys.insert(it, std::move(key))->get();
}

// Matches by address, not by name. Erasing the owning pointer destroys the key and the subkeys it
// owns, so pointers to them are invalid afterwards.
void Key::removeSubkey(const Key* k) {
    std::erase_if(subkeys, [k](const std::unique_ptr<Key>& p) { return p.get() == k; });
}

// Values are not sorted, hence the linear scan. The result points into values, so adding or
// removing values can invalidate it.
Value* Key::findValue(std::u16string_view n) {
    for (auto& v : values)
        if (sameName(v.name, n)) return &v;
    return nullptr;
}

// Casting away const is sound here because the other overload changes nothing.
const Value* Key::findValue(std::u16string_view n) const { return const_cast<Key*>(this)->findValue(n); }

Tree::Tree() {
    roots[0].id = 1;
    roots[0].name = u"HKLM";
    roots[1].id = 2;
    roots[1].name = u"HKCU";
    for (auto& r : roots) r.fixed = true;
    // The roots hold ids 1 and 2, so 3 is the first free one. parse replaces these ids and nextId
    // with those from the file.
    nextId = 3;
}

// Can be repeated: keys already there are reused and just the missing ones are added with fresh
// ids. It changes the tree in memory alone; the added keys reach the file with the next save.
void Tree::ensureSkeleton(uint64_t now) {
    // Constant tables with no destructor: registry calls can come from threads that outlive the
    // process's static destruction (thread-pool workers are never joined).
    using Path = std::array<std::u16string_view, 3>;
    static constexpr Path machine[] = {{u"SOFTWARE"},
                                       {u"SOFTWARE", u"Classes"},
                                       {u"SOFTWARE", u"Wow6432Node"},
                                       {u"SOFTWARE", u"Wow6432Node", u"Classes"}};
    static constexpr Path user[] = {{u"Software"}, {u"Software", u"Classes"}, {u"Software", u"Classes", u"Wow6432Node"}};
    auto add = [&](Key& root, std::span<const Path> paths) {
        for (const Path& path : paths) {
            Key* k = &root;
            for (std::u16string_view name : path) {
                // Shorter paths leave the remaining array slots empty, and an empty name ends the
                // path.
                if (name.empty()) break;
                Key* next = k->findSubkey(name);
                if (!next) next = k->addSubkey(std::u16string(name), nextId++, now);
                k = next;
            }
            // Just the last key of a path is marked, which is why each prefix has its own entry in
            // the tables. The text form does not carry the flag, so it is set again after a load,
            // also on keys that came from the file.
            k->fixed = true;
        }
    };
    add(root(Hive::Machine), machine);
    add(root(Hive::User), user);
}

uint64_t nowFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    // FILETIME counts 100 ns steps from 1601, so a second is 10000000 steps and nanoseconds are
    // divided by 100. One second after the Unix epoch gives 116444736010000000.
    return kUnixEpochAsFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// ---------------------------------------------------------------------------------------------
// Text form (see FORMAT.md)

namespace {

// The trailing space belongs to the magic, so nextId follows directly and parse sees the header as
// three tokens.
constexpr std::string_view kMagic = "HXREG 1 ";
const char kHex[] = "0123456789abcdef";

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    // The bytes must be unsigned: a negative char would be sign-extended and alter the upper bits
    // of the hash. Overflow in the multiplication wraps, as FNV-1a intends.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Printable ASCII stays as it is; everything else, and the characters the format itself uses,
// becomes %XXXX (one UTF-16 unit). Lossless for any UTF-16, unpaired surrogates included.
void appendName(std::string& out, std::u16string_view name) {
    // An empty name still needs a visible token between the spaces. A real '@' is written as
    // %0040, so the two cannot be confused.
    if (name.empty()) {
        out += '@';
        return;
    }
    for (char16_t c : name) {
        // Space, newline and backslash separate fields, records and path levels, so none of them
        // may appear raw: "My Key" becomes "My%0020Key".
        if (c > 0x20 && c < 0x7F && c != '%' && c != '\\' && c != '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        }
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses appendName and refuses raw characters that it would have escaped. On false, out may
// hold part of the name.
bool readName(std::string_view token, std::u16string& out) {
    out.clear();
    if (token == "@") return true;
    if (token.empty()) return false;
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '%') {
            // The fourth digit must still lie inside the token: "%0020" has size 5 and passes at i
            // = 0, while "%002" has size 4 and is refused.
            if (i + 4 >= token.size()) return false;
            unsigned v = 0;
            for (size_t j = 1; j <= 4; ++j) {
                const int d = hexDigit(token[i + j]);
                if (d < 0) return false;
                v = v * 16 + static_cast<unsigned>(d);
            }
            out += static_cast<char16_t>(v);
            i += 4;
        } else if (c > 0x20 && c < 0x7F && c != '\\' && c != '@') {
            out += static_cast<char16_t>(c);
        } else {
            return false;
        }
    }
    return true;
}

// The whole token has to be a number that fits T, so "12x", an empty token and an overflowing
// value are all refused.
template <typename T>
bool readNumber(std::string_view token, T& out) {
    if (token.empty()) return false;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    return ec == std::errc() && p == token.data() + token.size();
}

// Empty tokens are kept, so a doubled or trailing space changes the token count instead of going
// unnoticed. Even an empty line yields one token, which lets parse read tok[0] unchecked. The
// views point into the line and must not outlive its text.
std::vector<std::string_view> splitTokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while (pos <= line.size()) {
        const size_t space = line.find(' ', pos);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        tokens.push_back(line.substr(pos, end - pos));
        if (space == std::string_view::npos) break;
        pos = space + 1;
    }
    return tokens;
}

// Writes a key, then its values, then its subkeys. parse needs this order: values go to the latest
// key, and a parent must exist before its children. The path arrives already escaped.
void writeKey(std::string& out, const Key& key, const std::string& path) {
    out += "K ";
    out += std::to_string(key.id);
    out += ' ';
    out += std::to_string(key.lastWrite);
    out += ' ';
    out += path;
    if (!key.className.empty()) {
        out += ' ';
        appendName(out, key.className);
    }
    out += '\n';
    for (const auto& v : key.values) {
        out += "V ";
        out += std::to_string(v.type);
        out += ' ';
        appendName(out, v.name);
        out += ' ';
        // Empty data is written as '-' so that the record keeps its four tokens.
        if (v.data.empty()) out += '-';
        for (BYTE b : v.data) {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
        out += '\n';
    }
    for (const auto& sub : key.subkeys) {
        std::string subPath = path;
        subPath += '\\';
        appendName(subPath, sub->name);
        writeKey(out, *sub, subPath);
    }
}

}  // namespace

std::string serialize(const Tree& tree) {
    std::string out(kMagic);
    out += std::to_string(tree.nextId);
    out += '\n';
    writeKey(out, tree.root(Hive::Machine), "HKLM");
    writeKey(out, tree.root(Hive::User), "HKCU");
    char end[32];
    // The hash covers the header and the records before this line, up to and including their last
    // newline. parse has to hash the same span.
    std::snprintf(end, sizeof end, "E %016llx\n", static_cast<unsigned long long>(fnv1a(out)));
    out += end;
    return out;
}

// Fills tree as it goes, so on failure the tree may be half built and the caller must discard it;
// why then holds the reason.
bool parse(std::string_view text, Tree& tree, std::string& why) {
    tree = Tree();
    auto fail = [&](size_t lineNo, const char* what) {
        why = lineNo ? "line " + std::to_string(lineNo) + ": " + what : what;
        return false;
    };
    if (text.substr(0, kMagic.size()) != kMagic) return fail(0, "not a registry store (bad header)");
    const size_t endPos = text.rfind("\nE ");
    if (endPos == std::string_view::npos || text.back() != '\n')
        return fail(0, "incomplete (no end record)");
    const std::string_view body = text.substr(0, endPos + 1);
    // Skips the three characters of "\nE " and leaves out the final newline. With a text of 40
    // bytes and endPos 20, the line starts at 23 and has 40 - 20 - 4 = 16 digits. The text ends in
    // a newline and the marker in a space, so the subtraction cannot go below zero.
    const std::string_view endLine = text.substr(endPos + 3, text.size() - endPos - 4);
    uint64_t sum = 0;
    auto [p, ec] = std::from_chars(endLine.data(), endLine.data() + endLine.size(), sum, 16);
    if (ec != std::errc() || p != endLine.data() + endLine.size() || endLine.size() != 16)
        return fail(0, "bad end record");
    if (sum != fnv1a(body)) return fail(0, "checksum mismatch");

    std::set<uint64_t> ids;
    bool seenRoot[2] = {false, false};
    Key* current = nullptr;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < body.size()) {
        // body ends with a newline, so one is found for each line.
        const size_t nl = body.find('\n', pos);
        const std::string_view line = body.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        const auto tok = splitTokens(line);
        if (lineNo == 1) {
            if (tok.size() != 3 || !readNumber(tok[2], tree.nextId)) return fail(lineNo, "bad header");
            continue;
        }
        if (tok[0] == "K") {
            if (tok.size() != 4 && tok.size() != 5) return fail(lineNo, "bad key record");
            uint64_t id = 0, lastWrite = 0;
            // Ids must be unique and below nextId, or a key created later could get an id already
            // in use. With nextId 7, ids 1 to 6 are accepted, once each.
            if (!readNumber(tok[1], id) || !readNumber(tok[2], lastWrite) || id == 0 || id >= tree.nextId ||
                !ids.insert(id).second)
                return fail(lineNo, "bad key id or time");
            std::vector<std::u16string> names;
            std::string_view path = tok[3];
            for (size_t start = 0;;) {
                const size_t bs = path.find('\\', start);
                std::u16string name;
                if (!readName(path.substr(start, bs == std::string_view::npos ? bs : bs - start), name) ||
                    name.empty())
                    return fail(lineNo, "bad key path");
                names.push_back(std::move(name));
                if (bs == std::string_view::npos) break;
                start = bs + 1;
            }
            int hive = names[0] == u"HKLM" ? 0 : names[0] == u"HKCU" ? 1 : -1;
            if (hive < 0) return fail(lineNo, "unknown hive");
            Key* key = &tree.roots[hive];
            if (names.size() == 1) {
                if (seenRoot[hive]) return fail(lineNo, "hive listed twice");
                seenRoot[hive] = true;
                key->id = id;
            } else {
                if (!seenRoot[hive]) return fail(lineNo, "key before its hive");
                // Walks the parents between the hive and the last name. For HKLM\A\B it looks up
                // A, and B is then added below it.
                for (size_t i = 1; i + 1 < names.size(); ++i) {
                    key = key->findSubkey(names[i]);
                    if (!key) return fail(lineNo, "key before its parent");
                }
                // addSubkey does not check for duplicates, and two equal names would make the
                // sorted lookup ambiguous.
                if (key->findSubkey(names.back())) return fail(lineNo, "key listed twice");
                key = key->addSubkey(names.back(), id, lastWrite);
            }
            key->lastWrite = lastWrite;
            if (tok.size() == 5 && (!readName(tok[4], key->className) || key->className.empty()))
                return fail(lineNo, "bad class name");
            // The value records that follow belong to this key until the next key record.
            current = key;
        } else if (tok[0] == "V") {
            if (!current) return fail(lineNo, "value before any key");
            Value v;
            if (tok.size() != 4 || !readNumber(tok[1], v.type) || !readName(tok[2], v.name))
                return fail(lineNo, "bad value record");
            if (current->findValue(v.name)) return fail(lineNo, "value listed twice");
            const std::string_view hex = tok[3];
            if (hex != "-") {
                if (hex.size() % 2) return fail(lineNo, "bad value data");
                v.data.reserve(hex.size() / 2);
                for (size_t i = 0; i < hex.size(); i += 2) {
                    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
                    if (hi < 0 || lo < 0) return fail(lineNo, "bad value data");
                    v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
                }
            }
            current->values.push_back(std::move(v));
        } else {
            return fail(lineNo, "unknown record");
        }
    }
    if (!seenRoot[0] || !seenRoot[1]) return fail(0, "a hive is missing");
    if (ids.count(0)) return fail(0, "bad key id");
    return true;
}

// ---------------------------------------------------------------------------------------------
// The file

}  // namespace hx::registry

// The first usable source wins: the explicit path as given, then an absolute XDG_STATE_HOME, then
// the home folder from HOME or the password database. An empty result means no place was found,
// which read and write report as a failure. It is worked out anew for each call, so a changed
// environment leads refresh to the new path.
std::string platform::RegistryStorePath() {
    if (const char* p = std::getenv("HX_REGISTRY_PATH"); p && *p) return p;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') return std::string(s) + "/hxstack/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.local/state/hxstack/registry";
}

namespace hx::registry {

namespace {

// A store beyond this is refused: no registry of this system comes near it, and a device file
// named as the store must not grow memory without bound.
constexpr uint64_t kMaxStoreBytes = 64ull << 20;

LONG errnoStatus(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

// Takes the error number as an argument because cleanup calls before it may overwrite errno.
// Returning the status lets callers report and return in one step.
LONG ioFailure(const char* what, const std::string& path, int err) {
    std::fprintf(stderr, "registry: cannot %s \"%s\": %s\n", what, path.c_str(), std::strerror(err));
    return errnoStatus(err);
}

// Creates the folders above the store (0700, like the state directory itself).
int makeParents(const std::string& path) {
    // Starts after a leading slash and stops at each later one, so "/a/b/store" creates "/a" and
    // "/a/b" but not the store itself.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

std::string parentDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// False with errno EFBIG once more than `limit` bytes arrive.
bool readAll(int fd, std::string& out, uint64_t limit) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        // Checked after each chunk, so the text exceeds the limit by at most one buffer. A file of
        // exactly the limit is accepted.
        if (out.size() > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, since repeating it might never finish.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Holds the exclusive cross-process lock for one read-modify-write. The lock file is opened anew
// each time: a descriptor inherited over fork() would share its lock with the parent.
class FileLock {
public:
    // Blocks until the lock is granted, and starts over when a signal interrupts the wait. The
    // constructor cannot return a failure, so the caller must check error() before relying on the
    // lock.
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err_ = errno;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    int error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

}  // namespace

Store& Store::instance() {
    static Store* store = new Store();  // never destroyed: handles may be used during exit
    return *store;
}

// Unknown makes the next refresh read the file again. tree_ keeps its old content, so it must not
// be used before that refresh.
void Store::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::Unknown;
}

// On ERROR_SUCCESS tree_ matches the file, or is the bare skeleton if there is none. The caller
// must hold mutex_.
LONG Store::refresh(const std::string& path) {
    if (path != path_) {
        forget();
        path_ = path;
    }
    // Non-blocking, so a FIFO named as the store cannot stall the open; only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT) return ioFailure("open", path, err);
        // The skeleton is built once when the file is first found missing, and kept over later
        // calls so that changes of state are the only cause of a rebuild.
        if (state_ != State::Absent) {
            forget();
            tree_ = Tree();
            tree_.ensureSkeleton(nowFileTime());
            state_ = State::Absent;
        }
        return ERROR_SUCCESS;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return ioFailure("examine", path, err);
    }
    Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    // Damaged is cached as well, so an unchanged bad file is neither parsed nor reported again.
    if ((state_ == State::Loaded || state_ == State::Damaged) && id == identity_) {
        ::close(fd);
        return state_ == State::Damaged ? ERROR_BADDB : ERROR_SUCCESS;
    }
    const char* refusal = !S_ISREG(st.st_mode)                   ? "is not a regular file"
                          : static_cast<uint64_t>(st.st_size) > kMaxStoreBytes ? "is larger than 64 MiB"
                                                                               : nullptr;
    std::string text;
    if (!refusal && !readAll(fd, text, kMaxStoreBytes)) {
        if (errno != EFBIG) {
            const int err = errno;
            ::close(fd);
            return ioFailure("read", path, err);
        }
        refusal = "is larger than 64 MiB";  // it grew while being read
    }
    if (refusal) {
        // Reported once per file, like a damaged store; the file is left as it is.
        std::fprintf(stderr,
                     "registry: the store \"%s\" %s; it is left as it is and every registry call fails "
                     "with ERROR_BADDB until it is replaced by a store file or removed\n",
                     path.c_str(), refusal);
        // forget sets the state to Unknown, so it has to come before the new identity and state
        // are stored.
        forget();
        ::close(fd);
        identity_ = id;
        tree_ = Tree();
        state_ = State::Damaged;
        return ERROR_BADDB;
    }
    forget();
    // Holding the file open keeps its inode in use, so a file that replaces it cannot get the same
    // inode number and pass for the cached one.
    fd_ = fd;
    identity_ = id;
    std::string why;
    // Parsing into a local keeps a half-built tree out of tree_ when parse fails.
    Tree loaded;
    if (!parse(text, loaded, why)) {
        // Reported once per damaged file; the file is never rewritten while it is damaged.
        std::fprintf(stderr,
                     "registry: the store \"%s\" is damaged (%s); it is left as it is and every registry "
                     "call fails with ERROR_BADDB until it is repaired or removed\n",
                     path.c_str(), why.c_str());
        tree_ = Tree();
        state_ = State::Damaged;
        return ERROR_BADDB;
    }
    tree_ = std::move(loaded);
    tree_.ensureSkeleton(nowFileTime());
    state_ = State::Loaded;
    return ERROR_SUCCESS;
}

// Writes a complete new file and renames it over the store, so another process opens either the
// old content or the new. The process id keeps temporary names of different processes apart. The
// caller must hold the mutex and the file lock.
LONG Store::save(const std::string& path) {
    const std::string text = serialize(tree_);
    const std::string tmp = path + ".new-" + std::to_string(getpid());
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ioFailure("create", tmp, errno);
    // The order matters: the data is synced before the rename, or a crash could leave the store's
    // name on an incomplete file. A failed step stops the ones after it.
    if (!writeAll(fd, text) || fsync(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        unlink(tmp.c_str());
        return ioFailure("write", path, err);
    }
    // The rename is durable only once the folder is synced.
    if (const int dir = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    struct stat st{};
    // Taken after the rename, because renaming can change the file's ctime and an earlier identity
    // would not match at the next refresh.
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        forget();
        return ERROR_SUCCESS;  // saved; the next call simply reads it again
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    // Recording the identity of the file just written spares the next refresh from parsing it
    // again.
    identity_ = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    state_ = State::Loaded;
    return ERROR_SUCCESS;
}

// Takes no file lock, because save replaces the store by rename and an opened file therefore stays
// complete. f runs under the mutex, and references into the tree must not be kept after it
// returns.
LONG Store::read(const std::function<LONG(const Tree&)>& f) {
    std::lock_guard lock(mutex_);
    const std::string path = platform::RegistryStorePath();
    if (path.empty()) return ioFailure("locate", "(no HX_REGISTRY_PATH and no home folder)", ENOENT);
    if (const LONG st = refresh(path); st != ERROR_SUCCESS) return st;
    return f(tree_);
}

// f must set changed whenever it alters the tree; otherwise the change stays in memory and is not
// saved.
LONG Store::write(const std::function<LONG(Tree&, bool&)>& f) {
    std::lock_guard lock(mutex_);
    const std::string path = platform::RegistryStorePath();
    if (path.empty()) return ioFailure("locate", "(no HX_REGISTRY_PATH and no home folder)", ENOENT);
    // A store that is refused is refused before anything is made beside it.
    if (const LONG st = refresh(path); st != ERROR_SUCCESS) return st;
    if (const int err = makeParents(path)) return ioFailure("create the folder of", path, err);
    // The lock sits on a separate file because save replaces the store itself, and a lock on the
    // replaced file would not hold off a process that opens the new one. It is held until this
    // function returns, so it covers the save.
    FileLock fileLock(path + ".lock");
    if (fileLock.error()) return ioFailure("lock", path + ".lock", fileLock.error());
    // Another process may have saved between the first refresh and the lock. Without this second
    // look, its changes would be overwritten.
    if (const LONG st = refresh(path); st != ERROR_SUCCESS) return st;
    bool changed = false;
    const LONG st = f(tree_, changed);
    // changed alone decides about saving, so an error from f does not prevent it; f's own status
    // is returned either way unless the save fails.
    if (!changed) return st;
    if (const LONG saved = save(path); saved != ERROR_SUCCESS) {
        forget();  // drop the unsaved change; the next call reads the file again
        return saved;
    }
    return st;
}

}  // namespace hx::registry
