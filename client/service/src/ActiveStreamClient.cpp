/*
 * Passes the service's buffer, message and streaming-status callbacks to in-process handlers, and
 * holds the client's end of one active stream. Each callback does its work inside SafeExecuteEx.
 * The stream object keeps the callback for its own lifetime and fetches the stream interface from
 * its holder when it has to be shut down.
 */
#include "client/service/ActiveStreamClient.h"

#include <exception>

#include "DeviceRecords.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

namespace kiv::com {

HRESULT CaptureDeviceClient::CZt3dBufferCb::OnBufferAvailable(IZt3dBuffer* pBuf,
                                                              _ZtSampleMetaData* pMetaData) {
    return SafeExecuteEx([&]() -> HRESULT {
        m_handler->onBuffer(pBuf, pMetaData);
        return S_OK;
    });
}

HRESULT CaptureDeviceClient::CZt3dBufferCb::OnServiceMessage(_Zt3dBufferFlag flag) {
    return SafeExecuteEx([&]() -> HRESULT {
        m_handler->onMessage(flag);
        return S_OK;
    });
}

ActiveStreamClient::ActiveStreamClient(std::shared_ptr<IZt3dBufferCb> bufferCallback,
                                       const StreamHolder& stream, AdaptivenessType adaptiveness,
                                       ClientPriorityType priority, const ProfileSet& profiles)
    : ActiveStreamClientBase(adaptiveness, priority, profiles),
      m_bufferCallback(std::move(bufferCallback)),
      m_stream(stream) {}

ActiveStreamClient::~ActiveStreamClient() {
    try {
        // A destructor may not let an exception out, or the process ends, so a failed shutdown
        // becomes a WARN record here.
        Shutdown();
    } catch (const std::exception& e) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
            tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "ActiveStreamClient", 19,
                               "kiv::com::ActiveStreamClient::~ActiveStreamClient()", "%s", e.what());
    }
}

void ActiveStreamClient::OnShutdown() {
    HRESULT hr;
    {
        // The block drops the fetched interface and its apartment guard before the result is
        // judged.
        auto stream = m_stream.get();
        hr = stream.first->Shutdown();
    }
    // Only failure codes throw: a success code such as S_FALSE counts as shut down.
    if (FAILED(hr))
        throw quorin::win32::Win32Exception("void kiv::com::ActiveStreamClient::OnShutdown()", hr);
}

}  // namespace kiv::com

HRESULT CZt3dClientsStreamingStatusCb::OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) {
    return kiv::com::SafeExecuteEx([&]() -> HRESULT {
        m_update(kiv::com::FromZtDeviceStreamingInfo(info));
        return S_OK;
    });
}
