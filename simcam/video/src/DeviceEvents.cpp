// The host's device events as the service-control stand-in raises them: each attached or detached
// simulated camera announces its device interfaces (the composite USB device's and one per capture
// source), as the description file's watch in the video host attaches and detaches them.


#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_sim.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Devices.h"
#include "simcam/VideoCamera.h"

namespace simcam {
namespace {

using platform::service::DeviceChange;
using platform::service::DeviceChangeCallback;

constexpr const char* kUsbDeviceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::vector<std::u16string> InterfaceNames(const std::shared_ptr<Camera>& camera) {
    char usb[96];
    std::snprintf(usb, sizeof usb, "\\\\?\\USB#VID_2F5E&PID_0A80#%u#%s", camera->serial(), kUsbDeviceClass);
    std::vector<std::u16string> names{platform::toUtf16(usb)};
    const auto video = VideoCamera::of(camera);
    for (SourceKind kind : video->options().order) names.push_back(platform::toUtf16(video->symbolicLink(kind)));
    return names;
}

class SimulatedDeviceEvents final : public platform::service::DeviceEventProvider {
public:
    uint64_t subscribe(DeviceChangeCallback callback) override {
        auto subscription = std::make_shared<Subscription>();
        subscription->callback = std::move(callback);
        bool first;
        uint64_t token;
        {
            std::lock_guard lock(mutex_);
            token = next_++;
            first = subscriptions_.empty();
            subscriptions_[token] = subscription;
        }
        std::lock_guard start(startMutex_);
        if (first && !registryToken_) {
            registryToken_ = CameraRegistry::instance().subscribe(
                [this](CameraRegistry::Change change, const std::shared_ptr<Camera>& camera) { Tell(change, camera); });
            VideoHost::refresh();  // what the file says now; its later changes the host's watch applies
        }
        return token;
    }

    void unsubscribe(uint64_t token) override {
        std::shared_ptr<Subscription> gone;
        bool last;
        {
            std::lock_guard lock(mutex_);
            auto it = subscriptions_.find(token);
            if (it == subscriptions_.end()) return;
            gone = it->second;
            subscriptions_.erase(it);
            last = subscriptions_.empty();
        }
        {
            std::lock_guard wait(gone->mutex);
            gone->active = false;
        }
        if (!last) return;
        std::lock_guard stop(startMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!subscriptions_.empty()) return;
        }
        if (registryToken_) CameraRegistry::instance().unsubscribe(std::exchange(registryToken_, 0));
    }

private:
    struct Subscription {
        DeviceChangeCallback callback;
        std::recursive_mutex mutex;  // held while the callback runs
        bool active = true;          // guarded by mutex
    };

    void Tell(CameraRegistry::Change change, const std::shared_ptr<Camera>& camera) {
        const DeviceChange what =
            change == CameraRegistry::Change::Attached ? DeviceChange::Arrival : DeviceChange::RemoveComplete;
        const std::vector<std::u16string> names = InterfaceNames(camera);
        std::vector<std::shared_ptr<Subscription>> subscriptions;
        {
            std::lock_guard lock(mutex_);
            for (auto& [token, s] : subscriptions_) subscriptions.push_back(s);
        }
        for (auto& s : subscriptions) {
            std::lock_guard call(s->mutex);
            if (!s->active) continue;
            for (const auto& name : names) s->callback(what, name);
        }
    }

    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Subscription>> subscriptions_;  // guarded by mutex_
    uint64_t next_ = 1;                                                // guarded by mutex_
    // Serialises starting and stopping the registry listener.
    std::mutex startMutex_;
    uint64_t registryToken_ = 0;  // guarded by startMutex_
};

}  // namespace
}  // namespace simcam

namespace simcam {

std::shared_ptr<platform::service::DeviceEventProvider> DeviceEvents() {
    static const auto provider = std::make_shared<SimulatedDeviceEvents>();
    return provider;
}

}  // namespace simcam
