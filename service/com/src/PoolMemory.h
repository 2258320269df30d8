#pragma once
// The bytes of one pool's initialisation: a named shared-memory section or process memory, with the
// frame buffer of each block. The pool and each of its buffers hold them, so the bytes stay while a
// client still holds a buffer of a released pool.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/oleauto.h"

class CZtBufferMavo;

namespace kiv::pool {

struct PoolMemory {
    HANDLE mapping = nullptr;  // null for process memory
    BYTE* data = nullptr;
    uint64_t bytes = 0;
    ULONG blockSize = 0;
    ULONG blockCount = 0;
    LONG poolId = -1;
    std::u16string name;
    bool counted = true;           // remote callers' locks count against their processes' bounds
    std::atomic<bool> live{true};  // cleared when the pool lets its buffers go

    std::mutex slotsMutex;
    std::vector<CZtBufferMavo*> slots;  // guarded by slotsMutex; a buffer clears its own as it goes

    PoolMemory() = default;
    PoolMemory(const PoolMemory&) = delete;
    PoolMemory& operator=(const PoolMemory&) = delete;
    ~PoolMemory();
};

// A fresh "Global\" + UUID section of memory.bytes, mapped whole with all access, zeroed.
HRESULT MakeSection(PoolMemory& memory);
// memory.bytes of zeroed process memory, named "malloc".
HRESULT MakeHeap(PoolMemory& memory);

}  // namespace kiv::pool
