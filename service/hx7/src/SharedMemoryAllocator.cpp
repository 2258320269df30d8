/*
 * Hands out frame blocks from the shared pool set, addressing each by its image area, which starts
 * kHeaderSize bytes into the block. CreateBufferPool sizes the blocks and records that size,
 * GetBuffer returns an image pointer whose block stays locked until ReleaseBuffer gets the same
 * pointer back, and ReleaseBufferPool compares its argument with the recorded size.
 */
#include "SharedMemoryAllocator.h"

#include <stdexcept>
#include <string>

#include "kiv/LocationText.h"
#include "service/common/LogUtil.h"

namespace hx7 {

namespace {

std::string Location(const char* signature, int line, const char* message) {
    return kiv::LocationText(signature, "SharedMemoryAllocator", line) + ": " + message;
}

constexpr char kCreate[] = "void SharedMemoryAllocator::CreateBufferPool(int)";
constexpr char kGet[] = "unsigned char *SharedMemoryAllocator::GetBuffer()";
constexpr char kRelease[] = "void SharedMemoryAllocator::ReleaseBuffer(unsigned char *)";
constexpr char kReleasePool[] = "void SharedMemoryAllocator::ReleaseBufferPool(int)";

}  // namespace

void SharedMemoryAllocator::CreateBufferPool(int requested) {
    if (requested == 0) throw std::invalid_argument(Location(kCreate, 8, "requested pool size is zero"));
    // The range tests come first, so neither a negative size nor a sum past INT32_MAX reaches
    // Initialize.
    if (requested < 0 || requested > INT32_MAX - kHeaderSize ||
        FAILED(Initialize(static_cast<ULONG>(requested + kHeaderSize), kBlocksPerPool, 1)))
        throw std::runtime_error(Location(kCreate, 12, "failed to initialize buffer pool"));
    // Stored only once Initialize has succeeded, so a failed call leaves the previous size in
    // place.
    m_blockSize = requested + kHeaderSize;
    TQ_LOG(tqsdk::LOG_DEBUG, "buffer pool initialized, block size: requested %d - actual %d, ", requested,
           m_blockSize.load());
}

unsigned char* SharedMemoryAllocator::GetBuffer() {
    CZtBufferMavo* buffer = GetFreeBuffer();
    BYTE* image = nullptr;
    // A block that cannot be prepared is unlocked before the throw, or it would stay held with no
    // caller knowing its address.
    if (buffer && FAILED(buffer->PrepareBlock(&image))) {
        buffer->UnLock();
        buffer = nullptr;
    }
    if (!buffer) throw std::runtime_error(Location(kGet, 21, "no free buffer found"));
    TQ_LOG(tqsdk::LOG_VERBOSE, "free buffer found , data block addr %p", static_cast<void*>(image - kHeaderSize));
    return image;
}

void SharedMemoryAllocator::ReleaseBuffer(unsigned char* data) {
    if (!data) throw std::invalid_argument(Location(kRelease, 46, "buffer is nullptr"));
    CZtBufferMavo* buffer = FindByImage(data);
    BYTE* block = nullptr;
    int32_t index = 0, poolId = 0;
    uint32_t dataSize = 0, blockSize = 0;
    // The pointer must be exactly the image start; an address further inside a block must not drop
    // its lock.
    if (!buffer || FAILED(buffer->GetBufferInfo(&block, &index, &poolId, &dataSize, &blockSize)) ||
        block + kHeaderSize != data) {
        TQ_LOG(tqsdk::LOG_DEBUG, "%p is not the image of a block of this pool", static_cast<void*>(data));
        return;
    }
    buffer->UnLock();
}

void SharedMemoryAllocator::ReleaseBufferPool(int size) {
    if (size == 0) throw std::invalid_argument(Location(kReleasePool, 59, "size is zero"));
    // A pool made with 1000 recorded 1000 + kHeaderSize, so only 1000 passes here; the first test
    // keeps the sum from overflowing.
    if (size > INT32_MAX - kHeaderSize || size + kHeaderSize != m_blockSize.load())
        throw std::invalid_argument(Location(kReleasePool, 62, "buffer pool release error, wrong block size"));
    TQ_LOG(tqsdk::LOG_VERBOSE, "buffer pool released, block size: requested %d - actual %d, ", size,
           m_blockSize.load());
}

}  // namespace hx7
