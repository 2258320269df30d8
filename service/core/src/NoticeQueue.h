#pragma once
// One listener's notices, run one after the other in posting order on a thread of the queue's own,
// which exists only while notices wait or run: a listener that takes long (a client process that
// answers late, or never within the call limit) delays only its own notices, and whoever posts
// never waits for it.
//
// Threads: any thread may post, close or wait; the notices run on the queue's thread. m_mutex
// guards every field.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kiv {

class NoticeQueue : public std::enable_shared_from_this<NoticeQueue> {
public:
    // At most `bound` notices wait; past it the oldest waiting one is dropped.
    explicit NoticeQueue(size_t bound) : m_bound(bound) {}

    // False, and the notice dropped unrun, once closed. A notice's exception is dropped with it.
    bool Post(std::function<void()> notice);
    // No notice starts from now on; the one running finishes on its own.
    void Close();
    // Waits until the notices posted so far have run, at most `most`. True when they have.
    bool WaitIdle(std::chrono::milliseconds most);
    // Closed, and its last notice has returned.
    bool Ended();

private:
    void Run();

    const size_t m_bound;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_pending;  // GUARDED_BY(m_mutex), oldest first
    bool m_running = false;                       // GUARDED_BY(m_mutex): the thread lives
    bool m_closed = false;                        // GUARDED_BY(m_mutex)
};

}  // namespace kiv
