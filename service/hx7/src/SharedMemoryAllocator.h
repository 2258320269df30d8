#pragma once
// The camera module library's frame memory: each frame group is written straight into a block of a
// growable set of named shared-memory pools, the block the stream pin then hands to the clients.
//
// Threads: the library calls it from inside its own operations (pool set-up and release from the
// capture start and stop, blocks from grab on the grab task). The pool set guards itself; the block
// size is atomic because the log records read it on another thread than the one that sets it.

#include <atomic>
#include <cstddef>

#include "service/com/ZtBufferPoolMavo.h"

namespace hx7 {

class SharedMemoryAllocator final : public CZtBufferPoolMavoEx {
public:
    static constexpr int kHeaderSize = static_cast<int>(kZtBlockHeaderSize);
    static constexpr unsigned kBlocksPerPool = 8;

    SharedMemoryAllocator() = default;  // the set's cap from MaxPoolsSetting()
    explicit SharedMemoryAllocator(size_t maxPools) : CZtBufferPoolMavoEx(maxPools) {}

    // Throws std::invalid_argument for 0 and std::runtime_error when the set cannot be made; an
    // equal size keeps the pools and their blocks, another size replaces them.
    void CreateBufferPool(int requested);
    // The image area of a free block, locked once for the library; std::runtime_error when every
    // block is held and the set is at its cap.
    unsigned char* GetBuffer();
    // Gives the library's lock back. The block is found in service memory (FindByImage), never
    // through its client-writable header; an address that is no block's image is left alone.
    void ReleaseBuffer(unsigned char* data);
    // Only checks the size: blocks that clients still hold stay valid until the pools are replaced.
    void ReleaseBufferPool(int size);

    int BlockSize() const { return m_blockSize.load(); }

private:
    std::atomic<int> m_blockSize{0};  // requested + kHeaderSize once made
};

}  // namespace hx7
