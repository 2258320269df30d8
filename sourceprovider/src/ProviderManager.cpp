/*
 * Registers one camera's frame providers and their groups with the perception service and takes
 * them out again as the camera comes and goes. Construction sets the device callbacks, tries
 * Initialize and then starts the service watcher; a camera that arrives later reaches the same
 * Initialize through OnDeviceConnect. CreateSources fills two maps keyed by provider id, which
 * GetFrameProvider and RemoveSource work from. Removal starts either in Uninitialize, which walks
 * all ids, or in a provider's own teardown, which reports through SourceDestructingHandler.
 */
#include "ProviderManager.h"

#include "Levels.h"
#include "M710FrameProviders.h"
#include "platform/winrt_vector.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace level;
using platform::winrt::HString;

namespace {

constexpr char kFile[] = "TavrixSourceProviderManagerBase";
constexpr char kManagerFile[] = "M710ProviderManager";
// Bits of the mask given to ServiceStatusChangedHandler. They are tested separately, so a mask of
// 0x9 takes both branches.
constexpr uint32_t kStopped = 0x1, kRunning = 0x8;

ATL::CComPtr<IPerceptionFrameProviderManagerServiceStatics> Service() {
    return GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
        u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
}

ATL::CComPtr<IPerceptionFrameProviderInfo> InfoOf(IPerceptionFrameProvider* provider) {
    ATL::CComPtr<IPerceptionFrameProviderInfo> info;
    ThrowIfFailed(provider->get_FrameProviderInfo(&info));
    // A call that succeeds without giving an info is turned into an exception, so callers can use
    // the result unchecked.
    if (!info) throw platform::winrt::ObjectDisposedException();
    return info;
}

std::u16string IdOf(IPerceptionFrameProviderInfo* info) {
    HString id;
    ThrowIfFailed(info->get_Id(id.GetAddressOf()));
    return id.Text();
}

std::u16string FirstLineOf(const platform::winrt::Exception& e) { return FirstLine(HString(e.Message()).Get()); }

// The SourceDestructing delegate: holds the manager weakly.
class SourceDestructingHandler final : public platform::com::Object<SourceDestructingEventHandler> {
public:
    // The manager holds the providers and each provider holds its handler, so a strong reference
    // here would close a circle. The cast picks one interface because the manager inherits from
    // several, and an object without weak reference support raises E_NOINTERFACE.
    explicit SourceDestructingHandler(TavrixSourceProviderManagerBase* manager) {
        ATL::CComQIPtr<IWeakReferenceSource> source(static_cast<IPerceptionFrameProviderManager*>(manager));
        ThrowIfFailed(source ? source->GetWeakReference(&manager_) : E_NOINTERFACE);
    }
    HRESULT Invoke(FrameProviderBase* source) override {
        ATL::CComPtr<IInspectable> resolved;
        // Resolving a weak reference to an object that is gone succeeds with null, so both the
        // result and the pointer are tested. Once resolved, the pointer keeps the manager alive
        // for the rest of the call.
        if (FAILED(manager_->Resolve(hx_uuidof<ITavrixSourceProviderManagerBase>(), &resolved)) || !resolved)
            return RPC_E_DISCONNECTED;
        try {
            // The pointer was asked for by this interface's id, so it is first cast to that
            // interface and then down to the class. A direct cast from IInspectable would be
            // ambiguous, as several bases derive from it.
            static_cast<TavrixSourceProviderManagerBase*>(static_cast<ITavrixSourceProviderManagerBase*>(resolved.p))
                ->OnSourceDestructingEventHandler(source);
            return S_OK;
        } catch (...) {
            // No C++ exception may cross the interface boundary, so it leaves as its HRESULT.
            return platform::winrt::CurrentExceptionHResult();
        }
    }

private:
    ATL::CComPtr<IWeakReference> manager_;
};

}  // namespace

// ---- The base ------------------------------------------------------------------------------------

TavrixSourceProviderManagerBase::TavrixSourceProviderManagerBase(IPerceptionFrameProviderManager* manager,
                                                                 const char16_t* className)
    : RuntimeObject(className), m_sourcesMutex(std::make_shared<std::mutex>()), m_frameProviderManager(manager) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::TavrixSourceProviderManagerBase");
}

TavrixSourceProviderManagerBase::~TavrixSourceProviderManagerBase() = default;

HRESULT TavrixSourceProviderManagerBase::Close() {
    // Teardown is noexcept and deals with its own failures, so there is nothing to report to the
    // caller.
    CloseOnce();
    return S_OK;
}

HRESULT TavrixSourceProviderManagerBase::GetFrameProvider(IPerceptionFrameProviderInfo* frameProviderInfo,
                                                          IPerceptionFrameProvider** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!frameProviderInfo) return E_POINTER;
    try {
        kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::GetFrameProvider");
        const std::u16string id = IdOf(frameProviderInfo);
        // Locked only after the id has been read, so no outside call runs under this mutex. The
        // copy adds its reference while the lock is held, so RemoveSource cannot drop the last one
        // between the lookup and the copy.
        std::lock_guard lock(m_providersMutex);
        auto it = m_frameProviders.find(id);
        if (it == m_frameProviders.end()) return E_BOUNDS;
        return it->second.CopyTo(result);
    } catch (...) {
        return platform::winrt::CurrentExceptionHResult();
    }
}

void TavrixSourceProviderManagerBase::Initialize() {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::Initialize");
    if (m_isInitialized) {
        TQSDK_LOG(kError, kFile, "Should Not perform double initialization!");
        return;
    }
    // A missing camera is no error here: the flag stays false, and OnDeviceConnect can try again
    // later.
    if (!m_deviceWrapper || !m_deviceWrapper->ConnectToCamera()) {
        TQSDK_LOG(kWarn, kFile, "Camera is NOT Connected");
        return;
    }
    ATL::CComPtr<TavrixSourcesManager> sources;
    // Attach takes over the new object's first reference without adding another.
    sources.Attach(new TavrixSourcesManager());
    sources->SetDeviceWrapper(m_deviceWrapper);
    // Must be set before CreateSources, which hands it to the providers.
    m_sourcesManager = std::move(sources);
    CreateSources();
    m_isInitialized = true;
}

void TavrixSourceProviderManagerBase::Uninitialize() {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::Uninitialize");
    if (!m_isInitialized) {
        TQSDK_LOG(kError, kFile, "Should Not prerform double un-initialization!");
        return;
    }
    // Dropped once the shared mutex is released: a provider's last release takes it again.
    std::vector<ATL::CComPtr<IPerceptionFrameProvider>> released;
    {
        std::lock_guard sources(*m_sourcesMutex);
        // The ids are copied first because RemoveSource erases from the map, which would
        // invalidate the iterator of a loop over it. It also locks m_providersMutex itself, so
        // that mutex cannot be held across the loop.
        std::vector<std::u16string> snapshot;
        {
            std::lock_guard lock(m_providersMutex);
            for (const auto& entry : m_frameProviders) snapshot.push_back(entry.first);
        }
        for (const std::u16string& id : snapshot) {
            ATL::CComPtr<IPerceptionFrameProvider> provider;
            {
                std::lock_guard lock(m_providersMutex);
                auto it = m_frameProviders.find(id);
                if (it == m_frameProviders.end()) throw platform::winrt::OutOfBoundsException();
                provider = it->second;
            }
            FrameProviderBase* base = FrameProviderBase::From(provider);
            if (!base) throw platform::winrt::InvalidCastException();
            // The reference goes into the outer vector, so the provider survives until
            // m_sourcesMutex has been released.
            RemoveSource(base, &released);
        }
    }
    released.clear();
    auto service = Service();
    if (m_correlationGroup) {
        // Each group has its own try block, so a failed unregistration is logged and the others
        // still get their turn. The references are dropped below in either case.
        try {
            ThrowIfFailed(service->UnregisterCorrelationGroup(m_frameProviderManager, m_correlationGroup));
        } catch (const platform::winrt::Exception& e) {
            TQSDK_LOG(kError, kFile, "Failed to unregister CorrelationGroup : %S", FirstLineOf(e));
        }
    }
    for (const auto& group : m_controlGroups) {
        try {
            ThrowIfFailed(service->UnregisterControlGroup(m_frameProviderManager, group));
        } catch (const platform::winrt::Exception& e) {
            TQSDK_LOG(kError, kFile, "Failed to unregister ControlGroup : %S", FirstLineOf(e));
        }
    }
    // The M710 manager never sets a face-authentication group, and the service has no call for one here.
    m_controlGroups.clear();
    m_correlationGroup.Release();
    m_faceAuthenticationGroup.Release();
    // Cleared last: from here on Initialize accepts a new connect and builds a fresh set of
    // providers.
    m_isInitialized = false;
}

void TavrixSourceProviderManagerBase::OnSourceDestructingEventHandler(FrameProviderBase* provider) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::OnSourceDestructingEventHandler");
    // Raised from the provider's own teardown, whose caller holds a reference: it may go here.
    RemoveSource(provider, nullptr);
}

// Works in short locked steps, because the service and the provider are called in between and
// m_providersMutex must not be held during those calls. The caller is expected to hold the shared
// provider mutex.
void TavrixSourceProviderManagerBase::RemoveSource(FrameProviderBase* provider,
                                                   std::vector<ATL::CComPtr<IPerceptionFrameProvider>>* released) {
    if (!provider) throw platform::winrt::NullReferenceException();
    ATL::CComPtr<IPerceptionFrameProviderInfo> info = InfoOf(provider);
    const std::u16string id = IdOf(info);
    {
        std::lock_guard lock(m_providersMutex);
        // An id that is already gone is only logged, so removing a provider a second time does no
        // harm.
        if (!m_frameProviders.count(id)) {
            TQSDK_LOG(kError, kFile, "Can't find frame provider in the frame provider manager");
            return;
        }
    }
    TQSDK_LOG(kInfo, kFile, "Removing Source :%S", id);
    try {
        ThrowIfFailed(Service()->UnregisterFrameProviderInfo(m_frameProviderManager, info));
    } catch (const platform::winrt::Exception& e) {
        // A refusal by the service does not stop the removal: the subscription and the map entries
        // still have to go.
        TQSDK_LOG(kError, kFile, "Failed to unregister frame provider info : %S", FirstLineOf(e));
    }
    EventRegistrationToken token{};
    {
        std::lock_guard lock(m_providersMutex);
        auto it = m_sourceDestructingTokens.find(id);
        if (it == m_sourceDestructingTokens.end()) throw platform::winrt::OutOfBoundsException();
        token = it->second;
    }
    // Unsubscribed before the map's reference is given up. Otherwise the provider's teardown on
    // its last release would raise the event and lead back into this method.
    ThrowIfFailed(provider->remove_SourceDestructing(token));
    // Declared outside the locked block so that erasing the entry cannot destroy the provider
    // under m_providersMutex. Without a vector to take it, the reference is dropped when the
    // method returns.
    ATL::CComPtr<IPerceptionFrameProvider> removed;
    {
        std::lock_guard lock(m_providersMutex);
        m_sourceDestructingTokens.erase(id);
        auto it = m_frameProviders.find(id);
        if (it != m_frameProviders.end()) {
            removed = std::move(it->second);
            m_frameProviders.erase(it);
        }
    }
    if (released) released->push_back(std::move(removed));
}

void TavrixSourceProviderManagerBase::AddSource(const std::u16string& id, ATL::CComPtr<IPerceptionFrameProvider> provider) {
    std::lock_guard lock(m_providersMutex);
    // An entry with the same id is replaced, so ids must differ between the providers of one
    // manager.
    m_frameProviders[id] = std::move(provider);
}

void TavrixSourceProviderManagerBase::AddToken(const std::u16string& id, EventRegistrationToken token) {
    std::lock_guard lock(m_providersMutex);
    // The id must be the one used in AddSource, because RemoveSource looks up both maps with it
    // and raises when the token is missing.
    m_sourceDestructingTokens[id] = token;
}

void TavrixSourceProviderManagerBase::OnDeviceConnect() {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::OnDeviceConnect");
    // A connect report while the providers already exist is only logged by Initialize.
    Initialize();
}

void TavrixSourceProviderManagerBase::OnDeviceDisconnected() {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::OnDeviceDisconnected");
    // Likewise, a loss reported before any successful Initialize ends at the flag test.
    Uninitialize();
}

void TavrixSourceProviderManagerBase::ServiceStatusChangedHandler(uint32_t notificationMask) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::ServiceStatusChangedHandler");
    // Reports can come from different work items; the lock lets them through one at a time.
    std::lock_guard lock(m_mutex);
    if (notificationMask & kStopped)
        TQSDK_LOG(kInfo, kFile,
                  "caught TavrixKIV service STOPPED event, handling the camera disconnection from the device list changes event");
    if (notificationMask & kRunning) {
        TQSDK_LOG(kInfo, kFile, "caught TavrixKIV service RUNNING event");
        // Only the wrapper is restarted here. The providers and their registrations are left to
        // the connect and disconnect callbacks.
        if (m_deviceWrapper) m_deviceWrapper->ReinitializeDueToServiceRestart();
    }
}

void TavrixSourceProviderManagerBase::Teardown() noexcept {
    try {
        kiv::ScopeLog trace("TavrixCam::TavrixSourceProviderManagerBase::~TavrixSourceProviderManagerBase");
        // The watcher goes first: destroying it waits for its reports, so none runs against what
        // follows.
        m_serviceStatusNotifier.reset();
        if (m_isInitialized) Uninitialize();
    } catch (const std::exception& e) {
        // Logged and passed over: the method is noexcept, so an escaping exception would end the
        // process, and the members below must still be released.
        TQSDK_LOG(kError, kFile, "Uninitialize failed: %s", e.what());
    } catch (...) {
    }
    try {
        // Empty callbacks drop the references to this manager that they captured. Resetting
        // m_deviceWrapper alone would not do, since others may share the wrapper and would keep
        // it, and the manager with it, alive.
        if (m_deviceWrapper) m_deviceWrapper->SetConnectionCallbacks({}, {});
    } catch (...) {
    }
    m_deviceWrapper.reset();
    m_frameProviderManager.Release();
    m_sourcesManager.Release();
    {
        std::lock_guard lock(m_providersMutex);
        // After a full Uninitialize both maps are already empty; this clears what is left when it
        // stopped early.
        m_sourceDestructingTokens.clear();
        m_frameProviders.clear();
    }
    m_correlationGroup.Release();
    m_faceAuthenticationGroup.Release();
    m_controlGroups.clear();
    // Gives up only this manager's share of the mutex; another holder keeps it valid.
    m_sourcesMutex.reset();
}

// ---- The M710 manager -------------------------------------------------------------------------------

M710ProviderManager::M710ProviderManager(IPerceptionFrameProviderManager* manager)
    : TavrixSourceProviderManagerBase(manager, u"TavrixCam.M710ProviderManager") {
    kiv::ScopeLog trace("TavrixCam::M710ProviderManager::M710ProviderManager");
    try {
        m_deviceWrapper = std::make_shared<M710DeviceWrapper>();
        // Each lambda below copies this pointer and so holds a reference of its own. The manager
        // therefore stays alive while the wrapper or the notifier keeps a callback, and Teardown
        // is what breaks that circle.
        ATL::CComPtr<M710ProviderManager> self(this);
        // Set before the first connection attempt, so a change that follows it finds the callbacks
        // in place.
        m_deviceWrapper->SetConnectionCallbacks([self] { self->OnDeviceConnect(); }, [self] { self->OnDeviceDisconnected(); });
        Initialize();
        // The watcher comes last because its reports use the wrapper, which by then exists and has
        // made its first attempt to connect.
        auto notifier = std::make_unique<ServiceStatusNotifier>(
            "TavrixKIVM710", [self](uint32_t mask) { self->ServiceStatusChangedHandler(mask); });
        m_serviceStatusNotifier = std::move(notifier);
    } catch (...) {
        // The callbacks hold this object: they go with the teardown before the object does.
        CloseOnce();
        throw;
    }
}

M710ProviderManager::~M710ProviderManager() = default;

void M710ProviderManager::Teardown() noexcept {
    { kiv::ScopeLog trace("TavrixCam::M710ProviderManager::~M710ProviderManager"); }
    TavrixSourceProviderManagerBase::Teardown();
}

void M710ProviderManager::CreateSources() {
    kiv::ScopeLog trace("TavrixCam::M710ProviderManager::CreateSources");
    ATL::CComPtr<FrameProviderBase> infrared, colour, depth;
    // The providers are built in a different order from the one used below. From here on the index
    // decides: 0 is colour, 1 is depth and 2 is infrared, in infos, ids and transforms alike.
    infrared.Attach(new M710InfraredLeftFrameProvider());
    infrared->Initialize(m_deviceWrapper, m_sourcesMutex, m_sourcesManager, false);
    colour.Attach(new M710ColorFrameProvider());
    colour->Initialize(m_deviceWrapper, m_sourcesMutex, m_sourcesManager, false);
    depth.Attach(new M710DepthFrameProvider());
    depth->Initialize(m_deviceWrapper, m_sourcesMutex, m_sourcesManager, false);

    // Colour, depth, infrared: the correlation group's and the registrations' order.
    FrameProviderBase* const ordered[] = {colour, depth, infrared};
    std::vector<ATL::CComPtr<IPerceptionFrameProviderInfo>> infos;
    std::vector<std::u16string> ids;
    for (FrameProviderBase* p : ordered) {
        infos.push_back(InfoOf(p));
        ids.push_back(IdOf(infos.back()));
    }
    std::vector<ATL::CComPtr<TavrixSourceTransform>> transforms;
    // Infos, ids and transforms are all gathered before the first registration, so a failure up to
    // here leaves nothing registered with the service.
    for (FrameProviderBase* p : ordered) transforms.push_back(p->CreateSourceTransform());

    ATL::CComPtr<IVector<IPerceptionCorrelation*>> correlations;
    ThrowIfFailed(platform::winrt::MakeVector(&correlations));
    {
        auto factory = GetFactory<IPerceptionCorrelationFactory>(u"Windows.Devices.Perception.Provider.PerceptionCorrelation");
        for (size_t i = 0; i < 3; ++i) {
            Numerics::Vector3 position{};
            Numerics::Quaternion orientation{};
            ThrowIfFailed(transforms[i]->get_Position(&position));
            ThrowIfFailed(transforms[i]->get_Orientation(&orientation));
            ATL::CComPtr<IPerceptionCorrelation> correlation;
            // Ties a provider's id to its own pose: with i = 2, the infrared id goes with the
            // infrared position and orientation.
            ThrowIfFailed(factory->Create(HString(ids[i]).Get(), position, orientation, &correlation));
            ThrowIfFailed(correlations->Append(correlation));
        }
    }
    ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> correlationView;
    ThrowIfFailed(correlations->GetView(&correlationView));
    // The group factory takes an iterable, so the view is asked for that interface; a null answer
    // is raised instead of being passed on.
    ATL::CComQIPtr<IIterable<IPerceptionCorrelation*>> correlationIterable(correlationView.p);
    if (!correlationIterable) throw platform::winrt::InvalidCastException();
    ATL::CComPtr<IPerceptionCorrelationGroup> correlationGroup;
    ThrowIfFailed(GetFactory<IPerceptionCorrelationGroupFactory>(u"Windows.Devices.Perception.Provider.PerceptionCorrelationGroup")
                      ->Create(correlationIterable, &correlationGroup));
    m_correlationGroup = correlationGroup;
    ThrowIfFailed(Service()->RegisterCorrelationGroup(m_frameProviderManager, m_correlationGroup));

    // The map is filled before the infos are registered, because the service may ask
    // GetFrameProvider for an id as soon as it knows it and would otherwise get E_BOUNDS.
    for (size_t i = 0; i < 3; ++i) AddSource(ids[i], ATL::CComPtr<IPerceptionFrameProvider>(ordered[i]));
    for (size_t i = 0; i < 3; ++i) ThrowIfFailed(Service()->RegisterFrameProviderInfo(m_frameProviderManager, infos[i]));

    // Colour, infrared, depth: the control group's order.
    ATL::CComPtr<IVector<HSTRING>> controlIds;
    ThrowIfFailed(platform::winrt::MakeVector(&controlIds));
    // The indices 0, 2, 1 pick colour, infrared and depth out of the shared order.
    for (size_t i : {size_t(0), size_t(2), size_t(1)}) ThrowIfFailed(controlIds->Append(HString(ids[i]).Get()));
    ATL::CComPtr<IVectorView<HSTRING>> controlView;
    ThrowIfFailed(controlIds->GetView(&controlView));
    ATL::CComQIPtr<IIterable<HSTRING>> controlIterable(controlView.p);
    if (!controlIterable) throw platform::winrt::InvalidCastException();
    ATL::CComPtr<IPerceptionControlGroup> controlGroup;
    ThrowIfFailed(GetFactory<IPerceptionControlGroupFactory>(u"Windows.Devices.Perception.Provider.PerceptionControlGroup")
                      ->Create(controlIterable, &controlGroup));
    m_controlGroups.push_back(controlGroup);
    ThrowIfFailed(Service()->RegisterControlGroup(m_frameProviderManager, controlGroup));

    // Infrared, colour, depth: the subscriptions' order.
    const std::pair<FrameProviderBase*, size_t> subscribed[] = {{infrared, 2}, {colour, 0}, {depth, 1}};
    for (const auto& [provider, index] : subscribed) {
        ATL::CComPtr<SourceDestructingEventHandler> handler;
        handler.Attach(new SourceDestructingHandler(this));
        EventRegistrationToken token{};
        ThrowIfFailed(provider->add_SourceDestructing(handler, &token));
        // RemoveSource can only finish for a provider whose token is stored, so this directly
        // follows the subscription.
        AddToken(ids[index], token);
    }
    TQSDK_LOG(kDebug, kManagerFile, "Registered %S, %S and %S", ids[0], ids[1], ids[2]);
}

// The owner is the manager in whose name all registrations are made; the object built here only
// does the work behind it.
ATL::CComPtr<IPerceptionFrameProviderManager> MakeCameraProviderManager(IPerceptionFrameProviderManager* owner) {
    // Made directly, so that what its construction raises reaches the source provider as it is.
    ATL::CComPtr<M710ProviderManager> made;
    made.Attach(new M710ProviderManager(owner));
    // The returned pointer adds its own reference before the local one is released, so the object
    // survives the return. The cast names the interface because the class has several bases.
    return ATL::CComPtr<IPerceptionFrameProviderManager>(static_cast<IPerceptionFrameProviderManager*>(made.p));
}

}  // namespace TavrixCam
