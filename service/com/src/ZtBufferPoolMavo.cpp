#include "service/com/ZtBufferPoolMavo.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "kiv/ScopeLog.h"
#include "platform/comremote.h"
#include "platform/oleauto.h"
#include "platform/rpc.h"
#include "platform/shm.h"
#include "service/com/ClientPeers.h"
#include "service/common/LogUtil.h"

namespace kiv::pool {

struct PoolMemory {
    HANDLE mapping = nullptr;  // null for process memory
    BYTE* data = nullptr;
    uint64_t bytes = 0;
    ULONG blockSize = 0;
    ULONG blockCount = 0;
    LONG poolId = -1;
    std::u16string name;
    std::atomic<bool> live{true};  // cleared when the pool lets its buffers go

    std::mutex slotsMutex;
    std::vector<CZtBufferMavo*> slots;  // guarded by slotsMutex; a buffer clears its own as it goes

    PoolMemory() = default;
    PoolMemory(const PoolMemory&) = delete;
    PoolMemory& operator=(const PoolMemory&) = delete;
    ~PoolMemory() {
        if (mapping) {
            if (data) UnmapViewOfFile(data);
            CloseHandle(mapping);
        } else {
            std::free(data);
        }
    }
};

}  // namespace kiv::pool

using kiv::pool::PoolMemory;

namespace kiv::pool {

namespace {

struct ProcessBlocks {
    std::unordered_map<const IZt3dBuffer*, uint32_t> holds;  // block -> its holds for the process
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

bool HoldBlock(const kiv::com::Peer& process, const IZt3dBuffer* block) {
    if (process.connection == 0) return true;
    const uint32_t processBound = CZtBufferMavo::MaxLockedBlocks();
    const uint32_t userBound = MaxUserBlocks();
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto [entry, added] = ledger.processes.try_emplace(process.pid);  // may throw: nothing changed yet
    ProcessBlocks& held = entry->second;
    if (added) held.userCounted = !kiv::com::Trusted(process);
    auto hold = held.holds.find(block);
    if (hold != held.holds.end()) {
        ++hold->second;
        return true;
    }
    uint32_t& user = ledger.users[process.uid];
    const bool room = held.holds.empty() ||
                      (held.holds.size() < processBound && (!held.userCounted || user < userBound));
    if (!room) {
        if (!std::exchange(held.warned, true))
            TQ_LOG(tqsdk::LOG_WARN,
                   "process %u (user %u) holds %u blocks, its user %u: its streams lose frames and its locks fail "
                   "until it gives one back",
                   static_cast<unsigned>(process.pid), static_cast<unsigned>(process.uid),
                   static_cast<unsigned>(held.holds.size()), user);
        if (user == 0) ledger.users.erase(process.uid);
        return false;
    }
    try {
        held.holds.emplace(block, 1);
    } catch (...) {
        if (held.holds.empty()) ledger.processes.erase(entry);
        if (user == 0) ledger.users.erase(process.uid);
        throw;
    }
    if (held.userCounted) ++user;
    else if (user == 0) ledger.users.erase(process.uid);
    return true;
}

void GiveBlock(const kiv::com::Peer& process, const IZt3dBuffer* block) {
    if (process.connection == 0) return;
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto entry = ledger.processes.find(process.pid);
    if (entry == ledger.processes.end()) return;
    auto hold = entry->second.holds.find(block);
    if (hold == entry->second.holds.end()) return;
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

uint32_t BlocksHeldByUser(DWORD uid) {
    Ledger& ledger = TheLedger();
    std::lock_guard lock(ledger.mutex);
    auto user = ledger.users.find(uid);
    return user == ledger.users.end() ? 0 : user->second;
}

uint32_t MaxUserBlocks() {
    static const uint32_t bound = kiv::com::BoundSetting("HX_CLIENT_USER_BLOCKS_MAX", 1, 1024, 16);
    return bound;
}

}  // namespace kiv::pool

namespace {

constexpr char16_t kSectionSddl[] = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;IU)";

std::atomic<BSTR (*)(const OLECHAR*, UINT)> g_allocateName{nullptr};

std::atomic<bool> g_bounded{true};

class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~SectionLock() { LeaveCriticalSection(&m_section); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

// A fresh "Global\" + UUID section of memory.bytes, mapped whole with all access.
HRESULT MakeSection(PoolMemory& memory) {
    UUID uuid;
    if (UuidCreate(&uuid) != RPC_S_OK) return E_FAIL;
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uuid, &text) != RPC_S_OK) return E_FAIL;
    std::u16string name = u"Global\\";
    name += text;
    RpcStringFreeW(&text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSectionSddl, SDDL_REVISION_1, &descriptor, nullptr))
        return E_FAIL;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(memory.bytes), name.c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!mapping) return E_FAIL;
    memory.mapping = mapping;
    // A fresh name that exists already is someone else's section: never hand it out as ours.
    if (error == ERROR_ALREADY_EXISTS) return E_FAIL;
    memory.data = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(memory.bytes)));
    if (!memory.data) return E_FAIL;
    std::memset(memory.data, 0, static_cast<size_t>(memory.bytes));
    memory.name = std::move(name);
    return S_OK;
}

HRESULT MakeHeap(PoolMemory& memory) {
    memory.data = static_cast<BYTE*>(std::calloc(static_cast<size_t>(memory.bytes), 1));
    if (!memory.data) return E_OUTOFMEMORY;
    memory.name = u"malloc";
    return S_OK;
}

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

// ---- One pool ------------------------------------------------------------------------------------------

CZtBufferPoolMavo::CZtBufferPoolMavo() {
    kiv::ScopeLog trace("CZtBufferPoolMavo::CZtBufferPoolMavo()");
    InitializeCriticalSection(&m_lock);
}

CZtBufferPoolMavo::~CZtBufferPoolMavo() {
    {
        kiv::ScopeLog trace("CZtBufferPoolMavo::~CZtBufferPoolMavo()");
        UnInitialize();
    }
    DeleteCriticalSection(&m_lock);
}

HRESULT CZtBufferPoolMavo::Initialize(LONG id, ULONG blockSize, ULONG blockCount, int shared) {
    kiv::ScopeLog trace("long CZtBufferPoolMavo::Initialize(long, unsigned long, unsigned long, int)");
    SectionLock lock(m_lock);
    if (m_data) return S_OK;
    const uint64_t size = static_cast<uint64_t>(blockSize) * blockCount;
    if (blockSize == 0 || blockCount == 0 || size > 0xFFFFFFFFu) return E_INVALIDARG;
    try {
        auto memory = std::make_shared<PoolMemory>();
        memory->bytes = size;
        memory->blockSize = blockSize;
        memory->blockCount = blockCount;
        memory->poolId = id;
        memory->slots.assign(blockCount, nullptr);
        const HRESULT hr = shared ? MakeSection(*memory) : MakeHeap(*memory);
        if (FAILED(hr)) {
            memory.reset();  // frees what was made
            UnInitialize();
            return hr;
        }
        m_memory = memory;
        m_mapping = memory->mapping;
        m_data = memory->data;
        m_name = memory->name;
        m_buffers.reserve(blockCount);
        for (ULONG i = 0; i < blockCount; ++i) {
            auto* buffer = new CZtBufferMavo(memory, static_cast<LONG>(i));
            m_buffers.push_back(buffer);
            std::lock_guard slots(memory->slotsMutex);
            memory->slots[i] = buffer;
        }
    } catch (const std::bad_alloc&) {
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
    if (m_memory) m_memory->live = false;
    std::vector<CZtBufferMavo*> buffers;
    buffers.swap(m_buffers);
    for (CZtBufferMavo* buffer : buffers) buffer->Release();
    // The bytes go with the last buffer that still holds them.
    m_memory.reset();
    m_mapping = nullptr;
    m_data = nullptr;
    return S_OK;
}

HRESULT CZtBufferPoolMavo::Clone(LONG id, CZtBufferPoolMavo** out) {
    kiv::ScopeLog trace("long CZtBufferPoolMavo::Clone(long, CZtBufferPoolMavo **)");
    if (!out) {
        TQ_LOG(tqsdk::LOG_ERROR, "NULL pointer");
        return E_POINTER;
    }
    SectionLock lock(m_lock);
    if (!m_data) return E_FAIL;
    auto* pool = new (std::nothrow) CZtBufferPoolMavo;
    if (!pool) {
        TQ_LOG(tqsdk::LOG_ERROR, "%s, hr = 0x%x\n", "Out of memory\n", static_cast<unsigned>(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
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

// ---- The set -------------------------------------------------------------------------------------------

size_t CZtBufferPoolMavoEx::MaxPoolsSetting() { return kiv::com::BoundSetting("HX_FRAME_POOLS_MAX", 1, 1024, 8); }

CZtBufferPoolMavoEx::CZtBufferPoolMavoEx() : CZtBufferPoolMavoEx(MaxPoolsSetting()) {}

CZtBufferPoolMavoEx::CZtBufferPoolMavoEx(size_t maxPools) : m_maxPools(maxPools ? maxPools : 1) {
    kiv::ScopeLog trace("CZtBufferPoolMavoEx::CZtBufferPoolMavoEx()");
    std::lock_guard sets(SetsMutex());
    Sets().push_back(this);
}

CZtBufferPoolMavoEx::~CZtBufferPoolMavoEx() {
    kiv::ScopeLog trace("CZtBufferPoolMavoEx::~CZtBufferPoolMavoEx()");
    {
        std::lock_guard sets(SetsMutex());
        std::erase(Sets(), this);
    }
    ReleasePools();
}

HRESULT CZtBufferPoolMavoEx::Initialize(ULONG blockSize, ULONG blockCount, int shared) {
    kiv::ScopeLog trace("long CZtBufferPoolMavoEx::Initialize(unsigned long, unsigned long, int)");
    std::lock_guard lock(m_lock);
    if (m_initialized && blockSize == m_blockSize) {
        TQ_LOG(tqsdk::LOG_DEBUG, "Already initialized at the same size\n");
        return S_OK;
    }
    ReleasePoolsLocked();
    m_blockSize = blockSize;
    auto* pool = new (std::nothrow) CZtBufferPoolMavo;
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
        if (!m_pools.empty() && m_pools.back() == pool) m_pools.pop_back();
        delete pool;
        return E_OUTOFMEMORY;
    }
    ++m_nextPoolId;
    m_initialized = true;
    return S_OK;
}

CZtBufferMavo* CZtBufferPoolMavoEx::TakeFrom(CZtBufferPoolMavo* pool) {
    // A pool of the set changes only under the set's lock, which the caller holds: the pool's own
    // lock would add nothing to the take.
    if (!pool->m_data) return nullptr;
    for (CZtBufferMavo* buffer : pool->m_buffers) {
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
    pools.swap(m_pools);
    for (CZtBufferPoolMavo* pool : pools) delete pool;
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
        if (address < base || address - base >= memory->bytes) continue;
        const size_t index = static_cast<size_t>((address - base) / memory->blockSize);
        std::lock_guard slots(memory->slotsMutex);
        return memory->slots[index];
    }
    return nullptr;
}

CZtBufferMavo* CZtBufferPoolMavoEx::FindByImageInProcess(const BYTE* image) {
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

// ---- One frame buffer ----------------------------------------------------------------------------------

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
        if (slot == this) slot = nullptr;
    }
    DeleteCriticalSection(&m_lock);
}

HRESULT CZtBufferMavo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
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
    if (!name) return E_OUTOFMEMORY;
    *ctxSize = m_memory->blockSize;
    *ctxCount = m_memory->blockCount;
    *bufId = m_index;
    *ctxId = m_memory->poolId;
    return S_OK;
}

uint32_t CZtBufferMavo::MaxLockedBlocks() {
    static const uint32_t bound = kiv::com::BoundSetting("HX_CLIENT_LOCKED_BLOCKS_MAX", 1, 8, 4);
    return bound;
}

bool CZtBufferMavo::LockFor(const kiv::com::Peer& caller) {
    if (caller.connection == 0) {
        AddRef();
        m_counts.fetch_add(kLocalLock | 1);
        return true;
    }
    std::lock_guard lock(m_callersMutex);
    CallerLocks& entry = m_callers[caller.connection];  // may throw: nothing has changed yet
    if (entry.count == 0) {
        entry.counted = g_bounded.load(std::memory_order_relaxed);
        if (entry.counted && !kiv::pool::HoldBlock(caller, this)) {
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
            if (entry.counted) kiv::pool::GiveBlock(caller, this);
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
    const uint64_t caller = kiv::com::CallerPeer().connection;
    // Without a lock of its own a caller would free the pool's reference or someone else's lock.
    if (caller == 0) {
        uint64_t counts = m_counts.load();
        do {
            if (counts < kLocalLock) return E_UNEXPECTED;
        } while (!m_counts.compare_exchange_weak(counts, counts - (kLocalLock | 1)));
        Release();
        return S_OK;
    }
    DWORD rundown = 0;
    {
        std::lock_guard lock(m_callersMutex);
        auto it = m_callers.find(caller);
        if (it == m_callers.end() || it->second.count == 0) return E_UNEXPECTED;
        if (--it->second.count == 0) {
            rundown = it->second.rundown;
            if (it->second.counted) kiv::pool::GiveBlock(it->second.process, this);
            m_callers.erase(it);
        }
        m_counts.fetch_sub(1);
    }
    if (rundown) platform::com::remote::RevokeRundown(rundown);  // drops the action's reference; ours still holds
    Release();
    return S_OK;
}

void CZtBufferMavo::RunDown(uint64_t caller) {
    uint32_t undone = 0;
    {
        std::lock_guard lock(m_callersMutex);
        auto it = m_callers.find(caller);
        if (it == m_callers.end()) return;
        undone = it->second.count;
        if (it->second.counted) kiv::pool::GiveBlock(it->second.process, this);
        m_callers.erase(it);
        m_counts.fetch_sub(undone);
    }
    for (uint32_t i = 0; i < undone; ++i) Release();
}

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
    m_dataSize = m_memory->blockSize;
    const uint32_t words[2] = {0, 1};
    std::memcpy(block, words, sizeof(words));
    const uint32_t token = Token();
    std::memcpy(block + kZtBlockTokenOffset, &token, sizeof(token));
    *image = block + kZtBlockHeaderSize;
    return S_OK;
}

uint32_t CZtBufferMavo::Token() const {
    // Names the block (pool id, index) and nothing else.
    return (static_cast<uint32_t>(m_memory->poolId) << 16) | (static_cast<uint32_t>(m_index) & 0xFFFFu);
}

void CZtBufferMavo::SetLockBoundForTesting(bool on) { g_bounded = on; }

void CZtBufferMavo::SetNameAllocatorForTesting(BSTR (*allocate)(const OLECHAR*, UINT)) { g_allocateName = allocate; }
