// The global interface table: one process-wide, free-threaded map from cookies to interface
// references. Objects live in the caller's process, so every apartment gets the registered pointer.

#include <mutex>
#include <unordered_map>

#include "git_internal.h"
#include "platform/com.h"

namespace {

struct Entry {
    IUnknown* itf;  // one reference, of the interface `iid`
    IID iid;
};

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The table lives as long as the process.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
        if (!pdwCookie) return E_INVALIDARG;
        *pdwCookie = 0;
        if (!pUnk) return E_INVALIDARG;
        IUnknown* itf = nullptr;
        HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
        if (FAILED(hr)) return hr;
        if (!itf) return E_NOINTERFACE;
        std::lock_guard lock(mutex_);
        DWORD cookie = next_;
        while (cookie == 0 || entries_.count(cookie)) ++cookie;  // 0 never names a registration
        next_ = cookie + 1;
        entries_.emplace(cookie, Entry{itf, riid});
        *pdwCookie = cookie;
        return S_OK;
    }

    HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        IUnknown* itf = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            itf = it->second.itf;
            entries_.erase(it);
        }
        itf->Release();  // outside the lock: the object's destructor may use the table
        return S_OK;
    }

    HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* itf = nullptr;
        IID iid;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end()) return E_INVALIDARG;
            itf = it->second.itf;
            iid = it->second.iid;
            itf->AddRef();  // a concurrent revoke cannot take the object away now
        }
        if (riid == iid) {
            *ppv = itf;
            return S_OK;
        }
        HRESULT hr = itf->QueryInterface(riid, ppv);
        itf->Release();
        return hr;
    }

private:
    std::mutex mutex_;
    std::unordered_map<DWORD, Entry> entries_;  // guarded by mutex_
    DWORD next_ = 1;                            // guarded by mutex_
};

GlobalInterfaceTable& Table() {
    // Never destroyed: registrations left at exit are the registrant's, and exit must not run
    // their destructors after their code is gone.
    static auto* table = new GlobalInterfaceTable();
    return *table;
}

class GitFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return Table().QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::com::detail {

IClassFactory* GlobalInterfaceTableFactory() {
    static auto* factory = new GitFactory();
    return factory;
}

}  // namespace platform::com::detail
