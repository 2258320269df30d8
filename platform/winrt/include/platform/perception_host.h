#pragma once
// The perception host's side, for an application that hosts frame providers in its own process:
// what the provider manager service recorded (registrations in order, availability), the
// providers reached through the manager named at their registration, property changes, and one
// frame reader per provider.
//
// Thread-safety: every operation may run on any thread. Calls into providers and managers are
// made outside the host's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/winrt_perception.h"

namespace platform::winrt {

// The published frames of one provider: a queue of at most 2; a frame published while 2 wait
// pushes out the oldest, which is counted.
class FrameReader {
public:
    static constexpr size_t kCapacity = 2;
    // The oldest frame, or null when none waits.
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrame> TryRead();
    // The oldest frame, waiting up to `timeout` of the platform clock for one; null on time-out.
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrame> Read(Clock::Duration timeout);
    uint64_t Dropped() const;
    uint64_t Published() const;

    // The host's side.
    void Push(ABI::Windows::Devices::Perception::Provider::IPerceptionFrame* frame);

private:
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::vector<ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrame>> frames_;  // guarded
    uint64_t dropped_ = 0;    // guarded by mutex_
    uint64_t published_ = 0;  // guarded by mutex_
};

class PerceptionHost {
public:
    static PerceptionHost& Instance();

    // The Ids of the registered providers, in registration order.
    std::vector<std::u16string> ProviderIds();
    // Every registration and unregistration as it happened: "RegisterFrameProviderInfo <id>",
    // "UnregisterFrameProviderInfo <id>", "RegisterControlGroup <id,id,...>",
    // "UnregisterControlGroup <ids>", "RegisterCorrelationGroup <target ids>",
    // "UnregisterCorrelationGroup <target ids>".
    std::vector<std::u16string> Events();
    // What UpdateAvailabilityForProvider said last of the provider; false when it never did.
    bool Available(std::u16string_view id);
    // Everything UpdateAvailabilityForProvider said of the provider, in order.
    std::vector<bool> Announcements(std::u16string_view id);

    // The provider, from the manager named at its registration. E_BOUNDS for an unknown id.
    HRESULT GetFrameProvider(std::u16string_view id, ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider** provider);
    HRESULT Start(std::u16string_view id);
    HRESULT Stop(std::u16string_view id);
    HRESULT Properties(std::u16string_view id, ABI::Windows::Foundation::Collections::IPropertySet** properties);
    // Asks the provider to change a property, as the service does; gives the status the request
    // holds after the call and how often its deferral was completed.
    HRESULT ChangeProperty(std::u16string_view id, std::u16string_view name, IInspectable* value,
                           ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus* status,
                           int* completions);
    // The reader of a provider's frames from now on (the same one for every call).
    std::shared_ptr<FrameReader> OpenReader(std::u16string_view id);

    // Forgets every registration, availability, announcement and reader.
    void Reset();

    // The service statics' side.
    struct Registration {
        std::u16string id;
        ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager> manager;
        ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo> info;
    };
    HRESULT Register(Registration registration);
    HRESULT Unregister(std::u16string_view id);
    // Records a group event; E_INVALIDARG when an unregistration names a group not registered.
    HRESULT GroupEvent(const std::u16string& kind, IUnknown* group, const std::u16string& ids, bool registering);
    void SetAvailable(std::u16string_view id, bool available);
    HRESULT Publish(std::u16string_view id, ABI::Windows::Devices::Perception::Provider::IPerceptionFrame* frame);

private:
    PerceptionHost() = default;
    HRESULT Find(std::u16string_view id, Registration* found);

    std::mutex mutex_;
    std::vector<Registration> providers_;  // guarded by mutex_
    std::vector<std::u16string> events_;  // guarded by mutex_
    std::vector<std::pair<std::u16string, bool>> availability_;  // guarded by mutex_
    std::vector<std::pair<std::u16string, bool>> announcements_;  // guarded by mutex_
    std::vector<std::pair<std::u16string, std::shared_ptr<FrameReader>>> readers_;  // guarded by mutex_
    std::vector<ATL::CComPtr<IUnknown>> groups_;  // registered groups, guarded by mutex_
};

}  // namespace platform::winrt
