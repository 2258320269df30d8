#pragma once
// The registry's contents in memory, their text form, and the file that holds them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace hx::registry {

enum class Hive { Machine = 0, User = 1 };

// Case-insensitive, case-preserving names.
int compareNames(std::u16string_view a, std::u16string_view b);
inline bool sameName(std::u16string_view a, std::u16string_view b) { return compareNames(a, b) == 0; }

struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct Key {
    uint64_t id = 0;  // never reused in one store, so a handle can tell a re-created key from its own
    std::u16string name;
    std::u16string className;
    uint64_t lastWrite = 0;  // FILETIME ticks
    bool fixed = false;      // hive roots and the keys every store has; never deleted
    std::vector<std::unique_ptr<Key>> subkeys;  // sorted by compareNames
    std::vector<Value> values;                  // in the order they were first set

    Key* findSubkey(std::u16string_view n) const;
    Key* addSubkey(std::u16string n, uint64_t newId, uint64_t now);
    void removeSubkey(const Key* k);
    Value* findValue(std::u16string_view n);
    const Value* findValue(std::u16string_view n) const;
};

struct Tree {
    uint64_t nextId = 1;
    Key roots[2];  // indexed by Hive

    Tree();
    Key& root(Hive h) { return roots[static_cast<int>(h)]; }
    const Key& root(Hive h) const { return roots[static_cast<int>(h)]; }
    // The keys every store has (SOFTWARE, Classes, Wow6432Node), marked fixed; added where missing.
    void ensureSkeleton(uint64_t now);
};

uint64_t nowFileTime();

std::string serialize(const Tree& tree);
// False with a reason when the text is not a whole, well-formed store.
bool parse(std::string_view text, Tree& tree, std::string& why);

// The one store of the process. Calls run under one mutex; writes also hold an exclusive flock on
// "<store>.lock" across processes, and every call first re-reads the file if it changed.
class Store {
public:
    static Store& instance();

    // f sees the current contents; its status is returned.
    LONG read(const std::function<LONG(const Tree&)>& f);
    // f may change the contents and then sets changed; the store is saved before the lock is released.
    LONG write(const std::function<LONG(Tree&, bool& changed)>& f);

private:
    enum class State { Unknown, Absent, Loaded, Damaged };
    struct Identity {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Identity&) const = default;
    };

    LONG refresh(const std::string& path);
    LONG save(const std::string& path);
    void forget();

    std::mutex mutex_;
    std::string path_;              // GUARDED_BY(mutex_)
    State state_ = State::Unknown;  // GUARDED_BY(mutex_)
    // The loaded file stays open so its inode cannot be reused by a later file. GUARDED_BY(mutex_)
    int fd_ = -1;
    Identity identity_;  // GUARDED_BY(mutex_)
    Tree tree_;          // GUARDED_BY(mutex_)
};

}  // namespace hx::registry
