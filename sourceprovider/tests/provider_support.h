#pragma once
// Helpers shared by the frame provider suites: polling for a condition the provider's threads
// bring about, the perception key texts the tests look up, and the manager the host reaches a
// provider through.

#include <chrono>

#include "platform/clock.h"
#include "sourceprovider/ProviderUtils.h"

namespace sptest {

using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;

template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::clock()->sleepFor(std::chrono::milliseconds(2));
    }
    return true;
}

inline platform::winrt::HString DepthKind() {
    return TavrixCam::KnownText<IKnownPerceptionFrameKindStatics>(TavrixCam::kFrameKindClass,
                                                                 &IKnownPerceptionFrameKindStatics::get_Depth);
}
inline platform::winrt::HString VideoKey(HRESULT (IKnownPerceptionVideoFrameSourcePropertiesStatics::*getter)(HSTRING*)) {
    return TavrixCam::KnownText<IKnownPerceptionVideoFrameSourcePropertiesStatics>(
        u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties", getter);
}

class Manager final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager> {
public:
    explicit Manager(IPerceptionFrameProvider* provider) : RuntimeObject(u"Test.Manager"), provider_(provider) {}
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        return provider_.CopyTo(result);
    }

private:
    ATL::CComPtr<IPerceptionFrameProvider> provider_;
};

}  // namespace sptest
