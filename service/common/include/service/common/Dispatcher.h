#pragma once
// Runs each posted function as its own asynchronous task, off the poster's thread.

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <mutex>

class Dispatcher {
public:
    Dispatcher() = default;
    // Waits for every task still running. No Post may run concurrently with or after this.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Any thread. Drops the handles of finished tasks (without waiting for running ones), then starts
    // a copy of `task` on a new thread and returns. An exception escaping the task is logged at ERROR
    // and stays in its completion state, never rethrown.
    void Post(const std::function<void()>& task);

    // Drops the handles of finished tasks, keeping the others in order, and returns how many are
    // still held. Never waits for a running task.
    size_t ReapFinished();
    // Handles still held: unfinished tasks plus finished ones not yet reaped.
    size_t HeldTasks() const;

private:
    void ReapLocked();

    mutable std::mutex m_tasksMutex;
    std::list<std::shared_future<void>> m_tasks;  // GUARDED_BY(m_tasksMutex), in posting order
};
