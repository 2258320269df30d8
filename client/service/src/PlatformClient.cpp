/*
 * Keeps a connection to the service's camera object and sends each request through it. Requests go
 * through TryAgainIfRpcServerUnavaiable, which reconnects once if the server is gone, renews the
 * device-list subscriptions and repeats the call. The lambdas therefore fetch m_camera anew on
 * every run instead of holding on to a pointer. m_connection numbers the connections, and
 * m_connectionMutex guards reconnecting and the subscription list.
 */
#include "client/service/PlatformClient.h"

#include <vector>

#include "DeviceRecords.h"
#include "client/service/CaptureDeviceClient.h"
#include "kiv/LocationText.h"
#include "platform/comremote.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

namespace kiv::com {

namespace {

using quorin::win32::Win32Exception;

constexpr const char* kTryAgain =
    "void kiv::com::PlatformClient::TryAgainIfRpcServerUnavaiable(std::function<long ()>)";
constexpr DWORD kRpcServerUnavailable = 1722;

}  // namespace

PlatformClient::PlatformClient(const CLSID& classId) : m_classId(classId) { Connect(); }

PlatformClient::~PlatformClient() = default;

void PlatformClient::Connect() {
    const CoInitializeGuard guard = CoInitializeGuard::Multithreaded();
    IZt3dCamera* raw = nullptr;
    const HRESULT hr =
        CoCreateInstance(m_classId, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER,
                         IID_IZt3dCamera, reinterpret_cast<void**>(&raw));
    if (FAILED(hr)) throw Win32Exception("CoCreateInstance", hr);
    m_camera.reset(std::shared_ptr<IZt3dCamera>(raw, Releaser{}));
    // A client of another user than the service's may not open the frame pools' sections itself;
    // the service hands out descriptors of them, asked for only when an open is refused.
    platform::com::remote::UseSectionSourceOf(m_classId);
}

// Runs the call at most twice. Anything but S_OK at the end throws, and that includes success
// codes such as S_FALSE.
void PlatformClient::TryAgainIfRpcServerUnavaiable(std::function<long()> call) {
    if (!call) throw std::bad_function_call();
    // Read before the call, so that a reconnect by another thread during the call shows as a
    // changed number.
    const uint64_t connection = m_connection.load();
    HRESULT hr = call();
    // The low 16 bits carry the Win32 code: 0x800706BA & 0xFFFF is 0x06BA, which is 1722.
    if ((static_cast<DWORD>(hr) & 0xFFFF) == kRpcServerUnavailable) {
        {
            std::lock_guard lock(m_connectionMutex);
            // Whoever met the dead server first reconnects; the others use its connection.
            if (m_connection.load() == connection) {
                // If this throws, the number stays as it was, and the next caller to meet the dead
                // server tries to connect again.
                Connect();
                m_connection.fetch_add(1);
                Resubscribe();
            }
        }
        hr = call();
    }
    if (hr != S_OK) throw Win32Exception(LocationText(kTryAgain, "PlatformClient", 74), hr);
}

// Runs with m_connectionMutex held. A subscription that fails is logged and skipped, so it stops
// neither the others nor the call being repeated.
void PlatformClient::Resubscribe() {
    for (const auto& [raw, callback] : m_subscriptions) {
        HRESULT hr;
        try {
            auto camera = m_camera.get();
            hr = camera.first->SubscribeToDeviceListChanged(raw);
        } catch (const std::exception& e) {
            TQ_LOG(tqsdk::LOG_WARN, "device-list subscription not renewed: %s", e.what());
            continue;
        }
        if (hr != S_OK)
            TQ_LOG(tqsdk::LOG_WARN, "device-list subscription not renewed: 0x%08X",
                   static_cast<unsigned>(hr));
    }
}

int PlatformClient::DeviceCount(int oem) {
    int32_t count = 0;
    TryAgainIfRpcServerUnavaiable([&]() -> long {
        auto camera = m_camera.get();
        return camera.first->QueryDeviceNum(oem, &count);
    });
    return count;
}

std::shared_ptr<CaptureDeviceBase> PlatformClient::GetCaptureDevice(unsigned index, int oem) {
    IZt3dDevice* raw = nullptr;
    TryAgainIfRpcServerUnavaiable([&]() -> long {
        if (raw) {  // a first call that answered 1722 may still have handed something out
            raw->Release();
            raw = nullptr;
        }
        auto camera = m_camera.get();
        return camera.first->GetDevice(index, oem, &raw);
    });
    std::shared_ptr<IZt3dDevice> device(raw, Releaser{});
    // A call may answer S_OK and still leave the pointer null; that is reported as E_POINTER.
    if (!device) throw Win32Exception(LocationText(kTryAgain, "PlatformClient", 74), E_POINTER);
    CaptureDeviceClient::DeviceHolder holder;
    holder.reset(device);
    return std::make_shared<CaptureDeviceClient>(holder);
}

_DeviceBaseInfo PlatformClient::DeviceBaseInfo(int index, int oem, ClientType clientType) {
    _DeviceBaseInfo info{};
    TryAgainIfRpcServerUnavaiable([&]() -> long {
        auto camera = m_camera.get();
        return camera.first->GetDeviceInfo(static_cast<uint32_t>(index), oem,
                                           static_cast<uint32_t>(clientType), &info);
    });
    TerminateTexts(info);
    return info;
}

void PlatformClient::Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) {
    // The retry locks this mutex again on the same thread, so the mutex has to be recursive.
    std::lock_guard lock(m_connectionMutex);
    TryAgainIfRpcServerUnavaiable([&]() -> long {
        auto camera = m_camera.get();
        return camera.first->SubscribeToDeviceListChanged(callback.get());
    });
    // Recorded only after success: during a reconnect Resubscribe renews the older entries, and
    // the repeated call adds this one once. A null callback is passed on but not recorded.
    if (callback) m_subscriptions.emplace(callback.get(), callback);
}

void PlatformClient::Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) {
    std::lock_guard lock(m_connectionMutex);
    TryAgainIfRpcServerUnavaiable([&]() -> long {
        auto camera = m_camera.get();
        return camera.first->UnsubscribeToDeviceListChanged(callback.get());
    });
    // Erased last, so after a reconnect Resubscribe has registered the callback with the new
    // server before the repeated call removes it.
    m_subscriptions.erase(callback.get());
}

}  // namespace kiv::com
