/*
 * Finds the shared-memory section behind a service buffer, maps it read-only and hands out
 * bounds-checked pointers into its blocks. Open first asks the optional pool cache whether the
 * buffer is known, then asks the service for the buffer's context, and only maps a section the
 * cache cannot supply. Mappings are shared, so a view lasts until the cache and the last proxy
 * using it have let go.
 */
#include "client/service/BufferProxy.h"

#include <limits>

#include "platform/oleauto.h"
#include "platform/shm.h"

namespace kiv {

PoolMapping::~PoolMapping() {
    if (view) UnmapViewOfFile(view);
    if (handle) CloseHandle(handle);
}

std::shared_ptr<PoolMapping> PoolMappings::Find(const std::u16string& name, int32_t ctxId, uint32_t blockSize,
                                                uint32_t blockCount) {
    const auto found = m_kept.find(ctxId);
    if (found == m_kept.end()) return nullptr;
    const auto& [keptName, mapping] = found->second;
    if (keptName == name && mapping->blockSize == blockSize && mapping->blockCount == blockCount)
        return mapping;
    // Buffers go before their pool: Known looks the pool up with at(), which would throw for a
    // buffer whose pool is gone.
    Forget(ctxId);
    m_kept.erase(found);  // the pool was replaced: its old section goes with the last frame still on it
    return nullptr;
}

void PoolMappings::Keep(const std::u16string& name, int32_t ctxId, std::shared_ptr<PoolMapping> mapping) {
    Forget(ctxId);
    m_kept[ctxId] = {name, std::move(mapping)};
}

std::shared_ptr<PoolMapping> PoolMappings::Known(IZt3dBuffer* buffer, int32_t* ctxId) const {
    const auto found = m_buffers.find(buffer);
    if (found == m_buffers.end()) return nullptr;
    *ctxId = found->second;
    return m_kept.at(found->second).second;
}

// Holding a reference keeps the buffer's address from being reused by another object while it is a
// key here. A pool with 8 blocks gets at most 8 remembered buffers, and kMaxBuffers caps the
// total.
void PoolMappings::Remember(IZt3dBuffer* buffer, int32_t ctxId) {
    const auto pool = m_kept.find(ctxId);
    if (pool == m_kept.end() || m_buffers.size() >= kMaxBuffers || m_buffers.count(buffer)) return;
    size_t inPool = 0;
    for (const auto& [b, id] : m_buffers) inPool += id == ctxId;
    if (inPool >= pool->second.second->blockCount) return;
    buffer->AddRef();
    m_buffers.emplace(buffer, ctxId);
}

void PoolMappings::Forget(int32_t ctxId) {
    for (auto it = m_buffers.begin(); it != m_buffers.end();) {
        if (it->second != ctxId) {
            ++it;
            continue;
        }
        it->first->Release();
        it = m_buffers.erase(it);
    }
}

void PoolMappings::Clear() {
    for (const auto& [buffer, id] : m_buffers) buffer->Release();
    m_buffers.clear();
    m_kept.clear();
}

HRESULT BufferProxy::Open(IZt3dBuffer* buffer) {
    // An open proxy ignores the new buffer, so Close must come before a switch to another pool.
    if (m_mapping) return S_OK;
    if (m_kept) {
        int32_t known = -1;
        if (std::shared_ptr<PoolMapping> mapping = m_kept->Known(buffer, &known)) {
            m_mapping = std::move(mapping);
            m_ctxId = known;
            m_blockSize = m_mapping->blockSize;
            m_blockCount = m_mapping->blockCount;
            return S_OK;
        }
    }
    int32_t bufId = -1, ctxId = -1;
    BSTR name = nullptr;
    uint32_t blockSize = 0, blockCount = 0;
    // Counts GetContext calls only; a buffer answered from the cache adds nothing.
    ++m_calls;
    const HRESULT hr = buffer->GetContext(&bufId, &ctxId, &name, &blockSize, &blockCount);
    if (FAILED(hr)) {
        SysFreeString(name);
        return hr;
    }
    // A null name has length 0 and gives an empty section, which is refused below.
    const std::u16string section(name ? name : u"", SysStringLen(name));
    SysFreeString(name);
    // 64 bits: two 32-bit words from the service may not wrap to a small view.
    const uint64_t bytes = uint64_t{blockSize} * blockCount;
    if (section.empty() || bytes == 0 || blockSize < kBlockHeader ||
        bytes > std::numeric_limits<SIZE_T>::max())
        return E_FAIL;

    std::shared_ptr<PoolMapping> mapping =
        m_kept ? m_kept->Find(section, ctxId, blockSize, blockCount) : nullptr;
    if (!mapping) {
        mapping = std::make_shared<PoolMapping>();
        // Clients only read: the service hands out no writable handle to its pools.
        mapping->handle = OpenFileMappingW(FILE_MAP_READ, FALSE, section.c_str());
        if (!mapping->handle) {
            (void)GetLastError();
            return E_FAIL;
        }
        mapping->view = static_cast<const unsigned char*>(
            MapViewOfFile(mapping->handle, FILE_MAP_READ, 0, 0, SIZE_T(bytes)));
        // Returning here drops the last reference to the new mapping, whose destructor closes the
        // section handle.
        if (!mapping->view) return E_FAIL;
        mapping->blockSize = blockSize;
        mapping->blockCount = blockCount;
        if (m_kept) m_kept->Keep(section, ctxId, mapping);
    }
    // Comes after Keep, because Remember ignores a buffer whose pool is not kept.
    if (m_kept) m_kept->Remember(buffer, ctxId);
    m_mapping = std::move(mapping);
    m_ctxId = ctxId;
    m_blockSize = blockSize;
    m_blockCount = blockCount;
    return hr;
}

// Returns null unless the whole range lies in one block. With 4096-byte blocks, block 2 and offset
// 16 give the view plus 8192 plus kBlockHeader plus 16. Comparing length with the space left, not
// adding it to start, means a huge length cannot wrap past the check.
const unsigned char* BufferProxy::GetData(int32_t bufId, int32_t dataOffset, uint64_t length) const {
    if (!m_mapping || bufId < 0 || dataOffset < 0 || uint32_t(bufId) >= m_blockCount) return nullptr;
    const uint64_t start = uint64_t{kBlockHeader} + uint32_t(dataOffset);
    if (start > m_blockSize || length > m_blockSize - start) return nullptr;
    return m_mapping->view + uint64_t{m_blockSize} * uint32_t(bufId) + start;
}

void BufferProxy::Close() {
    m_mapping.reset();
    m_ctxId = -1;
    m_blockSize = 0;
    m_blockCount = 0;
}

}  // namespace kiv
