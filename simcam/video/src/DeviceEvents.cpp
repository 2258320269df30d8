// The host's device events as the service-control stand-in raises them: each attached or detached
// simulated camera announces its device interfaces (the composite USB device's and one per capture
// source). While anyone listens, the description file is watched and re-applied when it changes.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

// Re-applies the description file whenever it is written, moved in or removed.
class ConfigWatch {
public:
    ConfigWatch() {
        const char* path = std::getenv("HX_SIMCAM_CONFIG");
        if (!path || !*path) return;
        const std::string file = path;
        const size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        name_ = slash == std::string::npos ? file : file.substr(slash + 1);
        changes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (changes_ < 0 || stop_ < 0 ||
            ::inotify_add_watch(changes_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
            std::fprintf(stderr, "simcam: cannot watch the camera description %s: %s\n", path, std::strerror(errno));
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~ConfigWatch() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            ssize_t written = ::write(stop_, &one, sizeof one);
            (void)written;
            thread_.join();
        }
        if (changes_ >= 0) ::close(changes_);
        if (stop_ >= 0) ::close(stop_);
    }
    ConfigWatch(const ConfigWatch&) = delete;
    ConfigWatch& operator=(const ConfigWatch&) = delete;

private:
    void Run() {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd polled[2] = {{changes_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (polled[1].revents) return;
            bool ours = false;
            ssize_t n;
            while ((n = ::read(changes_, events, sizeof events)) > 0)
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len && name_ == event->name) ours = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            if (ours) VideoHost::refresh();
        }
    }

    std::string name_;
    int changes_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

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
            watch_ = std::make_unique<ConfigWatch>();
            VideoHost::refresh();  // what the file says now, before its next change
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
        watch_.reset();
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
    // Serialises starting and stopping the registry listener and the watch.
    std::mutex startMutex_;
    uint64_t registryToken_ = 0;          // guarded by startMutex_
    std::unique_ptr<ConfigWatch> watch_;  // guarded by startMutex_
};

}  // namespace
}  // namespace simcam

namespace simcam {

std::shared_ptr<platform::service::DeviceEventProvider> DeviceEvents() {
    static const auto provider = std::make_shared<SimulatedDeviceEvents>();
    return provider;
}

}  // namespace simcam
