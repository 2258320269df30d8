#pragma once
// The cameras attached to this host, in attach order. The video side enumerates capture sources
// from here (three per camera) and hands out each camera's kernel-streaming objects with them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "simcam/Camera.h"

namespace simcam {

// Any thread may call it.
class CameraRegistry {
public:
    // The registry the platform stand-ins see.
    static CameraRegistry& instance();

    // False when a camera with the same serial is attached already.
    bool attach(std::shared_ptr<Camera> camera);
    // The camera leaves the host (it is unplugged); false when none had that serial.
    bool detach(uint32_t serial);
    void clear();

    std::shared_ptr<Camera> find(uint32_t serial) const;
    // Attached cameras that are on the bus, in attach order.
    std::vector<std::shared_ptr<Camera>> present() const;
    std::vector<std::shared_ptr<Camera>> all() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Camera>> cameras_;  // guarded by mutex_
};

}  // namespace simcam
