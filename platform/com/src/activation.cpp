// Class objects registered in the process and activation through them or the registry.

#include <mutex>
#include <vector>

#include "apartment_internal.h"
#include "git_internal.h"
#include "inproc_server.h"
#include "platform/com.h"

namespace {

constexpr DWORD kServerContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
constexpr DWORD kKnownFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED;

struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;  // one reference, released on revocation
    DWORD contexts;    // the contexts it serves
    bool singleUse;
    bool suspended;
    bool handedOut = false;

    bool Serves(REFCLSID wanted, DWORD context) const {
        return clsid == wanted && (contexts & context) != 0 && !suspended && !(singleUse && handedOut);
    }
};

class ClassTable {
public:
    HRESULT Register(REFCLSID rclsid, IUnknown* object, DWORD contexts, DWORD flags, DWORD* cookie) {
        Registration added{0, rclsid, object, contexts, (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0,
                           (flags & REGCLS_SUSPENDED) != 0};
        // A multiple-use local server also serves its own process.
        if ((flags & REGCLS_MULTIPLEUSE) && (contexts & CLSCTX_LOCAL_SERVER)) added.contexts |= CLSCTX_INPROC_SERVER;
        std::lock_guard lock(mutex_);
        for (const Registration& r : entries_)
            if (r.clsid == rclsid && (r.contexts & added.contexts) != 0 && !(r.singleUse && r.handedOut))
                return CO_E_OBJISREG;
        DWORD next = next_;
        while (next == 0 || Find(next) != entries_.end()) ++next;
        next_ = next + 1;
        added.cookie = next;
        object->AddRef();
        entries_.push_back(added);
        *cookie = next;
        return S_OK;
    }

    HRESULT Revoke(DWORD cookie) {
        IUnknown* object = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = Find(cookie);
            if (it == entries_.end()) return CO_E_OBJNOTREG;
            object = it->object;
            entries_.erase(it);
        }
        object->Release();  // outside the lock: the object may use COM as it goes
        return S_OK;
    }

    void Resume() {
        std::lock_guard lock(mutex_);
        for (Registration& r : entries_) r.suspended = false;
    }

    // The class object with a reference added, or null.
    IUnknown* Lookup(REFCLSID rclsid, DWORD context) {
        std::lock_guard lock(mutex_);
        for (Registration& r : entries_) {
            if (!r.Serves(rclsid, context)) continue;
            r.handedOut = true;
            r.object->AddRef();
            return r.object;
        }
        return nullptr;
    }

private:
    std::vector<Registration>::iterator Find(DWORD cookie) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->cookie == cookie) return it;
        return entries_.end();
    }

    std::mutex mutex_;
    std::vector<Registration> entries_;  // guarded by mutex_
    DWORD next_ = 1;                     // guarded by mutex_
};

ClassTable& Classes() {
    static auto* table = new ClassTable();  // never destroyed, as the objects it may still hold
    return *table;
}

HRESULT CheckContext(DWORD context) {
    if ((context & (kServerContexts | CLSCTX_REMOTE_SERVER)) == 0) return E_INVALIDARG;
    if ((context & CLSCTX_ACTIVATE_32_BIT_SERVER) && (context & CLSCTX_ACTIVATE_64_BIT_SERVER)) return E_INVALIDARG;
    return S_OK;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
    if (!lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!pUnk || (flags & ~kKnownFlags) || (dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
    if (!platform::com::detail::ThreadInApartment()) return CO_E_NOTINITIALIZED;
    return Classes().Register(rclsid, pUnk, dwClsContext & kServerContexts, flags, lpdwRegister);
}

HRESULT CoRevokeClassObject(DWORD dwRegister) { return Classes().Revoke(dwRegister); }

HRESULT CoResumeClassObjects() {
    Classes().Resume();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (pServerInfo) return E_INVALIDARG;  // no remote machines
    if (HRESULT hr = CheckContext(dwClsContext); FAILED(hr)) return hr;
    if (!platform::com::detail::ThreadInApartment()) return CO_E_NOTINITIALIZED;

    if (rclsid == CLSID_StdGlobalInterfaceTable && (dwClsContext & CLSCTX_INPROC_SERVER))
        return platform::com::detail::GlobalInterfaceTableFactory()->QueryInterface(riid, ppv);

    if (IUnknown* object = Classes().Lookup(rclsid, dwClsContext & kServerContexts)) {
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }

    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        HRESULT hr = platform::com::detail::GetInprocServerClassObject(rclsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    // Starting a local server program needs the transport between processes, which is not here yet.
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) && platform::com::detail::HasLocalServer(rclsid))
        return CO_E_SERVER_EXEC_FAILURE;
    return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}
