#pragma once
// Frame buffer pools. A pool is a fixed number of equal blocks in one named shared-memory section
// ("Global\" + a fresh UUID), or in process memory ("malloc"), with one frame buffer object per
// block; a set is a growable list of pools of one block size that hands out free blocks. Clients
// read a block in place at: view base + bufId x ctxSize + dataOffset + kZtBlockHeaderSize.
//
// Block header (kZtBlockHeaderSize bytes, written at each take by PrepareBlock): word 0 = 0,
// word 1 = 1, and at kZtBlockTokenOffset an opaque token of the block (never an address, and never
// read back by the service: the takers find a block from its image with FindByImage).
//
// Threads: the takers (stream pins, the camera adapter's allocator) call the set from their capture
// threads; GetContext, Lock and UnLock arrive from clients on RPC threads. Lock order: the set's
// lock, then a pool's lock (source pool before its clone); a buffer's locks are innermost.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/oleauto.h"
#include "platform/synch.h"
#include "service/com/ClientPeers.h"
#include "service/ZtServiceMavo.h"

constexpr uint32_t kZtBlockHeaderSize = 2112;
// What Lock answers a remote caller whose process (or user) holds as many blocks as it may, and
// AddClient a process that has as many active streams as one process may.
constexpr HRESULT kZtLockLimitReached = HRESULT_FROM_WIN32(1816);  // ERROR_NOT_ENOUGH_QUOTA
constexpr uint32_t kZtBlockTokenOffset = 2096;

class CZtBufferMavo;
class CZtBufferPoolMavo;

namespace kiv::pool {
struct PoolMemory;  // the bytes of one pool's initialisation, shared by the pool and its buffers

// Whether the remote callers' locks of a pool's blocks count against their processes' bounds
// (kiv::com::HoldBlock). Every pool of the service counts them; only a measurement of what the
// counting costs makes a pool that does not.
enum class ClientLocks { Counted, Uncounted };

// The set's lock: a plain mutex that spins briefly before it sleeps.
class SetLock {
public:
    SetLock();
    ~SetLock();
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};
}  // namespace kiv::pool

// One pool. Guarded by m_lock (re-entrant).
class CZtBufferPoolMavo {
public:
    explicit CZtBufferPoolMavo(kiv::pool::ClientLocks locks = kiv::pool::ClientLocks::Counted);
    virtual ~CZtBufferPoolMavo();
    CZtBufferPoolMavo(const CZtBufferPoolMavo&) = delete;
    CZtBufferPoolMavo& operator=(const CZtBufferPoolMavo&) = delete;

    // E_INVALIDARG for no blocks, empty blocks or a total size past 32 bits; E_FAIL when the
    // section cannot be made; E_OUTOFMEMORY when process memory cannot be had.
    HRESULT Initialize(LONG id, ULONG blockSize, ULONG blockCount, int shared);
    HRESULT UnInitialize();
    HRESULT Clone(LONG id, CZtBufferPoolMavo** out);

    LONG PoolId();
    std::u16string Name();
    bool IsInitialized();

private:
    friend class CZtBufferPoolMavoEx;

    const kiv::pool::ClientLocks m_locks;
    LONG m_poolId = -1;
    ULONG m_blockCount = 0;
    ULONG m_blockSize = 0;
    HANDLE m_mapping = nullptr;
    BYTE* m_data = nullptr;
    std::u16string m_name;
    std::vector<CZtBufferMavo*> m_buffers;  // one reference each
    std::shared_ptr<kiv::pool::PoolMemory> m_memory;
    CRITICAL_SECTION m_lock;
};

// A set of pools of one block size. Guarded by m_lock; the pools it owns change only under it, so
// a take reads their buffer lists without taking each pool's own lock.
class CZtBufferPoolMavoEx {
public:
    // At most MaxPoolsSetting() pools, or maxPools; pools whose locks count as `locks` says.
    CZtBufferPoolMavoEx();
    explicit CZtBufferPoolMavoEx(size_t maxPools,
                                 kiv::pool::ClientLocks locks = kiv::pool::ClientLocks::Counted);
    virtual ~CZtBufferPoolMavoEx();
    CZtBufferPoolMavoEx(const CZtBufferPoolMavoEx&) = delete;
    CZtBufferPoolMavoEx& operator=(const CZtBufferPoolMavoEx&) = delete;

    HRESULT Initialize(ULONG blockSize, ULONG blockCount, int shared);
    // A free block, locked once for the caller (this process, whatever thread), or null when the set
    // is not initialised or every block is in use and no pool can be added (the cap reached).
    CZtBufferMavo* GetFreeBuffer();
    HRESULT ReleasePools();

    // The buffer whose block holds `image` (any byte of the block), in a live pool or in a released
    // one whose buffers are still held; null for an address outside every block. A lookup in service
    // memory only. The pointer stays valid while the caller holds its lock on the block.
    CZtBufferMavo* FindByImage(const BYTE* image);
    // FindByImage over every set of this process, for a taker that does not own the set its frames
    // came from (a stream pin fed by the camera adapter's allocator).
    static CZtBufferMavo* FindByImageInProcess(const BYTE* image);

    size_t PoolCount();
    size_t MaxPools() const { return m_maxPools; }
    // "HX_FRAME_POOLS_MAX": 1 to 1024, default 8.
    static size_t MaxPoolsSetting();

private:
    CZtBufferMavo* TakeFrom(CZtBufferPoolMavo* pool);  // with m_lock held
    void ReleasePoolsLocked();                         // with m_lock held

    const size_t m_maxPools;
    const kiv::pool::ClientLocks m_locks;
    LONG m_nextPoolId = 0;
    std::vector<CZtBufferPoolMavo*> m_pools;  // owned, in creation order
    std::vector<std::weak_ptr<kiv::pool::PoolMemory>> m_memories;  // of every pool made, live or released
    bool m_initialized = false;
    ULONG m_blockSize = 0;
    kiv::pool::SetLock m_lock;
};

// The frame buffer object of one block. Its reference count starts at 1, the pool's reference.
// Each Lock holds one more reference until its UnLock. Locks are counted per caller: a lock taken
// while this thread serves a remote call belongs to that caller's connection, is undone when that
// connection ends, and only that caller may give it back; any other lock belongs to this process.
// One client process holds at most kiv::com::MaxBlocksPerProcess() blocks locked at once, over every
// pool and all its connections and its deliveries (kiv::com::HoldBlock), so a client that keeps what
// it gets starves only itself, however many connections it opens.
class CZtBufferMavo final : public IZt3dBuffer, public IZt3dBufferInternal {
public:
    CZtBufferMavo(std::shared_ptr<kiv::pool::PoolMemory> memory, LONG index);
    CZtBufferMavo(const CZtBufferMavo&) = delete;
    CZtBufferMavo& operator=(const CZtBufferMavo&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // E_POINTER when any pointer is null (nothing written), E_OUTOFMEMORY when the name cannot be
    // copied, E_FAIL once the buffer's pool has been released.
    HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize, uint32_t* ctxCount) override;
    // kZtLockLimitReached, changing nothing, when a bound of kiv::com::HoldBlock refuses the
    // remote caller's process the block.
    HRESULT Lock() override;
    // E_UNEXPECTED, changing nothing, when the caller holds no lock on the buffer.
    HRESULT UnLock() override;

    HRESULT GetBufferInfo(BYTE** data, int32_t* index, int32_t* ctxId, uint32_t* dataSize, uint32_t* blockSize) override;
    HRESULT DeliveryDone() override { return 0; }

    // The take step: records the block size as the data size, writes the header words and gives the
    // image area (block start + kZtBlockHeaderSize).
    HRESULT PrepareBlock(BYTE** image);
    // The token written at kZtBlockTokenOffset.
    uint32_t Token() const;
    uint32_t LockCount() const { return static_cast<uint32_t>(m_counts.load() & 0xFFFFFFFFu); }

    // Tests only: the name copy GetContext makes (null restores SysAllocStringLen).
    static void SetNameAllocatorForTesting(BSTR (*allocate)(const OLECHAR*, UINT));

private:
    friend class CZtBufferPoolMavoEx;
    ~CZtBufferMavo();
    // Counts a lock for `caller` (connection 0: this process); false when its process's bound refuses it.
    bool LockFor(const kiv::com::Peer& caller);
    // Undoes every lock of a caller whose connection ended.
    void RunDown(uint64_t caller);

    struct CallerLocks {
        uint32_t count = 0;
        DWORD rundown = 0;        // cookie of the rundown action, for remote callers
        kiv::com::Peer process;   // the caller
        bool counted = false;     // the block is held for that process in kiv::com::HoldBlock
    };

    // The counts a take and its UnLock change, side by side.
    std::atomic<ULONG> m_refCount{1};
    // Outstanding locks in the low 32 bits (the block is free at 0), this process's share of them in
    // the high 32, changed together so that a take and its UnLock each change them once.
    static constexpr uint64_t kLocalLock = uint64_t{1} << 32;
    std::atomic<uint64_t> m_counts{0};
    CRITICAL_SECTION m_lock;  // guards m_dataSize and the reads of GetContext and GetBufferInfo
    ULONG m_dataSize = 0;
    const LONG m_index;
    const std::shared_ptr<kiv::pool::PoolMemory> m_memory;
    std::mutex m_callersMutex;
    std::unordered_map<uint64_t, CallerLocks> m_callers;  // remote callers' locks; guarded by m_callersMutex
};
