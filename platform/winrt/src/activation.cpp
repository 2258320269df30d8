// Activation by class name: the platform's own classes from a table, every other class from the
// library the registry names. Libraries stay loaded until RoFreeUnusedLibraries finds that they
// can go.

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

using platform::winrt::View;
namespace detail = platform::winrt::detail;

// Finds the factory for a class name and hands out the interface the caller asks for. A name is
// first compared with a fixed table of factory makers; a name not found there is looked up in the
// registry for a library path. That library is loaded on first use, kept in one process-wide map
// and asked for the factory through its exported entry point. Activating an instance takes the
// same route and then calls ActivateInstance on the factory. A library leaves the map only during
// RoFreeUnusedLibraries, and only if it agrees.
struct PlatformClass {
    std::u16string_view name;
    HRESULT (*make)(IInspectable** factory);
};

// The search runs through the whole table without stopping at a match, so a name must appear only
// once: a second entry would run its maker as well, into a pointer that is already filled.
constexpr PlatformClass kPlatformClasses[] = {
    {u"Windows.Foundation.Collections.PropertySet", detail::MakePropertySetFactory},
    {u"Windows.Foundation.PropertyValue", detail::MakePropertyValueStatics},
    {u"Windows.System.Threading.ThreadPool", detail::MakeThreadPoolStatics},
    {u"Windows.Media.VideoFrame", detail::MakeVideoFrameFactory},
    {u"Windows.Devices.Perception.Provider.KnownPerceptionFrameKind", detail::MakeFrameKindStatics},
    {u"Windows.Devices.Perception.KnownPerceptionVideoProfileProperties", detail::MakeVideoProfilePropertiesStatics},
    {u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties", detail::MakeVideoFrameSourcePropertiesStatics},
    {u"Windows.Devices.Perception.KnownPerceptionFrameSourceProperties", detail::MakeFrameSourcePropertiesStatics},
    {u"Windows.Devices.Perception.KnownCameraIntrinsicsProperties", detail::MakeCameraIntrinsicsPropertiesStatics},
    {u"Windows.Devices.Perception.KnownPerceptionColorFrameSourceProperties", detail::MakeColorFrameSourcePropertiesStatics},
    {u"Windows.Devices.Perception.KnownPerceptionDepthFrameSourceProperties", detail::MakeDepthFrameSourcePropertiesStatics},
    {u"Windows.Devices.Perception.KnownPerceptionInfraredFrameSourceProperties",
     detail::MakeInfraredFrameSourcePropertiesStatics},
    {u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo", detail::MakeFrameProviderInfoFactory},
    {u"Windows.Devices.Perception.Provider.PerceptionCorrelation", detail::MakeCorrelationFactory},
    {u"Windows.Devices.Perception.Provider.PerceptionCorrelationGroup", detail::MakeCorrelationGroupFactory},
    {u"Windows.Devices.Perception.Provider.PerceptionControlGroup", detail::MakeControlGroupFactory},
    {u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator", detail::MakeVideoFrameAllocatorFactory},
    {u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService", detail::MakeManagerServiceStatics},
};

constexpr const char16_t* kClassesKey = u"Software\\WindowsRuntime\\ActivatableClassId\\";

// canUnload may be null, but getFactory may not: Entry stores no component without it. One entry
// in the map stands for one load of the module, which FreeUnused gives back.
struct Component {
    HMODULE module = nullptr;
    PFNGETACTIVATIONFACTORY getFactory = nullptr;
    PFNCANUNLOADNOW canUnload = nullptr;
};

class Components {
public:
    // The lock is taken twice, once for the lookup and once for the insertion, so two threads may
    // both miss and both load the library; the insertion decides which load stays. A failure adds
    // nothing to the map, so a later call for the same path tries again.
    HRESULT Entry(const std::u16string& path, PFNGETACTIVATIONFACTORY* entry) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = loaded_.find(path); it != loaded_.end()) {
                *entry = it->second.getFactory;
                return S_OK;
            }
        }
        // A component runs inside every process that activates its classes: only one no other user
        // can change is loaded, and the file checked is the file loaded. Outside the lock: the
        // component's initialisers may activate classes themselves.
        const std::string narrow = platform::toUtf8(path);
        // "/opt/a.so" passes and "a.so" is refused before any load is tried, since a bare name
        // would leave the choice of file to the loader's search.
        if (!narrow.starts_with('/')) {
            std::fprintf(stderr, "winrt: the component %s is not loaded: not a full path\n", narrow.c_str());
            return E_ACCESSDENIED;
        }
        Component component;
        component.module = platform::LoadTrustedLibrary(narrow);
        if (!component.module) {
            // Read before the output call, which may overwrite the thread's last error.
            const DWORD error = GetLastError();
            std::fprintf(stderr, "winrt: the component %s is not loaded: %s\n", narrow.c_str(),
                         platform::lastLoadErrorText().c_str());
            return error == ERROR_ACCESS_DENIED ? E_ACCESSDENIED : REGDB_E_CLASSNOTREG;
        }
        component.getFactory =
            reinterpret_cast<PFNGETACTIVATIONFACTORY>(GetProcAddress(component.module, "DllGetActivationFactory"));
        component.canUnload = reinterpret_cast<PFNCANUNLOADNOW>(GetProcAddress(component.module, "DllCanUnloadNow"));
        if (!component.getFactory) {
            // The component is not in the map yet, so FreeUnused would never find it: its load has
            // to be given back here.
            FreeLibrary(component.module);
            return CO_E_ERRORINDLL;
        }
        std::lock_guard lock(mutex_);
        // emplace leaves an existing entry alone and returns it, so the address handed out below
        // comes from the load that is kept, not from the one just freed.
        auto [it, inserted] = loaded_.emplace(path, component);
        if (!inserted) FreeLibrary(component.module);  // another thread loaded it meanwhile: one load is kept
        *entry = it->second.getFactory;
        return S_OK;
    }

    void FreeUnused() {
        std::lock_guard lock(mutex_);
        // The loop header has no step because erase returns the iterator after the removed entry;
        // advancing the removed one would be undefined.
        for (auto it = loaded_.begin(); it != loaded_.end();) {
            // A component without DllCanUnloadNow stays: nothing tells when its objects are gone.
            if (it->second.canUnload && it->second.canUnload() == S_OK) {
                FreeLibrary(it->second.module);
                it = loaded_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex mutex_;
    std::map<std::u16string, Component> loaded_;  // by path, guarded by mutex_
};

Components& LoadedComponents() {
    static auto* components = new Components();  // never destroyed: loaded code outlives exit handlers
    return *components;
}

// Every failure, an empty value included, comes out as REGDB_E_CLASSNOTREG, so the caller cannot
// tell a missing key from an unreadable one.
HRESULT RegisteredLibrary(std::u16string_view name, std::u16string* path) {
    // The name becomes a registry path: it must not reach outside its own key.
    if (name.find(u'\\') != std::u16string_view::npos) return REGDB_E_CLASSNOTREG;
    const std::u16string key = kClassesKey + std::u16string(name);
    DWORD bytes = 0;
    // Without a buffer the call reports only the size in bytes, terminator included.
    LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"DllPath", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA) return REGDB_E_CLASSNOTREG;
    // For the path "/a.so" the size is 12 bytes: 12 / 2 + 1 gives 7 characters, and 14 bytes are
    // offered below. If the value has outgrown that by the second read, the read fails and the
    // class counts as not registered.
    path->assign(bytes / sizeof(WCHAR) + 1, u'\0');
    bytes = static_cast<DWORD>(path->size() * sizeof(WCHAR));
    st = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"DllPath", RRF_RT_REG_SZ, nullptr, path->data(), &bytes);
    if (st != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    // Cuts the terminator and the spare zeros, from 7 characters back to 5 in that example; left
    // in, they would become part of the map key and defeat the empty test below.
    path->resize(platform::wcsnlen(path->data(), path->size()));
    return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

}  // namespace

HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // A null HSTRING stands for the empty string, so it is refused below as well.
    const std::u16string_view name = View(activatableClassId);
    if (name.empty()) return E_INVALIDARG;
    ATL::CComPtr<IInspectable> made;
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (const PlatformClass& known : kPlatformClasses)
        if (known.name == name) hr = known.make(&made);
    // hr still has its starting value when no table entry matched. Any other error from a table
    // maker skips the registry and is returned as it is.
    if (hr == REGDB_E_CLASSNOTREG) {
        std::u16string path;
        hr = RegisteredLibrary(name, &path);
        PFNGETACTIVATIONFACTORY entry = nullptr;
        if (SUCCEEDED(hr)) hr = LoadedComponents().Entry(path, &entry);
        if (SUCCEEDED(hr)) {
            IActivationFactory* got = nullptr;
            try {
                hr = entry(activatableClassId, &got);
            } catch (...) {
                hr = E_UNEXPECTED;  // a component that lets an exception out of its entry point
            }
            if (SUCCEEDED(hr) && !got) hr = E_UNEXPECTED;
            // Attach takes over the reference the entry point returned without adding another; an
            // assignment would add one that nobody releases.
            if (SUCCEEDED(hr)) made.Attach(got);
        }
    }
    if (FAILED(hr)) return hr;
    // The caller's reference comes from this call, while made drops its own on return. A class
    // that exists but lacks the interface fails here.
    return made->QueryInterface(iid, factory);
}

HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance) {
    if (!instance) return E_POINTER;
    *instance = nullptr;
    ATL::CComPtr<IActivationFactory> factory;
    HRESULT hr = RoGetActivationFactory(activatableClassId, IID_IActivationFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    return factory->ActivateInstance(instance);
}

void RoFreeUnusedLibraries() { LoadedComponents().FreeUnused(); }
