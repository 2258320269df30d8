/*
 * Carries out the wide-character registry calls on a tree of keys that the store lends out. A call
 * on a key turns its HKEY into a private OpenKey copy, parses names and view bits, and then enters
 * Store::read or Store::write with a lambda. Inside the lambda the key is found afresh by hive,
 * path and id, since handles hold no pointer into the tree. A lambda that alters the tree sets
 * `changed` before it returns success. The handle table is separate from the store and has its own
 * mutex, which is released before the store is entered.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/strings.h"
#include "store.h"

using hx::registry::Hive;
using hx::registry::Key;
using hx::registry::Store;
using hx::registry::Tree;
using hx::registry::Value;
using hx::registry::sameName;

namespace {

// Part of KEY_ALL_ACCESS, so the predefined roots pass the check for it in deleteKey.
constexpr REGSAM kDelete = 0x00010000;  // the standard DELETE right
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

using Path = std::vector<std::u16string>;

// What a handle stands for: a key by its place and its id, so that a handle to a deleted key
// stays dead even when a key of the same name is created again.
struct OpenKey {
    Hive hive = Hive::Machine;
    // Names from the hive's root down, after redirection: a 32-bit handle already has Wow6432Node
    // in here.
    Path path;
    uint64_t id = 0;  // 0: a predefined root, always there
    REGSAM access = 0;
    // The view that later calls through this handle inherit when they pass neither WOW64 bit.
    bool view32 = false;
    bool classesRoot = false;  // HKEY_CLASSES_ROOT: sub-keys are looked up in HKCU first
};

// A handle is the address of its entry, so handles of the several copies of this library that
// modules of one process may carry never collide: each copy refuses the others' handles.
class HandleTable {
public:
    HKEY add(OpenKey key) {
        // The entry is allocated on its own, so its address, and with it the handle, stays the
        // same when the map takes ownership or rehashes.
        auto entry = std::make_unique<OpenKey>(std::move(key));
        const auto h = reinterpret_cast<uintptr_t>(entry.get());
        std::lock_guard lock(mutex_);
        handles_.emplace(h, std::move(entry));
        return reinterpret_cast<HKEY>(h);
    }
    // Hands out a copy made under the lock, so a call already under way keeps its data when
    // another thread closes the handle.
    std::optional<OpenKey> find(HKEY h) {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
        if (it == handles_.end()) return std::nullopt;
        return *it->second;
    }
    bool remove(HKEY h) {
        // Declared before the lock because locals are destroyed in reverse order: the mutex is
        // released first, then the entry is freed.
        std::unique_ptr<OpenKey> entry;  // freed outside the lock
        std::lock_guard lock(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
        if (it == handles_.end()) return false;
        entry = std::move(it->second);
        handles_.erase(it);
        return true;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::unique_ptr<OpenKey>> handles_;  // GUARDED_BY(mutex_)
};

HandleTable& handles() {
    static HandleTable* table = new HandleTable();  // outlives every static destructor
    return *table;
}

// Resolves a handle into `out`. Predefined roots get id 0, full access and the native view without
// touching the table. `out` is filled with full access before the table is searched, so a caller
// must not use it when the result is ERROR_INVALID_HANDLE.
LONG baseOf(HKEY h, OpenKey& out) {
    out = OpenKey{};
    out.access = KEY_ALL_ACCESS;
    if (h == HKEY_LOCAL_MACHINE) {
        out.hive = Hive::Machine;
    } else if (h == HKEY_CURRENT_USER) {
        out.hive = Hive::User;
    } else if (h == HKEY_CLASSES_ROOT) {
        out.hive = Hive::Machine;
        out.path = {u"SOFTWARE", u"Classes"};
        out.classesRoot = true;
    } else {
        auto found = handles().find(h);
        if (!found) return ERROR_INVALID_HANDLE;
        out = std::move(*found);
    }
    return ERROR_SUCCESS;
}

bool isPredefined(HKEY h) { return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT; }

size_t wideLength(LPCWSTR s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// Null and the empty string give the same empty view, which is why either one names a key's
// unnamed value. The view borrows the caller's text, so it must not outlive the call.
std::u16string_view wideView(LPCWSTR s) { return s ? std::u16string_view(s, wideLength(s)) : std::u16string_view(); }

// Splits "a\b\c" into names; one trailing backslash is allowed, empty names in between are not.
LONG splitPath(LPCWSTR subKey, Path& out) {
    out.clear();
    std::u16string_view s = wideView(subKey);
    // "a\b\" becomes {a, b}, and a lone backslash or null becomes the empty path, which means the
    // base key itself. "\a" and "a\\b" each produce an empty name and are refused below.
    if (!s.empty() && s.back() == u'\\') s.remove_suffix(1);
    if (s.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    for (;;) {
        const size_t bs = s.find(u'\\', start);
        const std::u16string_view name = s.substr(start, bs == std::u16string_view::npos ? bs : bs - start);
        // On failure `out` may already hold the names before the bad one, so callers drop it and
        // return the status.
        if (name.empty() || name.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        out.emplace_back(name);
        if (bs == std::u16string_view::npos) return ERROR_SUCCESS;
        start = bs + 1;
    }
}

// Chooses the view for one call: both bits together are refused, one bit decides, and neither
// keeps the handle's own view.
LONG viewOf(REGSAM sam, bool inherited, bool& view32) {
    const REGSAM wow = sam & KEY_WOW64_RES;
    if (wow == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    view32 = wow == KEY_WOW64_32KEY ? true : wow == KEY_WOW64_64KEY ? false : inherited;
    return ERROR_SUCCESS;
}

// The 32-bit view keeps its own copy of HKLM\SOFTWARE and of HKCU\Software\Classes under Wow6432Node.
void redirect(Hive hive, Path& p, bool view32) {
    if (!view32) return;
    // The position where Wow6432Node goes. HKLM {SOFTWARE, Classes, X} becomes {SOFTWARE,
    // Wow6432Node, Classes, X}, while HKCU {Software, Classes, X} becomes {Software, Classes,
    // Wow6432Node, X}.
    const size_t at = hive == Hive::Machine ? 1 : 2;
    if (p.size() < at) return;
    if (!sameName(p[0], u"Software")) return;
    if (hive == Hive::User && !sameName(p[1], u"Classes")) return;
    // Paths kept in 32-bit handles come through here again whenever a sub-key is opened from them.
    // Without this test {SOFTWARE, Wow6432Node, X} would gain a second Wow6432Node.
    if (p.size() > at && sameName(p[at], u"Wow6432Node")) return;
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), u"Wow6432Node");
}

// Walks from the hive's root and gives nullptr at the first missing name; an empty path gives the
// root itself.
Key* locate(Tree& tree, Hive hive, const Path& path) {
    Key* k = &tree.root(hive);
    for (const auto& name : path) {
        k = k->findSubkey(name);
        if (!k) return nullptr;
    }
    return k;
}

// Shares the walk above by casting const away, and returns a const pointer so that readers cannot
// change the tree through it.
const Key* locate(const Tree& tree, Hive hive, const Path& path) {
    return locate(const_cast<Tree&>(tree), hive, path);
}

// The key a handle stands for, or ERROR_KEY_DELETED when it is gone.
template <typename TreeT>
LONG keyOf(TreeT& tree, const OpenKey& base, auto*& out) {
    out = locate(tree, base.hive, base.path);
    // A path match is not enough. If a handle holds id 7 and its key was deleted and created again
    // as id 12, the path is found but the ids differ, so the handle stays dead. Id 0 skips the
    // comparison.
    if (!out || (base.id != 0 && out->id != base.id)) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// One candidate place for a key, with redirection already applied.
struct Target {
    Hive hive;
    Path path;
};

// Where a sub-key of base lies, in both places HKEY_CLASSES_ROOT may mean.
std::vector<Target> targetsOf(const OpenKey& base, const Path& sub, bool view32) {
    std::vector<Target> targets;
    // For HKEY_CLASSES_ROOT\X this puts HKCU\Software\Classes\X ahead of HKLM\SOFTWARE\Classes\X.
    // With no sub-key there is just the HKLM place. The list is never empty, which findTarget
    // relies on when it takes the last element.
    if (base.classesRoot && !sub.empty()) {
        Path user = {u"Software", u"Classes"};
        user.insert(user.end(), sub.begin(), sub.end());
        redirect(Hive::User, user, view32);
        targets.push_back({Hive::User, std::move(user)});
    }
    Path full = base.path;
    full.insert(full.end(), sub.begin(), sub.end());
    redirect(base.hive, full, view32);
    targets.push_back({base.hive, std::move(full)});
    return targets;
}

// The existing key among the targets (HKCU before HKLM), or the last target with nullptr.
template <typename TreeT>
auto findTarget(TreeT& tree, const std::vector<Target>& targets, const Target*& which) {
    // `which` points into `targets`, so the vector must live as long as the pointer is used.
    for (const auto& t : targets) {
        if (auto* k = locate(tree, t.hive, t.path)) {
            which = &t;
            return k;
        }
    }
    // Nothing exists yet, so `which` names the place where RegCreateKeyExW will build the key: for
    // HKEY_CLASSES_ROOT that is HKLM.
    which = &targets.back();
    return decltype(locate(tree, targets.back().hive, targets.back().path))(nullptr);
}

LONG checkAccess(const OpenKey& key, REGSAM needed) {
    // Every needed bit must be present: a KEY_READ handle (0x20019) lacks KEY_SET_VALUE (0x2) and
    // cannot set a value.
    return (key.access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

REGSAM grantedAccess(REGSAM sam) {
    // The view bits are no rights; the handle keeps the view in view32 instead.
    sam &= ~KEY_WOW64_RES;
    return (sam & MAXIMUM_ALLOWED) ? KEY_ALL_ACCESS : sam;
}

// Copies a name into a caller's WCHAR buffer of *count units; on success *count is the length
// without the zero, else ERROR_MORE_DATA and *count is the size needed with it.
LONG copyName(std::u16string_view name, LPWSTR buffer, LPDWORD count) {
    // For "abc" the count must be at least 4. Success then leaves 3 in it, while a count of 3
    // fails, leaves 4 and does not touch the buffer. Both pointers must be non-null.
    if (name.size() + 1 > *count) {
        *count = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Copies data into a caller's buffer of *size bytes; no buffer only asks the size.
LONG copyData(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
    if (!size) return ERROR_SUCCESS;
    // Saved first because the real size overwrites *size whether or not the copy succeeds; that is
    // how a caller learns what to allocate after ERROR_MORE_DATA.
    const DWORD have = *size;
    *size = static_cast<DWORD>(data.size());
    if (!buffer) return ERROR_SUCCESS;
    if (data.size() > have) return ERROR_MORE_DATA;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

// %NAME% is replaced by the environment variable's value; unknown names stay as they are.
std::u16string expandEnvironment(std::u16string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const size_t close = s[i] == u'%' ? s.find(u'%', i + 1) : std::u16string_view::npos;
        // The name between the signs must not be empty, so "%%" is copied as it stands.
        if (close != std::u16string_view::npos && close > i + 1) {
            const std::string name = platform::toUtf8(s.substr(i + 1, close - i - 1));
            if (const char* v = std::getenv(name.c_str())) {
                out += platform::toUtf16(std::string_view(v));
                i = close + 1;
                continue;
            }
        }
        // After an unknown name just one unit is copied, so its closing sign can still open the
        // next name. With A unset and B set to x, "%A%B%" gives "%Ax". Inserted values are not
        // scanned again.
        out += s[i++];
    }
    return out;
}

bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text data as RegGetValue returns it: whole UTF-16 units ending in a zero (two for REG_MULTI_SZ).
std::vector<BYTE> terminated(std::vector<BYTE> data, DWORD type) {
    // An odd trailing byte is completed with a zero byte, so the tests below see whole units.
    if (data.size() % 2) data.push_back(0);
    auto endsWithZero = [&](size_t fromEnd) {
        return data.size() >= 2 * fromEnd && data[data.size() - 2 * fromEnd] == 0 &&
               data[data.size() - 2 * fromEnd + 1] == 0;
    };
    if (!endsWithZero(1)) data.insert(data.end(), {0, 0});
    // A list holding "a" and one zero (4 bytes) grows to 6 bytes. Empty data ends as a single zero
    // unit of 2 bytes and gets no second one.
    if (type == REG_MULTI_SZ && data.size() > 2 && !endsWithZero(2)) data.insert(data.end(), {0, 0});
    return data;
}

DWORD typeFlag(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        // No flag stands for other types, so RegGetValueW returns them only under RRF_RT_ANY.
        default: return 0;
    }
}

// Removes every sub-key and value below key, keeping the keys every store has.
void clearBranch(Key& key, uint64_t now) {
    key.values.clear();
    // A key that is not fixed goes with its whole branch. A fixed one stays, but is emptied in the
    // same way.
    std::erase_if(key.subkeys, [&](std::unique_ptr<Key>& sub) {
        if (!sub->fixed) return true;
        clearBranch(*sub, now);
        return false;
    });
    key.lastWrite = now;
}

// Looks below the key and not at the key itself, so deleteKey tests target->fixed separately.
bool holdsFixed(const Key& key) {
    for (const auto& sub : key.subkeys)
        if (sub->fixed || holdsFixed(*sub)) return true;
    return false;
}

// Common body of the three delete calls. `wholeTree` allows sub-keys to go along and lets a null
// sub-key mean "empty this key"; without it a null name is refused and a key with sub-keys is left
// alone.
LONG deleteKey(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool wholeTree) {
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (wholeTree) {
        // Rights are checked for tree deletion alone; a plain key deletion does not depend on
        // those the handle was opened with.
        if (LONG st = checkAccess(base, kDelete | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) return st;
    } else if (!lpSubKey) {
        return ERROR_INVALID_PARAMETER;
    }
    bool view32 = false;
    if (LONG st = viewOf(samDesired, base.view32, view32)) return st;
    Path sub;
    if (LONG st = splitPath(lpSubKey, sub)) return st;
    return Store::instance().write([&](Tree& tree, bool& changed) -> LONG {
        Key* baseKey = nullptr;
        if (LONG st = keyOf(tree, base, baseKey)) return st;
        const uint64_t now = hx::registry::nowFileTime();
        // The base key survives here, so handles to it stay usable, whereas handles to the removed
        // keys below it now get ERROR_KEY_DELETED.
        if (wholeTree && sub.empty()) {
            clearBranch(*baseKey, now);
            changed = true;
            return ERROR_SUCCESS;
        }
        const auto targets = targetsOf(base, sub, view32);
        const Target* where = nullptr;
        // An empty but non-null name deletes the handle's own key. findTarget is not called then
        // and `where` stays null, hence the same test again for the path and the hive below.
        Key* target = sub.empty() ? baseKey : findTarget(tree, targets, where);
        if (!target) return ERROR_FILE_NOT_FOUND;
        // Checked before anything is removed, so a branch with a fixed key somewhere inside is
        // refused whole instead of being half deleted.
        if (target->fixed || (wholeTree && holdsFixed(*target))) return ERROR_ACCESS_DENIED;
        if (!wholeTree && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
        Path parentPath = sub.empty() ? base.path : where->path;
        const Hive hive = sub.empty() ? base.hive : where->hive;
        parentPath.pop_back();
        // Cannot be null: the target was just reached by walking through its parent in this same
        // tree.
        Key* parent = locate(tree, hive, parentPath);
        parent->removeSubkey(target);
        parent->lastWrite = now;
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
    // The result is cleared right after this test, so a later failure leaves the caller with a
    // null handle and not an old one.
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    bool view32 = false;
    if (LONG st = viewOf(samDesired, base.view32, view32)) return st;
    Path sub;
    if (LONG st = splitPath(lpSubKey, sub)) return st;
    OpenKey opened;
    const LONG st = Store::instance().read([&](const Tree& tree) -> LONG {
        const Key* baseKey = nullptr;
        // The base handle must still be alive even when the full path exists, so a sub-key cannot
        // be opened through a handle whose key was replaced. A null or empty sub-key gives a
        // second handle to the base key.
        if (LONG s = keyOf(tree, base, baseKey)) return s;
        const auto targets = targetsOf(base, sub, view32);
        const Target* where = nullptr;
        const Key* k = findTarget(tree, targets, where);
        if (!k) return ERROR_FILE_NOT_FOUND;
        // The place where the key was found is stored, and classesRoot stays false: a key found in
        // HKCU through HKEY_CLASSES_ROOT is from here on a plain HKCU key.
        opened.hive = where->hive;
        opened.path = where->path;
        opened.id = k->id;
        return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    opened.access = grantedAccess(samDesired);
    opened.view32 = view32;
    *phkResult = handles().add(std::move(opened));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    // Unlike RegOpenKeyExW, a null sub-key is an error here; an empty one opens the base key.
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // Volatile keys and links would need a lifetime and a target the store does not keep.
    if (dwOptions & (REG_OPTION_VOLATILE | 0x2u)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    bool view32 = false;
    if (LONG st = viewOf(samDesired, base.view32, view32)) return st;
    Path sub;
    if (LONG st = splitPath(lpSubKey, sub)) return st;
    const std::u16string className(wideView(lpClass));
    OpenKey opened;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    // Searching and creating happen in one write, so no gap between two store calls lets another
    // writer create the key first. If the key exists, `changed` is left alone.
    const LONG st = Store::instance().write([&](Tree& tree, bool& changed) -> LONG {
        Key* baseKey = nullptr;
        if (LONG s = keyOf(tree, base, baseKey)) return s;
        const auto targets = targetsOf(base, sub, view32);
        const Target* where = nullptr;
        Key* k = findTarget(tree, targets, where);
        if (!k) {
            // The right to create is needed only when something is missing; opening an existing
            // key this way does not ask for it.
            if (LONG s = checkAccess(base, KEY_CREATE_SUB_KEY)) return s;
            const uint64_t now = hx::registry::nowFileTime();
            k = &tree.root(where->hive);
            // Starts at the hive's root because the target may lie outside the base key's hive or
            // path. With A present and "A\B\C" wanted from the root, B and C are added with new
            // ids, and A and B get a new write time.
            for (const auto& name : where->path) {
                Key* next = k->findSubkey(name);
                if (!next) {
                    k->lastWrite = now;
                    next = k->addSubkey(name, tree.nextId++, now);
                }
                k = next;
            }
            // Set on the last key only; keys added on the way down are not given the caller's
            // class.
            k->className = className;
            disposition = REG_CREATED_NEW_KEY;
            changed = true;
        }
        opened.hive = where->hive;
        opened.path = where->path;
        opened.id = k->id;
        return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    opened.access = grantedAccess(samDesired);
    opened.view32 = view32;
    *phkResult = handles().add(std::move(opened));
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined roots have no table entry, so closing one succeeds and changes nothing.
    if (isPredefined(hKey)) return ERROR_SUCCESS;
    return handles().remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_QUERY_VALUE)) return st;
    const std::u16string_view name = wideView(lpValueName);
    return Store::instance().read([&](const Tree& tree) -> LONG {
        const Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        const Value* v = key->findValue(name);
        if (!v) return ERROR_FILE_NOT_FOUND;
        // Written before the copy, so the type is known even when the buffer is missing or too
        // small.
        if (lpType) *lpType = v->type;
        return copyData(v->data, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    const std::u16string_view name = wideView(lpValueName);
    if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_SET_VALUE)) return st;
    // The caller's bytes are copied before the store is entered. Null data with a count of 0
    // passes the check above and stores an empty value.
    std::vector<BYTE> data(lpData, lpData + cbData);
    return Store::instance().write([&](Tree& tree, bool& changed) -> LONG {
        Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        Value* v = key->findValue(name);
        if (!v) {
            // New values go to the end and existing ones are changed in place, which keeps
            // RegEnumValueW in first-set order. The pointer is taken after push_back, since growth
            // may move the elements.
            key->values.push_back(Value{std::u16string(name), dwType, {}});
            v = &key->values.back();
        }
        v->type = dwType;
        v->data = std::move(data);
        key->lastWrite = hx::registry::nowFileTime();
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    const DWORD wanted = dwFlags & RRF_RT_ANY;
    const bool expand = !(dwFlags & RRF_NOEXPAND);
    // Refuses an empty type filter, a buffer without a size, and both views at once. A filter
    // naming REG_EXPAND_SZ is refused too unless RRF_NOEXPAND is given, because expansion turns
    // such a value into REG_SZ before the filter is applied.
    if (!wanted || (pvData && !pcbData) || (expand && wanted != RRF_RT_ANY && (wanted & RRF_RT_REG_EXPAND_SZ)) ||
        (dwFlags & (RRF_SUBKEY_WOW6432KEY | RRF_SUBKEY_WOW6464KEY)) ==
            (RRF_SUBKEY_WOW6432KEY | RRF_SUBKEY_WOW6464KEY))
        return ERROR_INVALID_PARAMETER;
    // Kept aside because copyData overwrites *pcbData, and zeroOnFailure must clear the caller's
    // original buffer size, not the value's size.
    const DWORD capacity = pcbData ? *pcbData : 0;
    auto zeroOnFailure = [&](LONG st) {
        if (st != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && pvData && capacity)
            std::memset(pvData, 0, capacity);
        return st;
    };

    HKEY key = hkey;
    HKEY opened = nullptr;
    // Without a sub-key the caller's own handle is used: it must carry KEY_QUERY_VALUE, and the
    // view flags have no effect.
    if (lpSubKey && *lpSubKey) {
        REGSAM sam = KEY_QUERY_VALUE;
        if (dwFlags & RRF_SUBKEY_WOW6432KEY) sam |= KEY_WOW64_32KEY;
        if (dwFlags & RRF_SUBKEY_WOW6464KEY) sam |= KEY_WOW64_64KEY;
        if (LONG st = RegOpenKeyExW(hkey, lpSubKey, 0, sam, &opened)) return zeroOnFailure(st);
        key = opened;
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD size = 0;
    // Asks for the size, then reads. The two calls are separate store reads, so a value that grew
    // from 4 to 10 bytes in between gives ERROR_MORE_DATA with got = 10, and the loop tries again
    // with 10. One that shrank is cut to `got`.
    LONG st = RegQueryValueExW(key, lpValue, nullptr, &type, nullptr, &size);
    while (st == ERROR_SUCCESS) {
        data.resize(size);
        DWORD got = size;
        st = RegQueryValueExW(key, lpValue, nullptr, &type, data.data(), &got);
        if (st == ERROR_MORE_DATA) {  // changed by another writer in between
            size = got;
            st = ERROR_SUCCESS;
            continue;
        }
        data.resize(got);
        break;
    }
    // Closed before the status is looked at, so a failed query does not leave the temporary handle
    // in the table.
    if (opened) RegCloseKey(opened);
    if (st != ERROR_SUCCESS) return zeroOnFailure(st);

    if (type == REG_EXPAND_SZ && expand) {
        std::vector<BYTE> text = terminated(std::move(data), type);
        // The terminating zero is left out of the expansion and added again below. With X set to
        // ab, "%X%" is 8 bytes when terminated, 3 units go in, 2 come out, and the result takes (2
        // + 1) * 2 = 6 bytes.
        const std::u16string expanded =
            expandEnvironment(std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size() / 2 - 1));
        data.resize((expanded.size() + 1) * 2);
        std::memcpy(data.data(), expanded.c_str(), data.size());
        type = REG_SZ;
    } else if (isText(type)) {
        data = terminated(std::move(data), type);
    }
    if (wanted != RRF_RT_ANY) {
        if (!(typeFlag(type) & wanted)) return zeroOnFailure(ERROR_UNSUPPORTED_TYPE);
        // RRF_RT_DWORD also lets REG_BINARY through, but only when it is 4 bytes long; the QWORD
        // test below asks for 8 in the same way.
        if (type == REG_BINARY && wanted == RRF_RT_DWORD && data.size() != 4)
            return zeroOnFailure(ERROR_DATATYPE_MISMATCH);
        if (type == REG_BINARY && wanted == RRF_RT_QWORD && data.size() != 8)
            return zeroOnFailure(ERROR_DATATYPE_MISMATCH);
    }
    // Applies under RRF_RT_ANY as well, since RegSetValueExW stores number types with whatever
    // length it is given.
    if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8))
        return zeroOnFailure(ERROR_DATATYPE_MISMATCH);
    if (pdwType) *pdwType = type;
    return zeroOnFailure(copyData(data, static_cast<LPBYTE>(pvData), pcbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_SET_VALUE)) return st;
    const std::u16string_view name = wideView(lpValueName);
    return Store::instance().write([&](Tree& tree, bool& changed) -> LONG {
        Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        const auto before = key->values.size();
        std::erase_if(key->values, [&](const Value& v) { return sameName(v.name, name); });
        // An unchanged count means that no name matched; `changed` stays unset and the key keeps
        // its write time.
        if (key->values.size() == before) return ERROR_FILE_NOT_FOUND;
        key->lastWrite = hx::registry::nowFileTime();
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_ENUMERATE_SUB_KEYS)) return st;
    return Store::instance().read([&](const Tree& tree) -> LONG {
        const Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        // The index counts in the tree as it is at this call. Keys added or deleted between calls
        // can shift the others, so a loop that deletes as it goes should not simply count upwards.
        if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const Key& sub = *key->subkeys[dwIndex];
        LONG st = copyName(sub.name, lpName, lpcchName);
        if (lpClass) {
            // The class is copied even if the name did not fit, so one call reports both needed
            // sizes.
            if (LONG s = copyName(sub.className, lpClass, lpcchClass)) st = s;
        }
        if (lpftLastWriteTime) {
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(sub.lastWrite);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(sub.lastWrite >> 32);
        }
        return st;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_QUERY_VALUE)) return st;
    return Store::instance().read([&](const Tree& tree) -> LONG {
        const Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = key->values[dwIndex];
        // Name and data are both tried before a status is chosen, so after ERROR_MORE_DATA both
        // counts are up to date and one retry can fix both buffers.
        const LONG nameSt = copyName(v.name, lpValueName, lpcchValueName);
        const LONG dataSt = copyData(v.data, lpData, lpcbData);
        if (lpType) *lpType = v.type;
        return nameSt != ERROR_SUCCESS ? nameSt : dataSt;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if (LONG st = baseOf(hKey, base)) return st;
    if (LONG st = checkAccess(base, KEY_QUERY_VALUE)) return st;
    return Store::instance().read([&](const Tree& tree) -> LONG {
        const Key* key = nullptr;
        if (LONG s = keyOf(tree, base, key)) return s;
        // Name and class lengths are in WCHARs without the terminating zero, so a buffer for
        // RegEnumKeyExW needs one more; data lengths are in bytes. With nothing to measure they
        // stay 0.
        size_t maxSub = 0, maxClass = 0, maxName = 0, maxData = 0;
        for (const auto& sub : key->subkeys) {
            maxSub = std::max(maxSub, sub->name.size());
            maxClass = std::max(maxClass, sub->className.size());
        }
        for (const auto& v : key->values) {
            maxName = std::max(maxName, v.name.size());
            maxData = std::max(maxData, v.data.size());
        }
        if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(maxSub);
        if (lpcbMaxClassLen) *lpcbMaxClassLen = static_cast<DWORD>(maxClass);
        if (lpcValues) *lpcValues = static_cast<DWORD>(key->values.size());
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
        if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) {
            lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(key->lastWrite);
            lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(key->lastWrite >> 32);
        }
        // Comes last so that the counts above are filled in even when the class buffer is too
        // small. Without a buffer, *lpcchClass gets the length without the zero.
        if (lpClass) return copyName(key->className, lpClass, lpcchClass);
        if (lpcchClass) *lpcchClass = static_cast<DWORD>(key->className.size());
        return ERROR_SUCCESS;
    });
}

// Passing 0 for the access bits makes viewOf keep the handle's own view, here and in
// RegDeleteTreeW.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return deleteKey(hKey, lpSubKey, 0, false); }

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD /*Reserved*/) {
    return deleteKey(hKey, lpSubKey, samDesired, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return deleteKey(hKey, lpSubKey, 0, true); }
