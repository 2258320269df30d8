#pragma once
// Hands values from any thread to one callback that runs on the queue's own worker, one value after
// the other, in posting order. A poster chooses per value whether it waits for its callback.
//
// Beyond the plain hand-over: a callback that throws does not end the worker (the first exception
// is kept: Stop raises it, or the destructor logs it at WARN); a waiting poster whose entry is
// discarded is released with PostOutcome::Discarded; a waiting post from the worker itself queues
// without waiting, as it would otherwise wait for itself. A poster that cannot wait may hand over a
// keep-alive, held until the value's callback has returned, so that what the value refers to lives
// that long.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/optional/optional_fwd.hpp>

#include "kiv/CoreTypes.h"
#include "kiv/SdkTypes.h"

namespace kiv {
class ActiveStream;
}

namespace quorin {

enum class PostOutcome {
    Queued,     // accepted without waiting
    Done,       // waited; the callback for the value has returned (or thrown)
    Discarded,  // waited; the queue stopped before the value's turn
    Dropped,    // the queue was stopped; the value was not taken
};

namespace detail {
// Writes the destructor's WARN record: "%s" with `text`, source "common/AsyncCallbackQueue", line 42.
void LogQueueFailure(const char* function, const char* text);
}  // namespace detail

// The destructor's signature as the log records name it, per instance.
template <class T>
struct AsyncCallbackQueueName {
    static constexpr const char* destructor = "quorin::AsyncCallbackQueue<T>::~AsyncCallbackQueue<>()";
};
template <>
struct AsyncCallbackQueueName<kiv::ClientType> {
    static constexpr const char* destructor = "quorin::AsyncCallbackQueue<kiv::ClientType>::~AsyncCallbackQueue<>()";
};
template <>
struct AsyncCallbackQueueName<KZTCapture::StreamType> {
    static constexpr const char* destructor =
        "quorin::AsyncCallbackQueue<KZTCapture::StreamType>::~AsyncCallbackQueue<>()";
};
template <>
struct AsyncCallbackQueueName<int> {
    static constexpr const char* destructor = "quorin::AsyncCallbackQueue<int>::~AsyncCallbackQueue<>()";
};
template <>
struct AsyncCallbackQueueName<boost::optional<uint64_t>> {
    static constexpr const char* destructor =
        "quorin::AsyncCallbackQueue<boost::optional<unsigned __int64>>::~AsyncCallbackQueue<>()";
};
template <>
struct AsyncCallbackQueueName<std::reference_wrapper<kiv::ActiveStream>> {
    static constexpr const char* destructor =
        "quorin::AsyncCallbackQueue<std::reference_wrapper<kiv::ActiveStream>>::~AsyncCallbackQueue<>()";
};

template <class T>
class AsyncCallbackQueue {
public:
    explicit AsyncCallbackQueue(std::function<void(T)> callback) : m_callback(std::move(callback)) {
        m_worker = std::async(std::launch::async, [this] { Run(); });
    }

    // Stops (see Stop) and discards what is left; never throws.
    ~AsyncCallbackQueue() {
        try {
            Stop();
        } catch (const std::exception& e) {
            detail::LogQueueFailure(AsyncCallbackQueueName<T>::destructor, e.what());
        } catch (...) {
        }
    }

    AsyncCallbackQueue(const AsyncCallbackQueue&) = delete;
    AsyncCallbackQueue& operator=(const AsyncCallbackQueue&) = delete;

    // Any thread. With `wait`, returns once the callback for `value` has run (or the value was
    // discarded); a waiting post from the worker itself does not wait.
    // `keepAlive` is released after the callback (or when the value is discarded or dropped), never
    // under the queue's lock.
    PostOutcome Post(T value, bool wait, std::shared_ptr<void> keepAlive = nullptr) {
        std::shared_ptr<void> dropped = std::move(keepAlive);  // outlives the lock below
        std::unique_lock lock(m_mutex);
        if (!m_running) return PostOutcome::Dropped;
        if (!wait || std::this_thread::get_id() == m_workerId) {
            m_pending.push_back(Entry{std::move(value), nullptr, std::move(dropped)});
            m_wakeUp.notify_all();
            return PostOutcome::Queued;
        }
        auto completion = std::make_shared<Completion>();
        m_pending.push_back(Entry{std::move(value), completion, std::move(dropped)});
        m_wakeUp.notify_all();
        completion->done.wait(lock, [&] { return completion->state != Completion::Waiting; });
        return completion->state == Completion::Ran ? PostOutcome::Done : PostOutcome::Discarded;
    }

    // Stops taking values and waits for the worker to end (a running callback completes); queued
    // values are discarded and their waiting posters released. Raises the first exception a
    // callback threw, once. A second call returns at once. From inside a callback it only stops.
    void Stop() {
        std::deque<Entry> discarded;  // destroyed outside the lock: keep-alives may run destructors
        {
            std::lock_guard lock(m_mutex);
            if (m_running) {
                m_running = false;
                for (Entry& entry : m_pending) {
                    if (entry.completion) entry.completion->state = Completion::Discarded;
                }
                for (Entry& entry : m_pending) {
                    if (entry.completion) entry.completion->done.notify_all();
                }
                discarded.swap(m_pending);
                m_wakeUp.notify_all();
            }
            if (std::this_thread::get_id() == m_workerId) return;
        }
        discarded.clear();
        if (m_worker.valid()) m_worker.get();
        std::exception_ptr error;
        {
            std::lock_guard lock(m_mutex);
            error = std::exchange(m_error, nullptr);
        }
        if (error) std::rethrow_exception(error);
    }

    // Whether the calling thread is this queue's worker.
    bool OnWorkerThread() {
        std::lock_guard lock(m_mutex);
        return std::this_thread::get_id() == m_workerId;
    }

    // Values queued and not yet taken by the worker.
    size_t Pending() {
        std::lock_guard lock(m_mutex);
        return m_pending.size();
    }

private:
    struct Completion {
        enum State { Waiting, Ran, Discarded } state = Waiting;  // GUARDED_BY(m_mutex)
        std::condition_variable done;
    };
    struct Entry {
        T value;
        std::shared_ptr<Completion> completion;  // null when the poster does not wait
        std::shared_ptr<void> keepAlive;
    };

    void Run() {
        std::unique_lock lock(m_mutex);
        m_workerId = std::this_thread::get_id();
        while (m_running) {
            m_wakeUp.wait(lock, [&] { return !m_pending.empty() || !m_running; });
            while (!m_pending.empty() && m_running) {
                Entry entry = std::move(m_pending.front());
                m_pending.pop_front();
                lock.unlock();
                try {
                    m_callback(std::move(entry.value));
                } catch (...) {
                    std::lock_guard errorLock(m_mutex);
                    if (!m_error) m_error = std::current_exception();
                }
                entry.keepAlive.reset();
                lock.lock();
                if (entry.completion) {
                    entry.completion->state = Completion::Ran;
                    entry.completion->done.notify_all();
                }
            }
        }
    }

    std::mutex m_mutex;
    bool m_running = true;                // GUARDED_BY(m_mutex)
    std::condition_variable m_wakeUp;
    std::function<void(T)> m_callback;
    std::deque<Entry> m_pending;          // GUARDED_BY(m_mutex), oldest first
    std::exception_ptr m_error;           // GUARDED_BY(m_mutex): the first a callback threw
    std::thread::id m_workerId;           // GUARDED_BY(m_mutex)
    std::future<void> m_worker;           // last: the worker starts once every member exists
};

}  // namespace quorin
