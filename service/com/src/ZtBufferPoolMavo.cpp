/*
 * Creates a pool's memory and one buffer object per block, and lets them go again. Initialize does
 * the work once; UnInitialize drops the pool's references, after which Initialize may run anew.
 * m_data tells whether the pool is initialised, and m_lock guards the state. Methods call one
 * another with it held, which works because a critical section can be entered again by the thread
 * that owns it.
 */
#include "service/com/ZtBufferPoolMavo.h"

#include <memory>
#include <mutex>
#include <new>

#include "PoolMemory.h"
#include "SectionLock.h"
#include "kiv/ScopeLog.h"
#include "service/common/LogUtil.h"

using kiv::pool::PoolMemory;
using kiv::pool::SectionLock;

CZtBufferPoolMavo::CZtBufferPoolMavo(kiv::pool::ClientLocks locks) : m_locks(locks) {
    kiv::ScopeLog trace("CZtBufferPoolMavo::CZtBufferPoolMavo()");
    InitializeCriticalSection(&m_lock);
}

CZtBufferPoolMavo::~CZtBufferPoolMavo() {
    {
        kiv::ScopeLog trace("CZtBufferPoolMavo::~CZtBufferPoolMavo()");
        // Must come before the critical section is deleted, as it enters it.
        UnInitialize();
    }
    DeleteCriticalSection(&m_lock);
}

HRESULT CZtBufferPoolMavo::Initialize(LONG id, ULONG blockSize, ULONG blockCount, int shared) {
    kiv::ScopeLog trace("long CZtBufferPoolMavo::Initialize(long, unsigned long, unsigned long, int)");
    SectionLock lock(m_lock);
    // A pool already initialised answers success without looking at the new arguments.
    if (m_data) return S_OK;
    // Multiplied in 64 bits so that the check below sees the true size: 65536 blocks of 65536
    // bytes make 4294967296, one over the limit, where a 32-bit product would be 0.
    const uint64_t size = static_cast<uint64_t>(blockSize) * blockCount;
    if (blockSize == 0 || blockCount == 0 || size > 0xFFFFFFFFu) return E_INVALIDARG;
    try {
        auto memory = std::make_shared<PoolMemory>();
        memory->bytes = size;
        memory->blockSize = blockSize;
        memory->blockCount = blockCount;
        memory->poolId = id;
        memory->counted = m_locks == kiv::pool::ClientLocks::Counted;
        // Sized before any buffer exists, because a buffer's destructor indexes this table.
        memory->slots.assign(blockCount, nullptr);
        const HRESULT hr = shared ? kiv::pool::MakeSection(*memory) : kiv::pool::MakeHeap(*memory);
        if (FAILED(hr)) {
            memory.reset();  // frees what was made
            UnInitialize();
            return hr;
        }
        m_memory = memory;
        m_mapping = memory->mapping;
        m_data = memory->data;
        m_name = memory->name;
        // With the room reserved, push_back cannot throw and lose the buffer just made.
        m_buffers.reserve(blockCount);
        for (ULONG i = 0; i < blockCount; ++i) {
            auto* buffer = new CZtBufferMavo(memory, static_cast<LONG>(i));
            m_buffers.push_back(buffer);
            std::lock_guard slots(memory->slotsMutex);
            memory->slots[i] = buffer;
        }
    } catch (const std::bad_alloc&) {
        // Releases the buffers made so far along with the memory.
        UnInitialize();
        return E_OUTOFMEMORY;
    }
    m_poolId = id;
    m_blockCount = blockCount;
    m_blockSize = blockSize;
    return S_OK;
}

HRESULT CZtBufferPoolMavo::UnInitialize() {
    kiv::ScopeLog trace("long CZtBufferPoolMavo::UnInitialize()");
    SectionLock lock(m_lock);
    // Cleared before the buffers are released, so that GetContext fails on those clients still
    // hold.
    if (m_memory) m_memory->live = false;
    std::vector<CZtBufferMavo*> buffers;
    buffers.swap(m_buffers);
    // Gives up the pool's own reference; a buffer somebody has locked survives this.
    for (CZtBufferMavo* buffer : buffers) buffer->Release();
    // The bytes go with the last buffer that still holds them.
    m_memory.reset();
    // The name, id and block sizes are not reset, so PoolId and Name go on giving the last values.
    m_mapping = nullptr;
    m_data = nullptr;
    return S_OK;
}

// Makes a second pool of the same block size, block count, kind of memory and lock counting, with
// bytes of its own that start zeroed rather than copied. On failure the caller's pointer is left
// as it was.
HRESULT CZtBufferPoolMavo::Clone(LONG id, CZtBufferPoolMavo** out) {
    kiv::ScopeLog trace("long CZtBufferPoolMavo::Clone(long, CZtBufferPoolMavo **)");
    if (!out) {
        TQ_LOG(tqsdk::LOG_ERROR, "NULL pointer");
        return E_POINTER;
    }
    SectionLock lock(m_lock);
    if (!m_data) return E_FAIL;
    auto* pool = new (std::nothrow) CZtBufferPoolMavo(m_locks);
    if (!pool) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s, hr = 0x%x\n", "Out of memory\n", static_cast<unsigned>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    // A mapping handle here means this pool uses a section, so the clone gets one too, under a
    // fresh name.
    const HRESULT hr = pool->Initialize(id, m_blockSize, m_blockCount, m_mapping != nullptr);
    if (FAILED(hr)) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s, hr = 0x%x\n", "Failed to initialize pool\n", static_cast<unsigned>(hr));
        delete pool;
        return hr;
    }
    *out = pool;
    return S_OK;
}

LONG CZtBufferPoolMavo::PoolId() {
    SectionLock lock(m_lock);
    return m_poolId;
}

std::u16string CZtBufferPoolMavo::Name() {
    SectionLock lock(m_lock);
    return m_name;
}

bool CZtBufferPoolMavo::IsInitialized() {
    SectionLock lock(m_lock);
    return m_data != nullptr;
}
