/*
 * Holds the attached cameras and tells subscribers when one comes or goes. attach, detach and
 * clear change the list under mutex_, release it and only then call tell, so a listener can call
 * back into the registry without deadlock. tell works on a copy of the listener list, which is why
 * each subscription has its own lock and active flag.
 */
#include "simcam/CameraRegistry.h"

#include <algorithm>

namespace simcam {

// One listener; `mutex` is held while it runs, so unsubscribe waits for a call in progress.
struct CameraRegistry::Subscription {
    uint64_t token = 0;
    Listener listener;
    // Recursive so that a listener can unsubscribe itself from inside its own call.
    std::recursive_mutex mutex;
    bool active = true;  // guarded by mutex
};

CameraRegistry& CameraRegistry::instance() {
    static CameraRegistry registry;
    return registry;
}

bool CameraRegistry::attach(std::shared_ptr<Camera> camera) {
    if (!camera) return false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : cameras_)
            if (c->serial() == camera->serial()) return false;
        // Plugged in while mutex_ is still held, so find and present cannot return the camera
        // before it is ready.
        camera->plugIn();
        cameras_.push_back(camera);
    }
    tell(Change::Attached, camera);
    return true;
}

bool CameraRegistry::detach(uint32_t serial) {
    std::shared_ptr<Camera> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(cameras_.begin(), cameras_.end(), [&](auto& c) { return c->serial() == serial; });
        if (it == cameras_.end()) return false;
        gone = *it;
        cameras_.erase(it);
    }
    gone->unplug();
    tell(Change::Detached, gone);
    return true;
}

void CameraRegistry::clear() {
    std::vector<std::shared_ptr<Camera>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(cameras_);
    }
    // Each camera is unplugged before the first Detached call goes out.
    for (auto& c : gone) c->unplug();
    for (auto& c : gone) tell(Change::Detached, c);
}

uint64_t CameraRegistry::subscribe(Listener listener) {
    auto subscription = std::make_shared<Subscription>();
    subscription->listener = std::move(listener);
    std::lock_guard lock(mutex_);
    subscription->token = nextToken_++;
    listeners_.push_back(subscription);
    return subscription->token;
}

void CameraRegistry::unsubscribe(uint64_t token) {
    std::shared_ptr<Subscription> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](auto& s) { return s->token == token; });
        if (it == listeners_.end()) return;
        gone = *it;
        listeners_.erase(it);
    }
    // Waits for a call running on another thread. A tell that copied the list earlier then sees
    // active as false and skips the listener, so it is not called once this returns.
    std::lock_guard wait(gone->mutex);
    gone->active = false;
}

void CameraRegistry::tell(Change change, const std::shared_ptr<Camera>& camera) {
    std::vector<std::shared_ptr<Subscription>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& s : listeners) {
        std::lock_guard call(s->mutex);
        if (s->active) s->listener(change, camera);
    }
}

std::shared_ptr<Camera> CameraRegistry::find(uint32_t serial) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : cameras_)
        if (c->serial() == serial) return c;
    return nullptr;
}

std::vector<std::shared_ptr<Camera>> CameraRegistry::present() const {
    std::vector<std::shared_ptr<Camera>> out;
    std::lock_guard lock(mutex_);
    for (const auto& c : cameras_)
        if (c->present()) out.push_back(c);
    return out;
}

std::vector<std::shared_ptr<Camera>> CameraRegistry::all() const {
    std::lock_guard lock(mutex_);
    return cameras_;
}

}  // namespace simcam
