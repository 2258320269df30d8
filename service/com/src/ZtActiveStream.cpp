/*
 * Ties a client's buffer callback to a registration on a capture device. The constructor wraps the
 * callback in a handler and registers that with the device, which can then deliver buffers and
 * service messages through it. Callback failures leave here as exceptions, while Shutdown turns
 * exceptions into an HRESULT. The share ends with the last reference to the registration.
 */
#include "service/com/ZtActiveStream.h"

#include <string>
#include <utility>
#include <vector>

#include "kiv/ActiveStream.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/CoreTypes.h"
#include "kiv/ScopeLog.h"
#include "service/com/ZtDataEnum.h"
#include "service/common/Win32Exception.h"

namespace {

using Callback = std::shared_ptr<IZt3dBufferCb>;

// The two delivery paths. Each holds the callback by its own copy, never through the object.
void DeliverBuffer(const Callback& callback, IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
    // Anything but S_OK throws, success codes such as S_FALSE included.
    const HRESULT hr = callback->OnBufferAvailable(buffer, metadata);
    if (hr != S_OK) throw quorin::win32::Win32Exception(__PRETTY_FUNCTION__, static_cast<DWORD>(hr));
}

void DeliverMessage(const Callback& callback, _Zt3dBufferFlag flag) {
    const HRESULT hr = callback->OnServiceMessage(flag);
    if (hr != S_OK) throw quorin::win32::Win32Exception(__PRETTY_FUNCTION__, static_cast<DWORD>(hr));
}

// The lambdas copy the callback pointer, so the callback lives as long as the handler does, even
// after the stream object has gone.
std::shared_ptr<kiv::StreamClientHandler> MakeHandler(const Callback& callback) {
    return std::make_shared<kiv::StreamClientHandler>(
        [callback](_Zt3dBufferFlag flag) { DeliverMessage(callback, flag); },
        [callback](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
            DeliverBuffer(callback, buffer, metadata);
        });
}

std::shared_ptr<kiv::ActiveStreamClientBase> Register(
    uint64_t clientId, const kiv::ClientProcess& process, int32_t isAdaptive, int32_t sync,
    const VARIANT& streamsProfileInfo,
    const std::shared_ptr<kiv::StreamClientHandler>& handler, kiv::CaptureDeviceBase& device,
    uint32_t clientPriority, uint32_t clientType) {
    // Converted first: if this throws, the device has not been asked for anything yet.
    std::vector<kiv::ProfileInfo> profiles = kiv::com::ProfileInfoListFromVariant(streamsProfileInfo);
    kiv::StreamStartParameters request = kiv::StreamStartParameters::FromRequest(
        clientType, isAdaptive, clientPriority, handler, clientId, std::move(profiles), sync);
    // FromRequest is not given the process, so it must be set before AddClient sees the request.
    request.process = process;
    return device.AddClient(request);
}

}  // namespace

// The order of initialisation matters: the handler is built from the callback, and the
// registration from the handler. The device has the handler before this body runs. If Register
// throws, the destructor does not run, but the handler and callback members already built are
// released.
CZt3dActiveStream::CZt3dActiveStream(uint64_t clientId, const kiv::ClientProcess& process, int32_t isAdaptive,
                                     int32_t sync,
                                     const VARIANT& streamsProfileInfo,
                                     const std::shared_ptr<IZt3dBufferCb>& bufferCb,
                                     kiv::CaptureDeviceBase& device, uint32_t clientPriority,
                                     uint32_t clientType)
    : m_bufferCb(bufferCb),
      m_handler(MakeHandler(m_bufferCb)),
      m_activeStream(Register(clientId, process, isAdaptive, sync, streamsProfileInfo, m_handler, device,
                              clientPriority, clientType)) {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
}

CZt3dActiveStream::~CZt3dActiveStream() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    // Members go in reverse order: the registration (its last strong reference ends the share),
    // the handler, then the callback.
}

HRESULT CZt3dActiveStream::Shutdown() {
    kiv::ScopeLog trace(__PRETTY_FUNCTION__);
    return kiv::com::SafeExecute([this] {
        // The registration is kept, so a second Shutdown reaches it again.
        if (m_activeStream) m_activeStream->Shutdown();
    });
}
