/*
 * Runs each posted task on a thread of its own and holds its future until the task has ended. Post
 * and ReapFinished drop finished futures under m_tasksMutex, which HeldTasks takes just to count.
 * A task's exception is logged, then stays in its future, which nothing here reads.
 */
#include "service/common/Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "service/common/LogUtil.h"

namespace {

// Logs what escapes a task and lets it go on into the task's completion state.
void RunLogged(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_ERROR, "Dispatched task failed: %s", e.what());
        throw;
    } catch (...) {
        TQ_LOG(tqsdk::LOG_ERROR, "Dispatched task failed: unknown exception");
        throw;
    }
}

}  // namespace

void Dispatcher::ReapLocked() {
    m_tasks.remove_if([](const std::shared_future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

size_t Dispatcher::ReapFinished() {
    std::lock_guard lock(m_tasksMutex);
    ReapLocked();
    return m_tasks.size();
}

void Dispatcher::Post(const std::function<void()>& task) {
    std::lock_guard lock(m_tasksMutex);
    ReapLocked();
    m_tasks.push_back(std::async(std::launch::async, [copy = task] { RunLogged(copy); }).share());
}

size_t Dispatcher::HeldTasks() const {
    std::lock_guard lock(m_tasksMutex);
    return m_tasks.size();
}

Dispatcher::~Dispatcher() {
    // wait() rather than get() keeps a task's stored exception from leaving the destructor.
    for (const auto& f : m_tasks)
        if (f.valid()) f.wait();
}
