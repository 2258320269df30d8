/*
 * Counts the distinct blocks that remote processes hold, and refuses more once a process or its
 * user has reached a bound. HoldBlock and GiveBlock must pair up, one give for each successful
 * hold. Both work on one ledger shared by the whole program under a single mutex, and both skip
 * callers whose connection is 0.
 */
#include "service/com/PeerBlocks.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "service/common/LogUtil.h"

namespace kiv::com {

namespace {

struct ProcessBlocks {
    std::unordered_map<const void*, uint32_t> holds;  // block -> its holds for the process
    bool userCounted = false;  // the blocks count against the process's user too
    bool warned = false;       // a refusal is logged once while the process holds blocks
};

struct Ledger {
    std::mutex mutex;
    std::unordered_map<DWORD, ProcessBlocks> processes;  // GUARDED_BY(mutex)
    std::unordered_map<DWORD, uint32_t> users;           // GUARDED_BY(mutex): blocks per user
};

Ledger& TheLedger() {
    static auto* ledger = new Ledger;  // rundowns may run while the process exits
    return *ledger;
}

}  // namespace

bool HoldBlock(const Peer& process, const void* block) {
    if (process.connection == 0) return true;
    const uint32_t processBound = MaxBlocksPerProcess();
    const uint32_t userBound = MaxBlocksPerUser();
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto [entry, added] = ledger.processes.try_emplace(process.pid);  // may throw: nothing changed yet
    ProcessBlocks& held = entry->second;
    // Decided once, when the process's entry is made, so that GiveBlock takes from the user count
    // just what was added here.
    if (added) held.userCounted = !Trusted(process);
    auto hold = held.holds.find(block);
    if (hold != held.holds.end()) {
        ++hold->second;
        return true;
    }
    uint32_t& user = ledger.users[process.uid];
    // A process holding nothing gets its first block whatever its user holds: with a user bound of
    // 16 and 16 held, a new process still makes it 17. Its second block needs room under the
    // process bound and, if it is untrusted, under the user bound too.
    const bool room = held.holds.empty() ||
                      (held.holds.size() < processBound && (!held.userCounted || user < userBound));
    if (!room) {
        if (!std::exchange(held.warned, true))
            TQ_LOG(tqsdk::LOG_WARN,
                   "process %u (user %u) holds %u blocks, its user %u: its streams lose frames and its locks fail "
                   "until it gives one back",
                   static_cast<unsigned>(process.pid), static_cast<unsigned>(process.uid),
                   static_cast<unsigned>(held.holds.size()), user);
        // The lookup above made an entry of 0 for a user with no counted blocks; drop it again.
        if (user == 0) ledger.users.erase(process.uid);
        return false;
    }
    try {
        held.holds.emplace(block, 1);
    } catch (...) {
        // Undo the entries made above, so that a failed insertion leaves no empty process or user
        // behind.
        if (held.holds.empty()) ledger.processes.erase(entry);
        if (user == 0) ledger.users.erase(process.uid);
        throw;
    }
    if (held.userCounted) ++user;
    else if (user == 0) ledger.users.erase(process.uid);
    return true;
}

void GiveBlock(const Peer& process, const void* block) {
    if (process.connection == 0) return;
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto entry = ledger.processes.find(process.pid);
    if (entry == ledger.processes.end()) return;
    auto hold = entry->second.holds.find(block);
    if (hold == entry->second.holds.end()) return;
    // Repeated holds of one block count once against the bounds: three holds need three gives
    // before the block leaves the ledger.
    if (--hold->second > 0) return;
    entry->second.holds.erase(hold);
    if (entry->second.userCounted) {
        auto user = ledger.users.find(process.uid);
        if (user != ledger.users.end() && --user->second == 0) ledger.users.erase(user);
    }
    if (entry->second.holds.empty()) ledger.processes.erase(entry);
}

uint32_t BlocksHeldByProcess(DWORD pid) {
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto entry = ledger.processes.find(pid);
    return entry == ledger.processes.end() ? 0 : static_cast<uint32_t>(entry->second.holds.size());
}

// Two untrusted processes of one user holding the same block count as 2 here; blocks of trusted
// processes are left out.
uint32_t BlocksHeldByUser(DWORD uid) {
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto user = ledger.users.find(uid);
    return user == ledger.users.end() ? 0 : user->second;
}

uint32_t MaxBlocksPerProcess() {
    static const uint32_t bound = BoundSetting("HX_CLIENT_LOCKED_BLOCKS_MAX", 1, 8, 4);
    return bound;
}

uint32_t MaxBlocksPerUser() {
    static const uint32_t bound = BoundSetting("HX_CLIENT_USER_BLOCKS_MAX", 1, 1024, 16);
    return bound;
}

}  // namespace kiv::com
