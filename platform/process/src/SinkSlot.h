#pragma once
// A process-wide output that a test may replace: the sink in place is copied out under the lock
// and called outside it, so a sink may itself replace the sink.

#include <memory>
#include <mutex>
#include <utility>

namespace platform::detail {

template <class Sink>
class SinkSlot {
public:
    // Null when none was set (or an empty one was).
    std::shared_ptr<const Sink> current() const {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    // Puts sink in place (an empty one restores the default) and returns the one it replaces.
    Sink exchange(Sink sink) {
        auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
        std::shared_ptr<const Sink> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(sink_, std::move(next));
        }
        return previous ? *previous : Sink();
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Sink> sink_;  // GUARDED_BY(mutex_)
};

}  // namespace platform::detail
