#pragma once
// CZt3dActiveStream: a client's share of a capture device's streams, made by IZt3dDevice::AddClient.
// It holds the client's buffer callback, the handler through which the core reaches the client and
// the only strong reference to the client's registration in the core. Every frame and stream
// message the core addresses to the client is passed to the callback; any answer but S_OK (S_FALSE
// too) has the core drop the client ("Client died: %s").
//
// Threads: the constructor, Shutdown and the last Release run on RPC threads; deliveries run on the
// client's delivery worker in the core. The fields never change after construction, so there is no
// lock. The handler's functions hold their own reference to the callback, so a delivery that is
// running when the object goes still reaches a live callback.

#include <cstdint>
#include <memory>

#include "service/ZtServiceMavo.h"
#include "service/com/UnknownBase.h"

namespace kiv {
class ActiveStreamClientBase;
class CaptureDeviceBase;
struct StreamClientHandler;
struct ClientProcess;
}  // namespace kiv

class CZt3dActiveStream final : public kiv::UnknownBase<IZt3dActiveStream, &IID_IZt3dActiveStream> {
  public:
    // Registers the client with `device`; the core's refusal, or a profile set that does not convert,
    // leaves as its exception and nothing stays registered. `clientId` is the service-wide id, and
    // `process` the caller's process as the transport recorded it.
    CZt3dActiveStream(uint64_t clientId, const kiv::ClientProcess& process, int32_t isAdaptive, int32_t sync,
                      const VARIANT& streamsProfileInfo,
                      const std::shared_ptr<IZt3dBufferCb>& bufferCb, kiv::CaptureDeviceBase& device,
                      uint32_t clientPriority, uint32_t clientType);

    // Ends the share once; later calls do nothing. S_OK, or the mapped error.
    HRESULT Shutdown() override;

  private:
    // Ends the share unless Shutdown did, then lets the callback go.
    ~CZt3dActiveStream() override;

    std::shared_ptr<IZt3dBufferCb> m_bufferCb;
    std::shared_ptr<kiv::StreamClientHandler> m_handler;
    std::shared_ptr<kiv::ActiveStreamClientBase> m_activeStream;
};
