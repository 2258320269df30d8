/*
 * Exposes the frame provider manager as an activatable runtime class and exports the module's
 * entry points. DllGetActivationFactory hands out a factory, the factory creates a
 * TavrixSourceProvider, and that object forwards GetFrameProvider to an inner manager made in its
 * constructor. The m_manager pointer is shared under m_mutex, while calls into the manager are
 * made outside the lock. Teardown takes the pointer away before closing the manager.
 */
#include "TavrixSourceProvider.h"

#include <exception>

#include "sourceprovider/TqsdkLog.h"

using namespace ABI::Windows::Devices::Perception::Provider;

namespace TavrixCam {

namespace {
constexpr int32_t kError = 40000;
constexpr char kFile[] = "M710ProviderManagerWrapper";
constexpr char16_t kClassName[] = u"TavrixCam.TavrixSourceProvider";
}  // namespace

// Exceptions are logged and swallowed, so activation still succeeds; the object then has no
// manager and GetFrameProvider answers E_BOUNDS.
TavrixSourceProvider::TavrixSourceProvider() : RuntimeObject(kClassName) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProvider::TavrixSourceProvider");
    // The runtime's exceptions are standard ones here too, so they are told apart first.
    try {
        // Built before the lock is taken, so the mutex is not held while the manager is created
        // and handed a pointer to this object.
        auto manager = MakeCameraProviderManager(static_cast<IPerceptionFrameProviderManager*>(this));
        std::lock_guard lock(m_mutex);
        m_manager = std::move(manager);
    } catch (const platform::winrt::Exception& e) {
        TQSDK_LOG(kError, kFile, "Cought Platform::Exception: %S", e.Message());
    } catch (const std::exception& e) {
        TQSDK_LOG(kError, kFile, "Cought std::exception: %s", e.what());
    } catch (...) {
        TQSDK_LOG(kError, kFile, "Cought an unknown exception!");
    }
}

HRESULT TavrixSourceProvider::GetFrameProvider(IPerceptionFrameProviderInfo* frameProviderInfo,
                                               IPerceptionFrameProvider** result) {
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    kiv::ScopeLog trace("TavrixCam::TavrixSourceProvider::GetFrameProvider");
    ATL::CComPtr<IPerceptionFrameProviderManager> manager;
    {
        std::lock_guard lock(m_mutex);
        // The local copy holds a reference, so a Teardown on another thread cannot destroy the
        // manager during the call below.
        manager = m_manager;
    }
    if (!manager) {
        if (result) *result = nullptr;
        return E_BOUNDS;
    }
    return manager->GetFrameProvider(frameProviderInfo, result);
}

HRESULT TavrixSourceProvider::Close() {
    CloseOnce();
    return S_OK;
}

void TavrixSourceProvider::Teardown() noexcept {
    { kiv::ScopeLog trace("TavrixCam::TavrixSourceProvider::~TavrixSourceProvider"); }
    ATL::CComPtr<IPerceptionFrameProviderManager> manager;
    {
        std::lock_guard lock(m_mutex);
        // Moves the reference without changing its count and leaves m_manager null, so later
        // callers find no manager.
        manager.Attach(m_manager.Detach());
    }
    // Closing the manager unregisters its providers, ends its camera session and its watcher, and
    // drops its reference back to this object.
    if (ATL::CComQIPtr<IClosable> closable{manager.p}) closable->Close();
}

HRESULT __TavrixSourceProviderActivationFactory::ActivateInstance(IInspectable** instance) {
    return platform::winrt::MakeAndQuery<TavrixSourceProvider>(instance);
}

}  // namespace TavrixCam

extern "C" __attribute__((visibility("default"))) HRESULT DllGetActivationFactory(HSTRING classId,
                                                                                    IActivationFactory** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // This module serves a single class; any other name is refused, with the out pointer already
    // null.
    if (platform::winrt::View(classId) != TavrixCam::kClassName) return CLASS_E_CLASSNOTAVAILABLE;
    return platform::winrt::MakeAndQuery<TavrixCam::__TavrixSourceProviderActivationFactory>(factory);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // Unloading is allowed only when no counted object is left, since their code lives in this
    // module.
    return TavrixCam::ModuleObject::Count() == 0 ? S_OK : S_FALSE;
}
