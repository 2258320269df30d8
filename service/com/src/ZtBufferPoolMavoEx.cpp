/*
 * Hands out free image buffers from a set of pools that grows on demand, and finds the buffer an
 * image address belongs to. Initialize makes the first pool and must succeed before GetFreeBuffer
 * can return anything. GetFreeBuffer walks the pools in order and clones the newest one when none
 * has a free block. The set's lock guards the pool list and a parallel list of weak pointers to
 * the pools' memory, which the address lookups search. Each set also registers itself in a
 * process-wide list, so that a lookup can cover them all.
 */
#include "service/com/ZtBufferPoolMavo.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "PoolMemory.h"
#include "kiv/ScopeLog.h"
#include "service/common/LogUtil.h"

using kiv::pool::PoolMemory;

namespace {

// Every set of the process, for FindByImageInProcess. Lock order: this mutex, then a set's lock.
// Never destroyed: sets with static storage may outlive any static of this unit.
std::mutex& SetsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<CZtBufferPoolMavoEx*>& Sets() {
    static auto* sets = new std::vector<CZtBufferPoolMavoEx*>;
    return *sets;
}

}  // namespace

size_t CZtBufferPoolMavoEx::MaxPoolsSetting() { return kiv::com::BoundSetting("HX_FRAME_POOLS_MAX", 1, 1024, 8); }

CZtBufferPoolMavoEx::CZtBufferPoolMavoEx() : CZtBufferPoolMavoEx(MaxPoolsSetting()) {}

// A limit of 0 counts as 1. The limit includes the pool that Initialize makes, so with 1 the set
// never clones.
CZtBufferPoolMavoEx::CZtBufferPoolMavoEx(size_t maxPools, kiv::pool::ClientLocks locks)
    : m_maxPools(maxPools ? maxPools : 1), m_locks(locks) {
    kiv::ScopeLog trace("CZtBufferPoolMavoEx::CZtBufferPoolMavoEx()");
    std::lock_guard sets(SetsMutex());
    Sets().push_back(this);
}

CZtBufferPoolMavoEx::~CZtBufferPoolMavoEx() {
    kiv::ScopeLog trace("CZtBufferPoolMavoEx::~CZtBufferPoolMavoEx()");
    {
        // Leaves the process-wide list before the pools go, so that no search reaches a set being
        // torn down. The block ends first, so the pools are deleted without holding up other sets.
        std::lock_guard sets(SetsMutex());
        std::erase(Sets(), this);
    }
    ReleasePools();
}

HRESULT CZtBufferPoolMavoEx::Initialize(ULONG blockSize, ULONG blockCount, int shared) {
    kiv::ScopeLog trace("long CZtBufferPoolMavoEx::Initialize(unsigned long, unsigned long, int)");
    std::lock_guard lock(m_lock);
    // Only the block size is compared: a second call with the same size but another count or
    // sharing flag keeps the existing pools and still succeeds.
    if (m_initialized && blockSize == m_blockSize) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Already initialized at the same size\n");
        return S_OK;
    }
    ReleasePoolsLocked();
    m_blockSize = blockSize;
    auto* pool = new (std::nothrow) CZtBufferPoolMavo(m_locks);
    if (!pool) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s, hr = 0x%x\n", "Out of memory\n", static_cast<unsigned>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = pool->Initialize(m_nextPoolId, blockSize, blockCount, shared);
    if (FAILED(hr)) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s, hr = 0x%x\n", "Failed to initialize pool\n", static_cast<unsigned>(hr));
        delete pool;
        return hr;
    }
    try {
        m_pools.push_back(pool);
        m_memories.push_back(pool->m_memory);
    } catch (const std::bad_alloc&) {
        // The pool may already be in the list when the second push throws. It has to come out
        // before the delete, or the list would keep a dangling pointer.
        if (!m_pools.empty() && m_pools.back() == pool) m_pools.pop_back();
        delete pool;
        return E_OUTOFMEMORY;
    }
    // The id advances only on success, so a failed attempt leaves it for the next pool.
    ++m_nextPoolId;
    m_initialized = true;
    return S_OK;
}

CZtBufferMavo* CZtBufferPoolMavoEx::TakeFrom(CZtBufferPoolMavo* pool) {
    // A pool of the set changes only under the set's lock, which the caller holds: the pool's own
    // lock would add nothing to the take.
    if (!pool->m_data) return nullptr;
    for (CZtBufferMavo* buffer : pool->m_buffers) {
        // Test and lock both happen under the set's lock, so two takers cannot be given the same
        // block.
        if (buffer->LockCount() == 0) {
            buffer->LockFor(kiv::com::Peer{});
            return buffer;
        }
    }
    return nullptr;
}

CZtBufferMavo* CZtBufferPoolMavoEx::GetFreeBuffer() {
    std::lock_guard lock(m_lock);
    if (!m_initialized || m_pools.empty()) return nullptr;
    try {
        for (CZtBufferPoolMavo* pool : m_pools)
            if (CZtBufferMavo* buffer = TakeFrom(pool)) return buffer;
        // Every block is in use. A client that never unlocks must not make the set grow without end.
        if (m_pools.size() >= m_maxPools) return nullptr;
        CZtBufferPoolMavo* clone = nullptr;
        if (FAILED(m_pools.back()->Clone(m_nextPoolId, &clone))) return nullptr;
        std::erase_if(m_memories, [](const std::weak_ptr<PoolMemory>& m) { return m.expired(); });
        m_memories.reserve(m_memories.size() + 1);
        try {
            m_pools.push_back(clone);
        } catch (const std::bad_alloc&) {
            // The list did not take the clone, so nothing else would delete it.
            delete clone;
            return nullptr;
        }
        m_memories.push_back(clone->m_memory);  // cannot throw: reserved
        ++m_nextPoolId;
        return TakeFrom(clone);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CZtBufferPoolMavoEx::ReleasePoolsLocked() {
    if (!m_initialized) return;
    std::vector<CZtBufferPoolMavo*> pools;
    // The member list is emptied before the first delete, so it holds no pointer to a deleted
    // pool.
    pools.swap(m_pools);
    for (CZtBufferPoolMavo* pool : pools) delete pool;
    // Memory that something else still holds stays listed, so FindByImage can still match its
    // addresses after the pools are gone.
    std::erase_if(m_memories, [](const std::weak_ptr<PoolMemory>& m) { return m.expired(); });
    m_initialized = false;
}

HRESULT CZtBufferPoolMavoEx::ReleasePools() {
    std::lock_guard lock(m_lock);
    ReleasePoolsLocked();
    return S_OK;
}

CZtBufferMavo* CZtBufferPoolMavoEx::FindByImage(const BYTE* image) {
    const auto address = reinterpret_cast<uintptr_t>(image);
    std::lock_guard lock(m_lock);
    for (const std::weak_ptr<PoolMemory>& weak : m_memories) {
        const std::shared_ptr<PoolMemory> memory = weak.lock();
        if (!memory || !memory->data) continue;
        const auto base = reinterpret_cast<uintptr_t>(memory->data);
        // The lower bound is tested first so that the unsigned subtraction cannot wrap. The end is
        // exclusive. A null image lies below every base and finds nothing.
        if (address < base || address - base >= memory->bytes) continue;
        // An address anywhere inside a block finds that block: with blocks of 1000 bytes, offset
        // 2500 gives index 2.
        const size_t index = static_cast<size_t>((address - base) / memory->blockSize);
        std::lock_guard slots(memory->slotsMutex);
        return memory->slots[index];
    }
    return nullptr;
}

CZtBufferMavo* CZtBufferPoolMavoEx::FindByImageInProcess(const BYTE* image) {
    // Held for the whole search: a set's destructor waits here to unregister, so no set disappears
    // while it is being searched.
    std::lock_guard sets(SetsMutex());
    for (CZtBufferPoolMavoEx* set : Sets())
        if (CZtBufferMavo* buffer = set->FindByImage(image)) return buffer;
    return nullptr;
}

size_t CZtBufferPoolMavoEx::PoolCount() {
    std::lock_guard lock(m_lock);
    return m_pools.size();
}
// ---- The set's lock ------------------------------------------------------------------------------------

namespace kiv::pool {

SetLock::SetLock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Takes are short: a taker that finds the lock held spins a little before it sleeps, so that
    // takers on several threads do not queue up in the kernel.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

SetLock::~SetLock() { pthread_mutex_destroy(&m_mutex); }

}  // namespace kiv::pool
