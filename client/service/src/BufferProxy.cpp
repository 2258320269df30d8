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
    m_kept.erase(found);  // the pool was replaced: its old section goes with the last frame still on it
    return nullptr;
}

void PoolMappings::Keep(const std::u16string& name, int32_t ctxId, std::shared_ptr<PoolMapping> mapping) {
    m_kept[ctxId] = {name, std::move(mapping)};
}

HRESULT BufferProxy::Open(IZt3dBuffer* buffer) {
    if (m_mapping) return S_OK;
    int32_t bufId = -1, ctxId = -1;
    BSTR name = nullptr;
    uint32_t blockSize = 0, blockCount = 0;
    const HRESULT hr = buffer->GetContext(&bufId, &ctxId, &name, &blockSize, &blockCount);
    if (FAILED(hr)) {
        SysFreeString(name);
        return hr;
    }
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
        if (!mapping->view) return E_FAIL;
        mapping->blockSize = blockSize;
        mapping->blockCount = blockCount;
        if (m_kept) m_kept->Keep(section, ctxId, mapping);
    }
    m_mapping = std::move(mapping);
    m_ctxId = ctxId;
    m_blockSize = blockSize;
    m_blockCount = blockCount;
    return hr;
}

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
