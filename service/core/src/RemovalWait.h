#pragma once
// Marks the threads on which a client's removal must not be waited for: the removal would need what
// such a thread holds (a lock of the client manager or the power manager) or runs on it (the client's
// delivery worker, whose delivery in progress the removal waits for).

namespace kiv::detail {

class NoRemovalWait {
public:
    NoRemovalWait() { ++t_depth; }
    ~NoRemovalWait() { --t_depth; }
    NoRemovalWait(const NoRemovalWait&) = delete;
    NoRemovalWait& operator=(const NoRemovalWait&) = delete;

    static bool Active() { return t_depth > 0; }

private:
    static thread_local int t_depth;
};

}  // namespace kiv::detail
