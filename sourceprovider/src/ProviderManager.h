#pragma once
// The provider managers: the camera-independent base keeps what one camera registers with the
// perception service (providers by id, correlation group, control groups) and follows the
// camera's loss and return and the camera service's restarts; the M710 manager builds the device
// wrapper, the three frame providers and their groups, and the service watcher.
//
// Threads: the activating thread (construction, first Initialize), the device wrapper's
// device-list path (OnDeviceConnect/OnDeviceDisconnected, under its locks), the watcher's work
// items (ServiceStatusChangedHandler, under m_mutex), the perception service's threads
// (GetFrameProvider), and whichever thread tears a provider down (OnSourceDestructingEventHandler,
// under the shared provider mutex). Locks, in order: m_mutex, the wrapper's locks, m_sourcesMutex,
// m_providersMutex (a leaf guarding the two maps).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winrt_perception.h"
#include "sourceprovider/ServiceStatusNotifier.h"
#include "sourceprovider/SourceObjects.h"
#include "TavrixSourceProvider.h"

namespace TavrixCam {

class DeviceWrapperBase;
class FrameProviderBase;

struct ITavrixSourceProviderManagerBase : IInspectable {};

}  // namespace TavrixCam

HX_WINRT_IID(TavrixCam::ITavrixSourceProviderManagerBase, ITavrixSourceProviderManagerBase, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D,
             0x31, 0x7E, 0x40, 0x12, 0xB5, 0xC8, 0x11);

namespace TavrixCam {

class TavrixSourceProviderManagerBase
    : public platform::winrt::RuntimeObject<ITavrixSourceProviderManagerBase,
                                            ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager,
                                            IClosable> {
public:
    // E_BOUNDS for an id that is not registered.
    HRESULT GetFrameProvider(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo* frameProviderInfo,
                             ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider** result) override;
    HRESULT Close() override;

    void Initialize();
    void Uninitialize();
    void OnSourceDestructingEventHandler(FrameProviderBase* provider);
    void OnDeviceConnect();
    void OnDeviceDisconnected();
    void ServiceStatusChangedHandler(uint32_t notificationMask);

protected:
    TavrixSourceProviderManagerBase(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager* manager,
                                    const char16_t* className);
    ~TavrixSourceProviderManagerBase() override;
    // The base's teardown: unregisters everything, detaches from the wrapper, drops the members.
    void Teardown() noexcept override;
    virtual void CreateSources() {}

    // Removes one provider: unregisters it, unsubscribes and erases it. The reference goes to
    // `released` when given (so that it is dropped outside the shared provider mutex).
    void RemoveSource(FrameProviderBase* provider,
                      std::vector<ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider>>* released);
    // Enters a provider and its SourceDestructing subscription (CreateSources).
    void AddSource(const std::u16string& id,
                   ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider> provider);
    void AddToken(const std::u16string& id, EventRegistrationToken token);

    ModuleObject m_module;
    std::unique_ptr<ServiceStatusNotifier> m_serviceStatusNotifier;
    std::mutex m_mutex;
    std::shared_ptr<std::mutex> m_sourcesMutex;
    std::mutex m_providersMutex;
    std::map<std::u16string, ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider>>
        m_frameProviders;  // guarded by m_providersMutex
    std::vector<ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionControlGroup>> m_controlGroups;
    ATL::CComPtr<IInspectable> m_faceAuthenticationGroup;  // never set by the M710 manager
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionCorrelationGroup> m_correlationGroup;
    std::map<std::u16string, EventRegistrationToken> m_sourceDestructingTokens;  // guarded by m_providersMutex
    std::atomic<bool> m_isInitialized{false};
    ATL::CComPtr<TavrixSourcesManager> m_sourcesManager;
    std::shared_ptr<DeviceWrapperBase> m_deviceWrapper;
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager> m_frameProviderManager;
};

class M710ProviderManager final : public TavrixSourceProviderManagerBase {
public:
    // Builds the wrapper, initialises (registering the three providers when the camera is there)
    // and starts watching "TavrixKIVM710". What it raises leaves after the teardown has run.
    explicit M710ProviderManager(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager* manager);

private:
    ~M710ProviderManager() override;
    void Teardown() noexcept override;
    void CreateSources() override;
};

}  // namespace TavrixCam
