/*
 * Serves the probe class: the factory makes objects that hold a server lock for as long as they
 * live, so the count that Process reports follows the clients' use of the server.
 */
#include "local_probe.h"

#include <unistd.h>

namespace {

class LocalProbe final : public platform::com::Object<ILocalProbe> {
  public:
    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    HRESULT Process(LONG* pid, LONG* locks) override {
        *pid = static_cast<LONG>(::getpid());
        *locks = static_cast<LONG>(platform::com::ServerProcessLocks());
        return S_OK;
    }
    HRESULT Caller(ULONG* pid, ULONG* uid) override {
        return platform::com::remote::GetCallerCredentials(pid, uid);
    }

  private:
    platform::com::ServerProcessLock lock_;
};

class LocalProbeFactory final : public platform::com::Object<IClassFactory> {
  public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* probe = new LocalProbe();
        HRESULT hr = probe->QueryInterface(riid, ppv);
        // Gives back the creator's reference: after a successful query the caller's remains, after
        // a failed one the probe is destroyed here and its lock goes with it.
        probe->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            CoAddRefServerProcess();
        else
            CoReleaseServerProcess();
        return S_OK;
    }
};

}  // namespace

IClassFactory* NewLocalProbeFactory() { return new LocalProbeFactory(); }

void RegisterLocalProbe() {
    // Being static, the registration is made once, however often this is called, and lasts until
    // the process exits.
    static platform::com::remote::InterfaceRegistration<ILocalProbe, LocalProbeProxy> registration;
}
