#pragma once
// What a client module's device does with each frame the service delivers: under its lock it locks
// the buffer, opens a proxy on the pool, checks that the frame lies inside the pool's block and
// hands the bytes on in place, then closes the proxy and unlocks. A frame that cannot be read is
// dropped with one ERROR record; the buffer is unlocked on every way out.
//
// Threads: the service calls in on the RPC threads of the client's multithreaded apartment,
// several at once and for several streams; m_mutex serialises the deliveries and guards the kept
// mappings. The sinks run under it, never with another lock of this class.
//
// With kept mappings each buffer is asked its context once per stream (PoolMappings keeps it):
// a frame then costs the service two calls, Lock and UnLock, besides its buffer callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/service/BufferProxy.h"
#include "kiv/CoreTypes.h"

namespace kiv {

// One frame during its delivery: `data` is the first byte of the image, `size` bytes long (the
// planes' extent), valid only inside the sink.
struct FrameView {
    const _ZtSampleMetaData& metadata;
    const std::vector<ImageInfo>& planes;
    const unsigned char* data;
    uint64_t size;
    uint32_t streams;  // the metadata's stream type scope among the active streams
};

class FrameReader {
  public:
    using FrameSink = std::function<void(const FrameView&)>;
    using MessageSink = std::function<void(_Zt3dBufferFlag)>;

    // `keepMappings` false maps and unmaps the pool for every frame.
    FrameReader(FrameSink frames, MessageSink messages, bool keepMappings = true);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The stream client handler whose functions call this reader; it must not outlive the reader.
    std::shared_ptr<StreamClientHandler> Handler();

    // Frames of no stream in `streams` are dropped without a record. All by default.
    void SetActiveStreams(uint32_t streams);
    void OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata);
    void OnServiceMessage(_Zt3dBufferFlag flag);
    // The stream ended: the kept mappings go.
    void EndStream();
    size_t KeptMappings();
    // The calls the reader has made on the service's buffers (GetContext, Lock, UnLock), a
    // diagnostic count.
    uint64_t BufferCalls();

  private:
    std::mutex m_mutex;
    const FrameSink m_frames;
    const MessageSink m_messages;
    const bool m_keepMappings;
    uint32_t m_activeStreams = ~0u;  // GUARDED_BY(m_mutex)
    PoolMappings m_kept;             // GUARDED_BY(m_mutex)
    uint64_t m_bufferCalls = 0;      // GUARDED_BY(m_mutex)
};

}  // namespace kiv
