#pragma once
// The cameras attached to this host, in attach order. The video side enumerates capture sources
// from here (three per camera) and hands out each camera's kernel-streaming objects with them.

#include <cstdint>
#include <functional>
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

    // Told of each camera that attach() added or detach() and clear() removed, after the change and
    // outside the registry's lock, on the thread that made it. Returns a token, never 0.
    enum class Change { Attached, Detached };
    using Listener = std::function<void(Change change, const std::shared_ptr<Camera>& camera)>;
    uint64_t subscribe(Listener listener);
    // No call of that listener starts once this returns; one running on another thread is waited
    // for (one running on this thread, the caller itself, is not).
    void unsubscribe(uint64_t token);

private:
    struct Subscription;
    void tell(Change change, const std::shared_ptr<Camera>& camera);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Camera>> cameras_;  // guarded by mutex_
    std::vector<std::shared_ptr<Subscription>> listeners_;  // guarded by mutex_
    uint64_t nextToken_ = 1;                                // guarded by mutex_
};

}  // namespace simcam
