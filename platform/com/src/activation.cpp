// Class objects registered in the process (with their local-server endpoints), activation through
// them, the registry or a local server, and the server process's locks.

#include <memory>
#include <mutex>
#include <vector>

#include "apartment_internal.h"
#include "git_internal.h"
#include "inproc_server.h"
#include "platform/com.h"
#include "platform/comserver.h"
#include "remote/local.h"

namespace {

// One mutex-guarded table holds the class objects this process offers. CoGetClassObject searches
// it first, then asks the in-process server loader, then the local-server code, and
// CoCreateInstance makes its object through the factory that search returns. Registrations with
// CLSCTX_LOCAL_SERVER also carry an endpoint, which is opened on registering, published at once or
// on resume, and closed on revocation. Separately, a lock count with its own mutex lets a server
// process block in WaitServerReleased until its locks have been gone for a while.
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
    std::shared_ptr<platform::com::local::Endpoint> endpoint;  // for other processes, with CLSCTX_LOCAL_SERVER

    // One shared context bit is enough for a match. A suspended entry matches nothing, and a
    // single-use entry stops matching after its first hand-out, though it stays in the table until
    // revoked.
    bool Serves(REFCLSID wanted, DWORD context) const {
        return clsid == wanted && (contexts & context) != 0 && !suspended && !(singleUse && handedOut);
    }
};

class ClassTable {
public:
    // Takes its reference on the object only after every failure path, so a failed call leaves
    // neither an entry nor a reference behind. With neither REGCLS_MULTIPLEUSE nor
    // REGCLS_MULTI_SEPARATE in flags the entry is single-use.
    HRESULT Register(REFCLSID rclsid, IUnknown* object, DWORD contexts, DWORD flags, DWORD* cookie) {
        Registration added{0, rclsid, object, contexts, (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0,
                           (flags & REGCLS_SUSPENDED) != 0, false, nullptr};
        // A multiple-use local server also serves its own process.
        if ((flags & REGCLS_MULTIPLEUSE) && (contexts & CLSCTX_LOCAL_SERVER)) added.contexts |= CLSCTX_INPROC_SERVER;
        std::lock_guard lock(mutex_);
        // Suspended entries count as conflicts too, while a used-up single-use one does not. The
        // widened contexts are compared: a multiple-use CLSCTX_LOCAL_SERVER registration clashes
        // with an earlier CLSCTX_INPROC_SERVER one of the same class.
        for (const Registration& r : entries_)
            if (r.clsid == rclsid && (r.contexts & added.contexts) != 0 && !(r.singleUse && r.handedOut))
                return CO_E_OBJISREG;
        if (contexts & CLSCTX_LOCAL_SERVER) {
            namespace local = platform::com::local;
            HRESULT hr = local::OpenEndpoint(rclsid, object, added.singleUse, &added.endpoint);
            if (SUCCEEDED(hr) && !added.suspended) hr = local::Publish(added.endpoint);
            if (FAILED(hr)) {
                if (added.endpoint) local::Close(added.endpoint);
                return hr;
            }
        }
        // Cookie 0 is skipped because callers read it as "not registered". After cookie 0xFFFFFFFF
        // next_ wraps to 0, so the search moves on to 1, or to 2 if 1 is still in use.
        DWORD next = next_;
        while (next == 0 || Find(next) != entries_.end()) ++next;
        next_ = next + 1;
        added.cookie = next;
        object->AddRef();
        entries_.push_back(added);
        *cookie = next;
        return S_OK;
    }

    // The entry leaves the table under the lock, so of two calls with the same cookie only one
    // releases the object and the other gets CO_E_OBJNOTREG.
    HRESULT Revoke(DWORD cookie) {
        IUnknown* object = nullptr;
        std::shared_ptr<platform::com::local::Endpoint> endpoint;
        {
            std::lock_guard lock(mutex_);
            auto it = Find(cookie);
            if (it == entries_.end()) return CO_E_OBJNOTREG;
            object = it->object;
            endpoint = std::move(it->endpoint);
            entries_.erase(it);
        }
        if (endpoint) platform::com::local::Close(endpoint);
        object->Release();  // outside the lock: the object may use COM as it goes
        return S_OK;
    }

    HRESULT Resume() {
        // Shared pointers keep these endpoints alive if another thread revokes their entries
        // between the unlock and the Publish calls.
        std::vector<std::shared_ptr<platform::com::local::Endpoint>> resumed;
        {
            std::lock_guard lock(mutex_);
            for (Registration& r : entries_) {
                if (r.suspended && r.endpoint && !(r.singleUse && r.handedOut)) resumed.push_back(r.endpoint);
                r.suspended = false;
            }
        }
        HRESULT first = S_OK;
        // One failure does not stop the rest from being published; the first error is what the
        // caller sees.
        for (auto& endpoint : resumed) {
            HRESULT hr = platform::com::local::Publish(endpoint);
            if (FAILED(hr) && SUCCEEDED(first)) first = hr;
        }
        return first;
    }

    // The class object with a reference added, or null.
    IUnknown* Lookup(REFCLSID rclsid, DWORD context) {
        std::shared_ptr<platform::com::local::Endpoint> used;
        IUnknown* found = nullptr;
        {
            // Testing and setting handedOut under one lock keeps two threads from both getting a
            // single-use object. The reference is added before unlocking, so a concurrent Revoke
            // cannot drop the last one first.
            std::lock_guard lock(mutex_);
            for (Registration& r : entries_) {
                if (!r.Serves(rclsid, context)) continue;
                r.handedOut = true;
                if (r.singleUse) used = r.endpoint;
                r.object->AddRef();
                found = r.object;
                break;
            }
        }
        if (used) platform::com::local::Withdraw(used);  // handed out once: no other process gets it
        return found;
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

// CLSCTX_REMOTE_SERVER alone passes here, but it matches no table entry and no later branch, so
// such a request ends in REGDB_E_CLASSNOTREG. Asking for both a 32-bit and a 64-bit server is
// contradictory and refused.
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
    // At least one context in kServerContexts is required; other context bits are masked off below
    // rather than refused, whereas an unknown flag is an error.
    if (!pUnk || (flags & ~kKnownFlags) || (dwClsContext & kServerContexts) == 0) return E_INVALIDARG;
    if (!platform::com::detail::ThreadInApartment()) return CO_E_NOTINITIALIZED;
    return Classes().Register(rclsid, pUnk, dwClsContext & kServerContexts, flags, lpdwRegister);
}

HRESULT CoRevokeClassObject(DWORD dwRegister) { return Classes().Revoke(dwRegister); }

HRESULT CoResumeClassObjects() { return Classes().Resume(); }

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (pServerInfo) return E_INVALIDARG;  // no remote machines
    if (HRESULT hr = CheckContext(dwClsContext); FAILED(hr)) return hr;
    if (!platform::com::detail::ThreadInApartment()) return CO_E_NOTINITIALIZED;

    // Answered before the table is searched, so a registration under this class id cannot replace
    // the built-in one for in-process requests.
    if (rclsid == CLSID_StdGlobalInterfaceTable && (dwClsContext & CLSCTX_INPROC_SERVER))
        return platform::com::detail::GlobalInterfaceTableFactory()->QueryInterface(riid, ppv);

    if (IUnknown* object = Classes().Lookup(rclsid, dwClsContext & kServerContexts)) {
        // Lookup's reference keeps the object alive during the query even if it is revoked
        // meanwhile; the caller keeps only the reference that QueryInterface gives.
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }

    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        HRESULT hr = platform::com::detail::GetInprocServerClassObject(rclsid, riid, ppv);
        // Only "not registered" falls through to the local server. Any other failure, such as a
        // library that could not be loaded, is returned as it is.
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (dwClsContext & CLSCTX_LOCAL_SERVER) return platform::com::local::GetLocalClassObject(rclsid, riid, ppv);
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

// ---- Server process locks ------------------------------------------------------------------------------

namespace {

// takes only grows, so a waiter can notice a lock that was both taken and released before it woke,
// which count alone would hide.
struct ServerLocks {
    std::mutex mutex;
    std::condition_variable_any cv;
    ULONG count = 0;                      // GUARDED_BY(mutex)
    bool everTaken = false;               // GUARDED_BY(mutex)
    uint64_t takes = 0;                   // GUARDED_BY(mutex)
    platform::Clock::TimePoint released;  // GUARDED_BY(mutex): when the count last fell to zero
};

ServerLocks& Locks() {
    static auto* locks = new ServerLocks();  // never destroyed: objects may release at exit
    return *locks;
}

}  // namespace

ULONG CoAddRefServerProcess() {
    ServerLocks& l = Locks();
    std::lock_guard lock(l.mutex);
    l.everTaken = true;
    ++l.takes;
    l.cv.notify_all();
    return ++l.count;
}

ULONG CoReleaseServerProcess() {
    ServerLocks& l = Locks();
    std::lock_guard lock(l.mutex);
    // An unbalanced release changes nothing, so the count cannot wrap below zero and the linger
    // time is not restarted.
    if (l.count == 0) return 0;
    if (--l.count == 0) {
        l.released = platform::clock()->now();
        l.cv.notify_all();
    }
    return l.count;
}

ULONG platform::com::ServerProcessLocks() {
    ServerLocks& l = Locks();
    std::lock_guard lock(l.mutex);
    return l.count;
}

// Returns once the count has stayed at zero for linger. With a linger of 5 s and the last release
// at 10 s it returns at 15 s; a lock taken at 12 s and released at 13 s moves that to 18 s.
void platform::com::WaitServerReleased(std::chrono::milliseconds linger) {
    ServerLocks& l = Locks();
    std::unique_lock lock(l.mutex);
    for (;;) {
        auto clk = platform::clock();
        // Without everTaken a server that has just started, with no client yet, would see a zero
        // count and start lingering at once.
        clk->waitUntil(lock, l.cv, platform::Clock::kNever, [&] { return l.everTaken && l.count == 0; });
        const uint64_t seen = l.takes;
        const platform::Clock::TimePoint until = l.released + linger;
        if (!clk->waitUntil(lock, l.cv, until, [&] { return l.takes != seen; })) return;
        // A lock was taken meanwhile: wait for it to go, then linger again from its release.
    }
}
