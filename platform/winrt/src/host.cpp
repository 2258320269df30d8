// The perception host's books and the frame readers.

#include <algorithm>

#include "internal.h"
#include "platform/perception_host.h"

namespace platform::winrt {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;

namespace {

// Keeps the lists of registered providers, groups, availability and open readers, and calls into
// providers by id. A call such as Start looks the registration up, asks its manager for the
// provider and calls that with no host lock held. Frames go the other way: Publish finds the
// reader opened for an id, and Push queues the frame there until TryRead or Read takes it. The
// host's mutex covers its lists, while a reader has its own for its queue and counters. A frame
// published before a reader is opened for its id is not kept.
class Deferral;

// A change request; the deferral completes it. Status may change until then.
class ChangeRequest final : public RuntimeObject<IPerceptionPropertyChangeRequest> {
public:
    ChangeRequest(std::u16string_view name, IInspectable* value)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionPropertyChangeRequest"), name_(name), value_(value) {}
    HRESULT get_Name(HSTRING* value) override {
        if (!value) return E_POINTER;
        return WindowsDuplicateString(name_.Get(), value);
    }
    HRESULT get_Value(IInspectable** value) override {
        if (!value) return E_POINTER;
        return value_.CopyTo(value);
    }
    HRESULT get_Status(PerceptionFrameSourcePropertyChangeStatus* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = status_;
        return S_OK;
    }
    // Refused after the first completion, so the status cannot change once the request was
    // declared finished.
    HRESULT put_Status(PerceptionFrameSourcePropertyChangeStatus value) override {
        std::lock_guard lock(mutex_);
        if (completions_) return E_ILLEGAL_METHOD_CALL;
        status_ = value;
        return S_OK;
    }
    HRESULT GetDeferral(IDeferral** result) override;

    // True the first time.
    bool Complete() {
        // Counts before comparing, so three calls return true, false, false while completions_
        // goes 1, 2, 3. ChangeProperty can thereby report a request that was completed more than
        // once.
        std::lock_guard lock(mutex_);
        return ++completions_ == 1;
    }
    int Completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }

private:
    const HString name_;
    const ATL::CComPtr<IInspectable> value_;
    std::mutex mutex_;
    PerceptionFrameSourcePropertyChangeStatus status_ = PerceptionFrameSourcePropertyChangeStatus_Unknown;  // guarded
    int completions_ = 0;  // every Complete call, the refused ones too; guarded by mutex_
};

// Holds a counted reference, so the request lives as long as any deferral for it is kept. Two
// deferrals of one request share its single completion: the second Complete gets
// E_ILLEGAL_METHOD_CALL.
class Deferral final : public RuntimeObject<IDeferral> {
public:
    explicit Deferral(ATL::CComPtr<ChangeRequest> request)
        : RuntimeObject(u"Windows.Foundation.Deferral"), request_(std::move(request)) {}
    HRESULT Complete() override { return request_->Complete() ? S_OK : E_ILLEGAL_METHOD_CALL; }

private:
    const ATL::CComPtr<ChangeRequest> request_;
};

// Defined down here because it needs the full Deferral type, which itself calls into
// ChangeRequest.
HRESULT ChangeRequest::GetDeferral(IDeferral** result) {
    return MakeAndQuery<Deferral>(result, ATL::CComPtr<ChangeRequest>(this));
}

}  // namespace

ATL::CComPtr<IPerceptionFrame> FrameReader::TryRead() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return nullptr;
    ATL::CComPtr<IPerceptionFrame> oldest = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return oldest;
}

ATL::CComPtr<IPerceptionFrame> FrameReader::Read(Clock::Duration timeout) {
    std::shared_ptr<Clock> clock = platform::clock();
    std::unique_lock lock(mutex_);
    // Null means the wait ended with the queue still empty. The predicate is needed because Push
    // wakes every waiter for one frame, and another reader may have taken it already.
    if (!clock->waitFor(lock, ready_, timeout, [this] { return !frames_.empty(); })) return nullptr;
    ATL::CComPtr<IPerceptionFrame> oldest = std::move(frames_.front());
    frames_.erase(frames_.begin());
    return oldest;
}

// Counts frames pushed out unread. Published minus Dropped is the number read so far plus those
// still queued.
uint64_t FrameReader::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

uint64_t FrameReader::Published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

void FrameReader::Push(IPerceptionFrame* frame) {
    ATL::CComPtr<IPerceptionFrame> dropped;  // released outside the lock: it may be the allocator's last
    {
        std::lock_guard lock(mutex_);
        ++published_;
        // Makes room before adding, so the queue never exceeds kCapacity and the newest frame is
        // kept. With a full queue, one push adds one to both counters and leaves the size as it
        // was.
        if (frames_.size() == kCapacity) {
            dropped = std::move(frames_.front());
            frames_.erase(frames_.begin());
            ++dropped_;
        }
        frames_.emplace_back(frame);
    }
    ready_.notify_all();
}

PerceptionHost& PerceptionHost::Instance() {
    static auto* host = new PerceptionHost();  // never destroyed: providers may call it during exit
    return *host;
}

std::vector<std::u16string> PerceptionHost::ProviderIds() {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> ids;
    for (const Registration& r : providers_) ids.push_back(r.id);
    return ids;
}

std::vector<std::u16string> PerceptionHost::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

bool PerceptionHost::Available(std::u16string_view id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, available] : availability_)
        if (known == id) return available;
    return false;
}

std::vector<bool> PerceptionHost::Announcements(std::u16string_view id) {
    std::lock_guard lock(mutex_);
    std::vector<bool> told;
    for (const auto& [known, available] : announcements_)
        if (known == id) told.push_back(available);
    return told;
}

// Copies the registration out, with its references, so the caller can use the manager after the
// lock is gone even if Unregister removes the entry meanwhile.
HRESULT PerceptionHost::Find(std::u16string_view id, Registration* found) {
    std::lock_guard lock(mutex_);
    for (const Registration& r : providers_)
        if (r.id == id) {
            *found = r;
            return S_OK;
        }
    return E_BOUNDS;
}

HRESULT PerceptionHost::GetFrameProvider(std::u16string_view id, IPerceptionFrameProvider** provider) {
    if (!provider) return E_POINTER;
    *provider = nullptr;
    Registration r;
    HRESULT hr = Find(id, &r);
    if (FAILED(hr)) return hr;
    // Called without mutex_, because a manager may call back into the host, for instance to
    // publish.
    hr = r.manager->GetFrameProvider(r.info, provider);
    // Turns a success without a provider into a failure, so Start, Stop, Properties and
    // ChangeProperty may use the pointer after checking hr alone.
    if (SUCCEEDED(hr) && !*provider) hr = E_POINTER;
    return hr;
}

HRESULT PerceptionHost::Start(std::u16string_view id) {
    ATL::CComPtr<IPerceptionFrameProvider> provider;
    HRESULT hr = GetFrameProvider(id, &provider);
    return FAILED(hr) ? hr : provider->Start();
}

HRESULT PerceptionHost::Stop(std::u16string_view id) {
    ATL::CComPtr<IPerceptionFrameProvider> provider;
    HRESULT hr = GetFrameProvider(id, &provider);
    return FAILED(hr) ? hr : provider->Stop();
}

HRESULT PerceptionHost::Properties(std::u16string_view id, IPropertySet** properties) {
    if (!properties) return E_POINTER;
    *properties = nullptr;
    ATL::CComPtr<IPerceptionFrameProvider> provider;
    HRESULT hr = GetFrameProvider(id, &provider);
    return FAILED(hr) ? hr : provider->get_Properties(properties);
}

HRESULT PerceptionHost::ChangeProperty(std::u16string_view id, std::u16string_view name, IInspectable* value,
                                       PerceptionFrameSourcePropertyChangeStatus* status, int* completions) {
    if (!status || !completions) return E_POINTER;
    ATL::CComPtr<IPerceptionFrameProvider> provider;
    HRESULT hr = GetFrameProvider(id, &provider);
    if (FAILED(hr)) return hr;
    ATL::CComPtr<ChangeRequest> request;
    try {
        // Attach takes over the reference the new object starts with; a plain assignment would add
        // a second one and leak the request.
        request.Attach(new ChangeRequest(name, value));
    } catch (...) {
        return CurrentExceptionHResult();
    }
    hr = provider->SetProperty(request);
    // Reads what the provider has done by the time SetProperty returns, even when it failed. A
    // deferral completed later is not waited for, so completions can still be 0. When no provider
    // was found, neither output is written.
    request->get_Status(status);
    *completions = request->Completions();
    return hr;
}

// There is one reader per id: later calls share the first one's queue, so two callers split the
// frames between them. The id need not be registered yet, and Unregister leaves the reader in
// place.
std::shared_ptr<FrameReader> PerceptionHost::OpenReader(std::u16string_view id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, reader] : readers_)
        if (known == id) return reader;
    readers_.emplace_back(std::u16string(id), std::make_shared<FrameReader>());
    return readers_.back().second;
}

void PerceptionHost::Reset() {
    // Released outside the lock: a manager's or group's teardown may call back in.
    std::vector<Registration> providers;
    std::vector<ATL::CComPtr<IUnknown>> groups;
    std::vector<std::pair<std::u16string, std::shared_ptr<FrameReader>>> readers;
    // Declared after the three vectors, so it is destroyed, and the mutex released, before they
    // are. Moving it above them would run the teardown under the lock.
    std::lock_guard lock(mutex_);
    providers.swap(providers_);
    groups.swap(groups_);
    // Callers may still hold these readers, but Publish no longer finds them, so new frames need a
    // newly opened reader.
    readers.swap(readers_);
    events_.clear();
    availability_.clear();
    announcements_.clear();
}

HRESULT PerceptionHost::Register(Registration registration) {
    std::lock_guard lock(mutex_);
    for (const Registration& r : providers_)
        if (r.id == registration.id) return E_INVALIDARG;
    events_.push_back(u"RegisterFrameProviderInfo " + registration.id);
    providers_.push_back(std::move(registration));
    return S_OK;
}

HRESULT PerceptionHost::Unregister(std::u16string_view id) {
    Registration removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(providers_.begin(), providers_.end(), [&](const Registration& r) { return r.id == id; });
    if (it == providers_.end()) return E_INVALIDARG;
    removed = std::move(*it);
    providers_.erase(it);
    events_.push_back(u"UnregisterFrameProviderInfo " + std::u16string(id));
    return S_OK;
}

HRESULT PerceptionHost::GroupEvent(const std::u16string& kind, IUnknown* group, const std::u16string& ids, bool registering) {
    ATL::CComPtr<IUnknown> identity;
    // COM gives one IUnknown pointer per object whichever interface is asked, so comparing it
    // tells whether two group pointers mean the same object.
    group->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    ATL::CComPtr<IUnknown> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const ATL::CComPtr<IUnknown>& g) { return g.p == identity.p; });
    if (registering) {
        if (it != groups_.end()) return E_INVALIDARG;
        groups_.push_back(identity);
    } else {
        if (it == groups_.end()) return E_INVALIDARG;
        removed = std::move(*it);
        groups_.erase(it);
    }
    // Logged only on success, for example as RegisterControlGroup a,b for the kind ControlGroup
    // and the ids a,b.
    events_.push_back((registering ? u"Register" : u"Unregister") + kind + u" " + ids);
    return S_OK;
}

void PerceptionHost::SetAvailable(std::u16string_view id, bool available) {
    std::lock_guard lock(mutex_);
    // The history gains an entry on each call, repeats included, while availability_ holds one
    // latest value per id. After true and then false, Announcements gives both and Available gives
    // false.
    announcements_.emplace_back(std::u16string(id), available);
    for (auto& [known, value] : availability_)
        if (known == id) {
            value = available;
            return;
        }
    availability_.emplace_back(std::u16string(id), available);
}

HRESULT PerceptionHost::Publish(std::u16string_view id, IPerceptionFrame* frame) {
    // Holds the reader alive past the lock, so Push can run without mutex_ even if Reset empties
    // readers_ in between.
    std::shared_ptr<FrameReader> reader;
    {
        std::lock_guard lock(mutex_);
        bool registered = false;
        for (const Registration& r : providers_) registered = registered || r.id == id;
        if (!registered) return E_INVALIDARG;  // the service knows no such provider
        for (const auto& [known, open] : readers_)
            if (known == id) reader = open;
    }
    if (reader) reader->Push(frame);
    return S_OK;
}

}  // namespace platform::winrt
