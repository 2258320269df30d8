#include "NoticeQueue.h"

#include <utility>

namespace kiv {

bool NoticeQueue::Post(std::function<void()> notice) {
    std::function<void()> dropped;  // its captures go outside the lock
    std::lock_guard lock(m_mutex);
    if (m_closed) {
        dropped = std::move(notice);
        return false;
    }
    if (m_pending.size() >= m_bound) {
        dropped = std::move(m_pending.front());
        m_pending.pop_front();
    }
    m_pending.push_back(std::move(notice));
    if (!m_running) {
        m_running = true;
        // Holds the queue while it runs; ends once nothing waits.
        std::thread([self = shared_from_this()] { self->Run(); }).detach();
    }
    return true;
}

void NoticeQueue::Close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_pending);
    m_idle.notify_all();
}

bool NoticeQueue::WaitIdle(std::chrono::milliseconds most) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, most, [&] { return !m_running; });
}

bool NoticeQueue::Ended() {
    std::lock_guard lock(m_mutex);
    return m_closed && !m_running;
}

void NoticeQueue::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_pending.empty()) {
        std::function<void()> notice = std::move(m_pending.front());
        m_pending.pop_front();
        lock.unlock();
        try {
            notice();
        } catch (...) {
        }
        notice = nullptr;  // what it held goes before the queue may be seen idle
        lock.lock();
    }
    m_running = false;
    m_idle.notify_all();
}

}  // namespace kiv
