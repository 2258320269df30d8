// Named sections across users: the server's source of read-only descriptors and the client's use.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/com.h"
#include "platform/comremote.h"
#include "platform/guid.h"
#include "platform/errors.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "remote/local.h"

namespace platform::com::remote {

namespace {

class SectionSourceProxy final : public InterfaceProxy<IHxSectionSource> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OpenSection(BSTR name, int* fd) override { return Call<0>(name, fd); }
};

InterfaceRegistration<IHxSectionSource, SectionSourceProxy> g_registration;

// One per process, never destroyed: connections may still call it while the process ends.
class SectionSource final : public IHxSectionSource {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IHxSectionSource) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IHxSectionSource*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT OpenSection(BSTR name, int* fd) override {
        if (!name || !fd) return E_INVALIDARG;
        const std::string posixName = toUtf8(name);
        const uint64_t caller = CurrentCaller();
        {
            std::lock_guard lock(m_mutex);
            auto [entry, fresh] = m_given.try_emplace(caller);
            // Once per connection and section: a peer cannot pile up descriptors here.
            if (!entry->second.insert(posixName).second) return E_ACCESSDENIED;
            if (fresh && caller != 0) RegisterRundown([this, caller] { Forget(caller); });
        }
        const int descriptor = OpenOwnSectionReadOnly(posixName);
        if (descriptor < 0) {
            const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
            std::lock_guard lock(m_mutex);
            m_given[caller].erase(posixName);
            return hr;
        }
        *fd = descriptor;  // the stub sends a duplicate and closes this one
        return S_OK;
    }

private:
    void Forget(uint64_t caller) {
        std::lock_guard lock(m_mutex);
        m_given.erase(caller);
    }

    std::mutex m_mutex;
    std::unordered_map<uint64_t, std::set<std::string>> m_given;  // guarded by m_mutex
};

SectionSource& Source() {
    static SectionSource* source = new SectionSource;
    return *source;
}

// The client's side: the server's source and the descriptors it gave.
struct Using {
    std::mutex mutex;
    IHxSectionSource* source = nullptr;  // guarded by mutex; a reference
    std::map<std::string, int> kept;     // guarded by mutex
    // Guarded by mutex: the class whose local server is asked for its source when a name first
    // needs one (UseSectionSourceOf), and how often its source was replaced since.
    std::optional<CLSID> server;
    uint64_t generation = 0;
};

Using& Use() {
    static Using* use = new Using;
    return *use;
}

// With Use().mutex held: drops the descriptors of sections whose names are gone.
void DropRemovedLocked() {
    auto& kept = Use().kept;
    for (auto it = kept.begin(); it != kept.end();) {
        struct stat st {};
        if (::fstat(it->second, &st) != 0 || st.st_nlink == 0) {
            ::close(it->second);
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

// The source of the server of `clsid`, asked of its class; null when it has none.
IHxSectionSource* ActivateSource(const CLSID& clsid) {
    IHxSectionSource* source = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IHxSectionSource,
                                        reinterpret_cast<void**>(&source));
    if (FAILED(hr) || !source) {
        Log("the server of %s hands out no section descriptors (0x%08X)", platform::guidToString(clsid).c_str(),
            static_cast<unsigned>(hr));
        return nullptr;
    }
    return source;
}

// The source to ask (a reference) and its generation; activated first when only its class is known.
IHxSectionSource* CurrentSource(uint64_t* generation) {
    std::optional<CLSID> server;
    {
        std::lock_guard lock(Use().mutex);
        if (Use().source || !Use().server) {
            if (Use().source) Use().source->AddRef();
            *generation = Use().generation;
            return Use().source;
        }
        server = Use().server;
    }
    IHxSectionSource* made = ActivateSource(*server);  // outside the lock: a call to the server
    std::lock_guard lock(Use().mutex);
    if (!Use().source && made && Use().server && *Use().server == *server) {
        Use().source = made;
        ++Use().generation;
        made = nullptr;
    }
    if (made) made->Release();  // another thread's source, or the class changed meanwhile
    if (Use().source) Use().source->AddRef();
    *generation = Use().generation;
    return Use().source;
}

int AskServer(const std::string& posixName) {
    {
        std::lock_guard lock(Use().mutex);
        DropRemovedLocked();
        auto it = Use().kept.find(posixName);
        if (it != Use().kept.end()) return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
    }
    BSTR name = SysAllocString(toUtf16(posixName).c_str());
    if (!name) return -1;
    int fd = -1;
    HRESULT hr = E_FAIL;
    // A source of a server that has gone is dropped, and the class asked again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint64_t generation = 0;
        IHxSectionSource* source = CurrentSource(&generation);
        if (!source) break;
        hr = source->OpenSection(name, &fd);
        source->Release();
        if (hr != RPC_S_SERVER_UNAVAILABLE_HR) break;
        std::lock_guard lock(Use().mutex);
        if (!Use().server) break;  // a source given by the caller is the caller's to renew
        if (Use().generation == generation && Use().source) {
            Use().source->Release();
            Use().source = nullptr;
        }
    }
    SysFreeString(name);
    if (FAILED(hr) || fd < 0) return -1;
    std::lock_guard lock(Use().mutex);
    auto [it, inserted] = Use().kept.emplace(posixName, fd);
    if (!inserted) ::close(fd);  // another thread asked at the same time
    return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

HRESULT GetSectionSource(IHxSectionSource** source) {
    if (!source) return E_POINTER;
    *source = &Source();
    return S_OK;
}

namespace {

void Install(IHxSectionSource* source, std::optional<CLSID> server) {
    if (source) source->AddRef();
    IHxSectionSource* previous = nullptr;
    std::map<std::string, int> dropped;
    const bool asking = source || server;
    {
        std::lock_guard lock(Use().mutex);
        previous = Use().source;
        Use().source = source;
        Use().server = server;
        ++Use().generation;
        if (!asking) dropped.swap(Use().kept);
    }
    for (auto& [name, fd] : dropped) ::close(fd);
    SetSectionSource(asking ? &AskServer : nullptr);
    if (previous) previous->Release();
}

}  // namespace

void UseSectionSource(IHxSectionSource* source) { Install(source, std::nullopt); }

void UseSectionSourceOf(REFCLSID clsid) {
    Install(nullptr, clsid == GUID_NULL ? std::nullopt : std::optional<CLSID>(clsid));
}

}  // namespace platform::com::remote
