#pragma once
// A client's share of a device's streams on the service side, and the callback objects the service
// calls in the client process. The service calls the callbacks on the RPC threads of this process's
// multithreaded apartment, possibly several at once; they keep no lock and count atomically.

#include <boost/noncopyable.hpp>
#include <functional>
#include <memory>

#include "client/service/CComGitPtr.h"
#include "client/service/CaptureDeviceClient.h"
#include "kiv/ActiveStream.h"
#include "service/com/UnknownBase.h"

namespace kiv::com {

// Hands the service's frames and stream messages to the client's handler; a failing handler's
// exception becomes the HRESULT of the error mapping.
class CaptureDeviceClient::CZt3dBufferCb final : public UnknownBase<IZt3dBufferCb, &IID_IZt3dBufferCb> {
  public:
    explicit CZt3dBufferCb(std::shared_ptr<StreamClientHandler> handler) : m_handler(std::move(handler)) {}

    HRESULT OnBufferAvailable(IZt3dBuffer* pBuf, _ZtSampleMetaData* pMetaData) override;
    HRESULT OnServiceMessage(_Zt3dBufferFlag flag) override;

  private:
    ~CZt3dBufferCb() override = default;

    std::shared_ptr<StreamClientHandler> m_handler;
};

// Ends the client's share on the service side once, at the owner's Shutdown or at destruction.
// Any thread.
class ActiveStreamClient final : public ActiveStreamClientBase, private boost::noncopyable {
  public:
    using StreamHolder = CComGitPtr<IZt3dActiveStream, IID_IZt3dActiveStream>;

    ActiveStreamClient(std::shared_ptr<IZt3dBufferCb> bufferCallback, const StreamHolder& stream,
                       AdaptivenessType adaptiveness, ClientPriorityType priority,
                       const ProfileSet& profiles);
    // Shuts down unless the owner did; a failure (a dead service) is logged at WARN.
    ~ActiveStreamClient() override;

  protected:
    // Win32Exception for a negative HRESULT of IZt3dActiveStream::Shutdown.
    void OnShutdown() override;

  private:
    std::shared_ptr<IZt3dBufferCb> m_bufferCallback;
    StreamHolder m_stream;
};

}  // namespace kiv::com

// Hands each streaming-status change to the subscriber's function.
class CZt3dClientsStreamingStatusCb final
    : public kiv::UnknownBase<IZt3dClientsStreamingStatusCb, &IID_IZt3dClientsStreamingStatusCb> {
  public:
    explicit CZt3dClientsStreamingStatusCb(
        std::function<void(kiv::ClientsNotification::DeviceStreamingInfo)> update)
        : m_update(std::move(update)) {}

    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) override;

  private:
    ~CZt3dClientsStreamingStatusCb() override = default;

    std::function<void(kiv::ClientsNotification::DeviceStreamingInfo)> m_update;
};
