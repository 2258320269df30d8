/*
 * Turns each buffer the service announces into a FrameView for the frame sink. OnBufferAvailable
 * decodes the plane descriptions, drops frames of inactive streams, locks the buffer, opens its
 * pool through a BufferProxy and checks the frame's extent before calling the sink. Buffers,
 * service messages and the accessors all take m_mutex, so sinks run one at a time with the mutex
 * held.
 */
#include "client/service/FrameReader.h"

#include <algorithm>
#include <cstring>

#include "service/common/LogUtil.h"

namespace kiv {

namespace {

// The image descriptions of the metadata's planes; false for a VARIANT of any other shape.
bool ReadPlanes(const VARIANT& planes, std::vector<ImageInfo>* out) {
    // Both the outer array and its items are checked before use, because the memcpy below trusts
    // the item to hold exactly one ImageInfo.
    if (planes.vt != (VT_ARRAY | VT_VARIANT) || !planes.parray || planes.parray->cDims != 1 ||
        !planes.parray->pvData)
        return false;
    const ULONG count = planes.parray->rgsabound[0].cElements;
    const auto* items = static_cast<const VARIANT*>(planes.parray->pvData);
    for (ULONG i = 0; i < count; ++i) {
        const VARIANT& item = items[i];
        if (item.vt != (VT_ARRAY | VT_UI1) || !item.parray || item.parray->cDims != 1 ||
            !item.parray->pvData || item.parray->rgsabound[0].cElements != sizeof(ImageInfo))
            return false;
        ImageInfo plane;
        std::memcpy(&plane, item.parray->pvData, sizeof plane);
        out->push_back(plane);
    }
    return !out->empty();
}

// Bytes from the image's start to the end of its last plane, in 64 bits.
uint64_t Extent(const std::vector<ImageInfo>& planes) {
    uint64_t end = 0;
    // Widening before the multiplication keeps large planes from wrapping. Planes of 480 rows at
    // offset 0 with pitch 1280 and at offset 614400 with pitch 640 end at 614400 and 921600, so
    // the result is 921600, in whichever order they come.
    for (const ImageInfo& p : planes) end = std::max(end, uint64_t{p.offset} + uint64_t{p.pitch} * p.height);
    return end;
}

// Pairs a successful Lock with one UnLock on every way out of the scope, and counts that call.
struct UnlockGuard {
    IZt3dBuffer* buffer;
    uint64_t* calls;
    ~UnlockGuard() {
        ++*calls;
        buffer->UnLock();
    }
};

}  // namespace

FrameReader::FrameReader(FrameSink frames, MessageSink messages, bool keepMappings)
    : m_frames(std::move(frames)), m_messages(std::move(messages)), m_keepMappings(keepMappings) {}

std::shared_ptr<StreamClientHandler> FrameReader::Handler() {
    return std::make_shared<StreamClientHandler>(
        [this](_Zt3dBufferFlag flag) { OnServiceMessage(flag); },
        [this](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) { OnBufferAvailable(buffer, metadata); });
}

void FrameReader::SetActiveStreams(uint32_t streams) {
    std::lock_guard lock(m_mutex);
    m_activeStreams = streams;
}

void FrameReader::OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
    std::lock_guard lock(m_mutex);
    if (!buffer || !metadata) {
        TQ_LOG(tqsdk::LOG_ERROR, "no buffer or no metadata");
        return;
    }
    std::vector<ImageInfo> planes;
    if (!ReadPlanes(metadata->planes, &planes)) {
        TQ_LOG(tqsdk::LOG_ERROR, "frame %d of pool %d: the plane descriptions are not image records",
               metadata->bufId, metadata->ctxId);
        return;
    }
    // Only streams that are both in the frame and active go on; with none left, the buffer is not
    // even locked.
    const uint32_t streams = metadata->streamTypeScope & m_activeStreams;
    if (streams == 0) return;
    ++m_bufferCalls;
    const HRESULT locked = buffer->Lock();
    if (FAILED(locked)) {
        TQ_LOG(tqsdk::LOG_ERROR, "frame %d of pool %d: Lock failed 0x%08x", metadata->bufId, metadata->ctxId,
               unsigned(locked));
        return;
    }
    // Declared before the proxy, so it is destroyed after it: the buffer stays locked until the
    // sink has returned and the proxy is gone.
    UnlockGuard unlock{buffer, &m_bufferCalls};
    BufferProxy proxy = m_keepMappings ? BufferProxy(m_kept) : BufferProxy();
    const HRESULT opened = proxy.Open(buffer);
    m_bufferCalls += proxy.CallsMade();
    if (FAILED(opened)) {
        TQ_LOG(tqsdk::LOG_ERROR, "frame %d of pool %d: the pool did not open 0x%08x", metadata->bufId,
               metadata->ctxId, unsigned(opened));
        return;
    }
    const uint64_t size = Extent(planes);
    // The proxy may have opened another pool than the metadata names; its data is used only if the
    // ids match.
    const unsigned char* data = proxy.ContextId() == metadata->ctxId
                                    ? proxy.GetData(metadata->bufId, metadata->dataOffset, size)
                                    : nullptr;
    if (!data) {
        TQ_LOG(tqsdk::LOG_ERROR,
               "frame %d of pool %d at offset %d, %llu bytes: outside the pool's block (pool %d)",
               metadata->bufId, metadata->ctxId, metadata->dataOffset, static_cast<unsigned long long>(size),
               proxy.ContextId());
        return;
    }
    // The planes are a local and the buffer is unlocked on return, so a sink that needs the frame
    // later has to copy it.
    m_frames(FrameView{*metadata, planes, data, size, streams});
}

void FrameReader::OnServiceMessage(_Zt3dBufferFlag flag) {
    std::lock_guard lock(m_mutex);
    m_messages(flag);
}

void FrameReader::EndStream() {
    std::lock_guard lock(m_mutex);
    m_kept.Clear();
}

size_t FrameReader::KeptMappings() {
    std::lock_guard lock(m_mutex);
    return m_kept.Size();
}

uint64_t FrameReader::BufferCalls() {
    std::lock_guard lock(m_mutex);
    return m_bufferCalls;
}

}  // namespace kiv
