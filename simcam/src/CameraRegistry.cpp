#include "simcam/CameraRegistry.h"

#include <algorithm>

namespace simcam {

CameraRegistry& CameraRegistry::instance() {
    static CameraRegistry registry;
    return registry;
}

bool CameraRegistry::attach(std::shared_ptr<Camera> camera) {
    if (!camera) return false;
    std::lock_guard lock(mutex_);
    for (const auto& c : cameras_)
        if (c->serial() == camera->serial()) return false;
    camera->plugIn();
    cameras_.push_back(std::move(camera));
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
    return true;
}

void CameraRegistry::clear() {
    std::vector<std::shared_ptr<Camera>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(cameras_);
    }
    for (auto& c : gone) c->unplug();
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
