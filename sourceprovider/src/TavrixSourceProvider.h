#pragma once
// The component's one activatable class, "TavrixCam.TavrixSourceProvider": the frame-provider
// manager the perception service activates. It holds the camera provider manager and forwards
// GetFrameProvider to it; Close closes that manager too.
//
// Threads: activation, GetFrameProvider and Close on the callers' threads, in any mix.

#include <atomic>
#include <mutex>

#include "platform/winrt_perception.h"

namespace TavrixCam {

struct ITavrixSourceProvider : IInspectable {};

}  // namespace TavrixCam

HX_WINRT_IID(TavrixCam::ITavrixSourceProvider, ITavrixSourceProvider, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D, 0x31, 0x7E, 0x40,
             0x12, 0xB5, 0xC8, 0x10);

namespace TavrixCam {

// Builds the camera provider manager that registers everything under `owner` (the source provider)
// and keeps it; raises what its construction raises. Defined with the camera provider manager.
ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager> MakeCameraProviderManager(
    ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager* owner);

// Counts the component's live runtime objects for DllCanUnloadNow; a member of each.
class ModuleObject {
public:
    ModuleObject() { s_count.fetch_add(1, std::memory_order_relaxed); }
    ModuleObject(const ModuleObject&) : ModuleObject() {}
    ~ModuleObject() { s_count.fetch_sub(1, std::memory_order_acq_rel); }
    ModuleObject& operator=(const ModuleObject&) = default;
    static long Count() { return s_count.load(std::memory_order_acquire); }

private:
    static inline std::atomic<long> s_count{0};
};

class TavrixSourceProvider final
    : public platform::winrt::RuntimeObject<ITavrixSourceProvider,
                                            ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager,
                                            IClosable> {
public:
    // Never raises for a manager that cannot be built: that is logged and the object stays
    // without one.
    TavrixSourceProvider();

    // E_BOUNDS without a manager, RO_E_CLOSED after Close, else the manager's answer.
    HRESULT GetFrameProvider(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo* frameProviderInfo,
                             ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider** result) override;
    HRESULT Close() override;

private:
    void Teardown() noexcept override;

    ModuleObject m_module;
    std::mutex m_mutex;
    // The camera provider manager; empty when building it failed and after Close. Guarded by m_mutex.
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager> m_manager;
};

class __TavrixSourceProviderActivationFactory final : public platform::winrt::RuntimeObject<IActivationFactory> {
public:
    __TavrixSourceProviderActivationFactory()
        : RuntimeObject(u"TavrixCam.__TavrixSourceProviderActivationFactory") {}
    // A new source provider on every call.
    HRESULT ActivateInstance(IInspectable** instance) override;

private:
    ModuleObject m_module;
};

}  // namespace TavrixCam
