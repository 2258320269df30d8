/*
 * Hands out one block of a pool's memory as a reference-counted COM object and keeps account of
 * who has locked it. Every lock owns a reference, so a locked buffer, and the memory it shares,
 * outlive the pool. Local locks are counted in m_counts alone; remote ones also in m_callers by
 * connection, so that UnLock gives back just the caller's own and RunDown can undo what an ended
 * connection left. m_callersMutex guards that map, while m_lock covers the queries and
 * PrepareBlock.
 */
#include "service/com/ZtBufferPoolMavo.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "PoolMemory.h"
#include "SectionLock.h"
#include "kiv/ScopeLog.h"
#include "platform/comremote.h"
#include "platform/oleauto.h"
#include "service/com/PeerBlocks.h"

using kiv::pool::PoolMemory;
using kiv::pool::SectionLock;

namespace {

// Null means SysAllocStringLen; the setting applies to every buffer in the process.
std::atomic<BSTR (*)(const OLECHAR*, UINT)> g_allocateName{nullptr};

}  // namespace

CZtBufferMavo::CZtBufferMavo(std::shared_ptr<PoolMemory> memory, LONG index)
    : m_index(index), m_memory(std::move(memory)) {
    kiv::ScopeLog trace("CZtBufferMavo::CZtBufferMavo(CZtBufferPoolMavo *, long)");
    InitializeCriticalSection(&m_lock);
}

CZtBufferMavo::~CZtBufferMavo() {
    {
        kiv::ScopeLog trace("CZtBufferMavo::~CZtBufferMavo()");
        std::lock_guard slots(m_memory->slotsMutex);
        auto& slot = m_memory->slots[static_cast<size_t>(m_index)];
        // Clear the slot only while it still names this buffer, so that no dangling pointer stays
        // in the shared table.
        if (slot == this) slot = nullptr;
    }
    DeleteCriticalSection(&m_lock);
}

HRESULT CZtBufferMavo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown and IZt3dBuffer give the same pointer, as COM identity requires: clients compare
    // IUnknown pointers to tell objects apart.
    if (riid == IID_IUnknown || riid == IID_IZt3dBuffer) {
        *ppv = static_cast<IZt3dBuffer*>(this);
    } else if (riid == IID_IZt3dBufferInternal) {
        *ppv = static_cast<IZt3dBufferInternal*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CZtBufferMavo::AddRef() { return m_refCount.fetch_add(1) + 1; }

ULONG CZtBufferMavo::Release() {
    const ULONG left = m_refCount.fetch_sub(1) - 1;
    if (left == 0) delete this;
    // The count was copied before the delete, as no member may be read after it.
    return left;
}

HRESULT CZtBufferMavo::GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize,
                                  uint32_t* ctxCount) {
    if (!bufId || !ctxId || !ctxName || !ctxSize || !ctxCount) return E_POINTER;
    SectionLock lock(m_lock);
    // A buffer held past its pool's release answers for no section.
    if (!m_memory->live) return E_FAIL;
    auto allocate = g_allocateName.load();
    if (!allocate) allocate = &SysAllocStringLen;
    BSTR name = allocate(m_memory->name.data(), static_cast<UINT>(m_memory->name.size()));
    *ctxName = name;
    // When allocation fails the caller's name is null and the other outputs are left untouched.
    if (!name) return E_OUTOFMEMORY;
    *ctxSize = m_memory->blockSize;
    *ctxCount = m_memory->blockCount;
    *bufId = m_index;
    *ctxId = m_memory->poolId;
    return S_OK;
}

// Takes one lock for the caller, or returns false when its bound is reached. A connection's first
// lock also enters the block in the ledger and registers a rundown, which holds one more
// reference: two locks from one connection add three references in all.
bool CZtBufferMavo::LockFor(const kiv::com::Peer& caller) {
    if (caller.connection == 0) {
        AddRef();
        // Adds one local lock and one to the total in a single step. One local and two remote
        // locks give kLocalLock + 3.
        m_counts.fetch_add(kLocalLock | 1);
        return true;
    }
    std::lock_guard lock(m_callersMutex);
    CallerLocks& entry = m_callers[caller.connection];  // may throw: nothing has changed yet
    if (entry.count == 0) {
        // Kept with the entry, so that UnLock and RunDown give a block back only if it was held in
        // the ledger.
        entry.counted = m_memory->counted;
        if (entry.counted && !kiv::com::HoldBlock(caller, this)) {
            m_callers.erase(caller.connection);
            return false;
        }
        entry.process = caller;
        try {
            // The action holds a reference of its own, so that the buffer outlives it.
            AddRef();
            std::shared_ptr<CZtBufferMavo> keep(this, [](CZtBufferMavo* b) { b->Release(); });
            const uint64_t connection = caller.connection;
            entry.rundown = platform::com::remote::RegisterRundown([keep, connection] { keep->RunDown(connection); });
        } catch (...) {
            // The action's reference needs no undoing here: the shared pointer's deleter releases
            // it, even if making the pointer is what threw.
            if (entry.counted) kiv::com::GiveBlock(caller, this);
            m_callers.erase(caller.connection);
            throw;
        }
    }
    AddRef();
    ++entry.count;
    m_counts.fetch_add(1);
    return true;
}

HRESULT CZtBufferMavo::Lock() {
    try {
        if (!LockFor(kiv::com::CallerPeer())) return kZtLockLimitReached;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CZtBufferMavo::UnLock() {
    const uint64_t caller = kiv::com::CallerConnection();
    // Without a lock of its own a caller would free the pool's reference or someone else's lock.
    if (caller == 0) {
        uint64_t counts = m_counts.load();
        do {
            // The check and the subtraction succeed together or are retried with the fresh value,
            // so two local callers cannot both spend the last local lock.
            if (counts < kLocalLock) return E_UNEXPECTED;
        } while (!m_counts.compare_exchange_weak(counts, counts - (kLocalLock | 1)));
        Release();
        return S_OK;
    }
    DWORD rundown = 0;
    {
        std::lock_guard lock(m_callersMutex);
        auto it = m_callers.find(caller);
        // An entry with count 0 is not a lock; LockFor can leave one if entering the ledger
        // throws.
        if (it == m_callers.end() || it->second.count == 0) return E_UNEXPECTED;
        if (--it->second.count == 0) {
            // Only copied out here. The revocation waits until m_callersMutex is free, since
            // RunDown takes that mutex too.
            rundown = it->second.rundown;
            if (it->second.counted) kiv::com::GiveBlock(it->second.process, this);
            m_callers.erase(it);
        }
        m_counts.fetch_sub(1);
    }
    if (rundown) platform::com::remote::RevokeRundown(rundown);  // drops the action's reference; ours still holds
    Release();
    return S_OK;
}

// Undoes the locks a connection still had when it ended; if UnLock has already removed the entry
// there is nothing to do. With three locks left, three references go, while the action's own keeps
// the buffer alive through the loop.
void CZtBufferMavo::RunDown(uint64_t caller) {
    uint32_t undone = 0;
    {
        std::lock_guard lock(m_callersMutex);
        auto it = m_callers.find(caller);
        if (it == m_callers.end()) return;
        undone = it->second.count;
        if (it->second.counted) kiv::com::GiveBlock(it->second.process, this);
        m_callers.erase(it);
        m_counts.fetch_sub(undone);
    }
    for (uint32_t i = 0; i < undone; ++i) Release();
}

// Unlike GetContext this still answers after the pool's release, as the buffer shares ownership of
// the bytes. Block 2 with a block size of 4096 starts 8192 bytes in.
HRESULT CZtBufferMavo::GetBufferInfo(BYTE** data, int32_t* index, int32_t* ctxId, uint32_t* dataSize,
                                     uint32_t* blockSize) {
    if (!data || !index || !ctxId || !dataSize || !blockSize) return E_POINTER;
    SectionLock lock(m_lock);
    *data = m_memory->data + static_cast<size_t>(m_index) * m_memory->blockSize;
    *index = m_index;
    *ctxId = m_memory->poolId;
    *dataSize = m_dataSize;
    *blockSize = m_memory->blockSize;
    return S_OK;
}

HRESULT CZtBufferMavo::PrepareBlock(BYTE** image) {
    if (!image) return E_POINTER;
    SectionLock lock(m_lock);
    if (m_memory->blockSize < kZtBlockHeaderSize) return E_FAIL;  // no room for the header
    BYTE* block = m_memory->data + static_cast<size_t>(m_index) * m_memory->blockSize;
    // The data size is the whole block, header included, though the image pointer handed out
    // starts after the header.
    m_dataSize = m_memory->blockSize;
    const uint32_t words[2] = {0, 1};
    std::memcpy(block, words, sizeof(words));
    const uint32_t token = Token();
    std::memcpy(block + kZtBlockTokenOffset, &token, sizeof(token));
    *image = block + kZtBlockHeaderSize;
    return S_OK;
}

// Pool 3, index 5 gives 0x00030005; only the low 16 bits of each number fit.
uint32_t CZtBufferMavo::Token() const {
    // Names the block (pool id, index) and nothing else.
    return (static_cast<uint32_t>(m_memory->poolId) << 16) | (static_cast<uint32_t>(m_index) & 0xFFFFu);
}

void CZtBufferMavo::SetNameAllocatorForTesting(BSTR (*allocate)(const OLECHAR*, UINT)) { g_allocateName = allocate; }
