/*
 * Holds the helpers shared by the plug-ins for paths, environment, registry values and folder
 * searches. Callers pass UTF-16 text; where a POSIX call does the work, the text is turned into
 * UTF-8 first and results are turned back. Failures are reported through the result, as an empty
 * text, an empty variant, nullopt or false, so callers test the value they get. The functions
 * share no state, and reg_key keeps its key open from construction to destruction.
 */
#include "brev/corefacil.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace brev {

namespace {

// Backslashes become slashes because the POSIX calls that take this path treat a backslash as an
// ordinary character of a name.
std::string narrow(const std::u16string& path) {
    std::string text = platform::toUtf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace

std::u16string variant::text() const {
    if (kind_ == kind::text) return text_;
    if (kind_ == kind::integer) return platform::toUtf16(std::to_string(integer_));
    return {};
}

std::u16string module_path(const void* address) {
    HMODULE module = nullptr;
    // The lookup leaves the module's reference count unchanged, so there is nothing to free
    // afterwards.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module))
        return {};
    std::vector<WCHAR> buffer(1024);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means the name was cut off, so only a smaller length
        // is accepted. Otherwise the buffer doubles, from 1024 to 2048 and so on, and the call is
        // repeated.
        if (length < buffer.size()) return std::u16string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// Both separators count. "/a/b" gives "/a" and "/a" gives "/", while a bare name gives an empty
// text.
std::u16string directory(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"/\\");
    if (slash == std::u16string::npos) return {};
    return slash == 0 ? u"/" : path.substr(0, slash);
}

std::u16string make_path(const std::u16string& relative, const std::u16string& base, bool folder) {
    // An empty relative part gives the base itself, and a relative part that starts with '/'
    // replaces the base. Otherwise a separator is added only where the base lacks one: "net/v4"
    // under "/opt/app" gives "/opt/app/net/v4".
    std::u16string joined = relative.empty()                              ? base
                            : relative.front() == u'/' || base.empty()    ? relative
                            : base.back() == u'/' || base.back() == u'\\' ? base + relative
                                                                          : base + u"/" + relative;
    std::replace(joined.begin(), joined.end(), u'\\', u'/');
    // A folder is named without a trailing separator.
    while (folder && joined.size() > 1 && joined.back() == u'/') joined.pop_back();
    return joined;
}

// An unset variable gives nullopt, which keeps it apart from one that is set but empty.
std::optional<std::u16string> environment(const std::u16string& name) {
    const char* value = std::getenv(platform::toUtf8(name).c_str());
    if (!value) return std::nullopt;
    return platform::toUtf16(value);
}

bool set_environment(const std::u16string& name, const std::u16string& value) {
    return ::setenv(platform::toUtf8(name).c_str(), platform::toUtf8(value).c_str(), 1) == 0;
}

std::u16string format_message(DWORD code) {
    std::string text = platform::systemMessage(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return platform::toUtf16(text);
}

// Compares device and inode numbers, so two spellings of a path or a link to the file count as the
// same. A path that can't be read matches nothing.
bool is_same_file(const std::u16string& first, const std::u16string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(narrow(first).c_str(), &a) == 0 && ::stat(narrow(second).c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace system_helper {

// Passes the pieces in order until the callback returns true, and returns whether it did. Empty
// pieces are passed too: "a::b" split at ':' gives "a", "" and "b", and an empty text gives one
// empty piece.
bool split(const std::u16string& text, char16_t separator, bool (*piece)(const std::u16string&, void*),
           void* context) {
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        if (piece(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start),
                  context))
            return true;
        if (end == std::u16string::npos) return false;
        start = end + 1;
    }
}

}  // namespace system_helper

namespace filesystem_helper {

namespace {

struct walk {
    std::string root;  // real path of the folder
    std::string pattern;
    hit_callback hit;
    void* context;
};

// The character after the prefix has to be a separator: with the root "/a/b", "/a/b/c" is inside
// and "/a/bc" is not. A root of "/" already ends in one.
bool inside(const std::string& root, const std::string& real) {
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                            (root.back() == '/' || real[root.size()] == '/'));
}

// Returns true when a hit asked to stop.
bool visit(const walk& w, const std::string& relative) {
    const std::string folder = relative.empty() ? w.root : w.root + "/" + relative;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return false;
    // The names are collected and the listing closed before any descent, so deep trees don't hold
    // one open directory per level. Sorting makes the order the same on each run.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const std::string entryRelative = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        // lstat describes a link itself, so links can be told apart and checked before they are
        // followed.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            // A link is followed only when its target lies inside the root; st then describes the
            // target, and isDirectory below depends on that.
            if (!::realpath(path.c_str(), real) || !inside(w.root, real) || ::stat(real, &st) != 0) continue;
            // A link to a folder that holds it would walk for ever.
            if (S_ISDIR(st.st_mode) && inside(real, folder)) continue;
        }
        const bool isDirectory = S_ISDIR(st.st_mode);
        // FNM_PERIOD keeps '*' from matching a leading dot, so "*.brev" passes over ".x.brev". The
        // pattern limits what is reported, not which folders are entered, and a folder is reported
        // before its contents.
        if (::fnmatch(w.pattern.c_str(), name.c_str(), FNM_PERIOD) == 0 &&
            w.hit(platform::toUtf16(entryRelative), isDirectory, w.context))
            return true;
        if (isDirectory && visit(w, entryRelative)) return true;
    }
    return false;
}

}  // namespace

bool find_files_recursive(const std::u16string& folder, const std::u16string& pattern,
                          const std::u16string& filter, bool follow_all, hit_callback hit, void* context) {
    // A filter or follow_all is not supported and ends the search before it starts. False
    // therefore means that no hit stopped the search, not that nothing was found.
    if (!hit || !filter.empty() || follow_all) return false;
    char real[PATH_MAX];
    if (!::realpath(narrow(folder).c_str(), real)) return false;
    return visit({real, platform::toUtf8(pattern), hit, context}, "");
}

}  // namespace filesystem_helper

reg_key::reg_key(const std::u16string& root, const std::u16string& path) {
    // Any other root name leaves the key unopened, and value then returns an empty variant.
    HKEY base = root == u"HKLM" ? HKEY_LOCAL_MACHINE : root == u"HKCU" ? HKEY_CURRENT_USER : nullptr;
    HKEY key = nullptr;
    if (base && RegOpenKeyExW(base, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) key_ = key;
}

reg_key::~reg_key() {
    if (key_) RegCloseKey(static_cast<HKEY>(key_));
}

variant reg_key::value(const std::u16string& name) const {
    if (!key_) return {};
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(static_cast<HKEY>(key_), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
        return {};
    // The first query gave only the size. The extra room keeps the buffer from being empty when
    // the value has no data.
    std::vector<BYTE> data(size + sizeof(WCHAR));
    if (RegQueryValueExW(static_cast<HKEY>(key_), name.c_str(), nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    if (type == REG_DWORD && size == 4) {
        DWORD number = 0;
        std::copy_n(data.begin(), 4, reinterpret_cast<BYTE*>(&number));
        // Widened from an unsigned number, so 0xFFFFFFFF becomes 4294967295 and not -1.
        return int64_t(number);
    }
    if (type == REG_QWORD && size == 8) {
        uint64_t number = 0;
        std::copy_n(data.begin(), 8, reinterpret_cast<BYTE*>(&number));
        return int64_t(number);
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::u16string text(size / sizeof(WCHAR), u'\0');
        std::copy_n(data.begin(), text.size() * sizeof(WCHAR), reinterpret_cast<BYTE*>(text.data()));
        // Registry text may or may not carry a terminator. Eight bytes holding "abc" and a zero
        // give four units, cut here to three.
        if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
        return text;
    }
    return {};
}

}  // namespace brev
