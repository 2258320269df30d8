// Named sections across users: the server's source of read-only descriptors and the client's use.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/comremote.h"
#include "platform/errors.h"
#include "platform/shm.h"
#include "platform/strings.h"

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

int AskServer(const std::string& posixName) {
    IHxSectionSource* source = nullptr;
    {
        std::lock_guard lock(Use().mutex);
        DropRemovedLocked();
        auto it = Use().kept.find(posixName);
        if (it != Use().kept.end()) return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
        source = Use().source;
        if (!source) return -1;
        source->AddRef();
    }
    BSTR name = SysAllocString(toUtf16(posixName).c_str());
    int fd = -1;
    const HRESULT hr = name ? source->OpenSection(name, &fd) : E_OUTOFMEMORY;
    SysFreeString(name);
    source->Release();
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

void UseSectionSource(IHxSectionSource* source) {
    if (source) source->AddRef();
    IHxSectionSource* previous = nullptr;
    std::map<std::string, int> dropped;
    {
        std::lock_guard lock(Use().mutex);
        previous = Use().source;
        Use().source = source;
        if (!source) dropped.swap(Use().kept);
    }
    for (auto& [name, fd] : dropped) ::close(fd);
    SetSectionSource(source ? &AskServer : nullptr);
    if (previous) previous->Release();
}

}  // namespace platform::com::remote
