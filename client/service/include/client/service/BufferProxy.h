#pragma once
// Read access to one frame in the service's shared-memory pool. A proxy belongs to one delivery on
// one thread. Its view of the pool may come from a PoolMappings of the stream, which keeps one
// read-only mapping per pool across frames; a frame's bytes are still used only during its delivery.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/ZtServiceMavo.h"

namespace kiv {

// One pool's section mapped read-only as a whole; unmapped and closed with the last holder.
struct PoolMapping {
    PoolMapping() = default;
    PoolMapping(const PoolMapping&) = delete;
    PoolMapping& operator=(const PoolMapping&) = delete;
    ~PoolMapping();

    HANDLE handle = nullptr;
    const unsigned char* view = nullptr;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
};

// The mappings one stream keeps, by context id; a pool whose name changed replaces the old entry.
// It also keeps the buffers it has seen, each with a reference, so that a buffer delivered again is
// the same proxy and needs no second GetContext: a buffer's pool and place in it never change. The
// buffers of a replaced pool go with its entry. Used by one delivery at a time (the reader's lock);
// dropped with the stream.
class PoolMappings {
  public:
    // At most this many buffers are kept over every pool; past it a buffer is asked every frame.
    static constexpr size_t kMaxBuffers = 64;

    PoolMappings() = default;
    PoolMappings(const PoolMappings&) = delete;
    PoolMappings& operator=(const PoolMappings&) = delete;
    ~PoolMappings() { Clear(); }

    // The kept mapping of (name, ctxId) with that geometry, or null; a different one for ctxId is
    // dropped.
    std::shared_ptr<PoolMapping> Find(const std::u16string& name, int32_t ctxId, uint32_t blockSize,
                                      uint32_t blockCount);
    void Keep(const std::u16string& name, int32_t ctxId, std::shared_ptr<PoolMapping> mapping);
    // The mapping of a buffer remembered with its context id, or null.
    std::shared_ptr<PoolMapping> Known(IZt3dBuffer* buffer, int32_t* ctxId) const;
    // Remembers that `buffer` lies in the kept pool `ctxId` (no more than its block count per pool).
    void Remember(IZt3dBuffer* buffer, int32_t ctxId);
    void Clear();
    size_t Size() const { return m_kept.size(); }
    size_t Buffers() const { return m_buffers.size(); }

  private:
    void Forget(int32_t ctxId);  // the buffers of the pool `ctxId`
    std::map<int32_t, std::pair<std::u16string, std::shared_ptr<PoolMapping>>> m_kept;
    std::map<IZt3dBuffer*, int32_t> m_buffers;  // each holds a reference
};

class BufferProxy {
  public:
    static constexpr uint32_t kBlockHeader = 2112;

    // Maps the pool at Open and unmaps it at Close.
    BufferProxy() = default;
    // Takes and leaves the pool's mapping in `kept`.
    explicit BufferProxy(PoolMappings& kept) : m_kept(&kept) {}
    BufferProxy(const BufferProxy&) = delete;
    BufferProxy& operator=(const BufferProxy&) = delete;
    ~BufferProxy() { Close(); }

    // S_OK at once when open. Else GetContext's failure unchanged; E_FAIL when the pool's section
    // cannot be opened or mapped, or its geometry does not fit this process (nothing stays open).
    HRESULT Open(IZt3dBuffer* buffer);
    // The frame's data in block `bufId`, 2112 bytes past the block's start plus `dataOffset`; null
    // without a view, or when the block or `length` bytes from there fall outside the pool's block.
    const unsigned char* GetData(int32_t bufId, int32_t dataOffset, uint64_t length = 0) const;
    void Close();

    int32_t ContextId() const { return m_ctxId; }
    // The calls this proxy made on service buffers (GetContext), a diagnostic count.
    uint32_t CallsMade() const { return m_calls; }

  private:
    int32_t m_ctxId = -1;
    uint32_t m_calls = 0;
    std::shared_ptr<PoolMapping> m_mapping;  // the handle and the view
    uint32_t m_blockSize = 0;
    uint32_t m_blockCount = 0;
    PoolMappings* const m_kept = nullptr;
};

}  // namespace kiv
