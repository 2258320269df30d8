#pragma once
// A scheduler task that records each run: its status and the thread it ran on; Release is counted.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzt/KZTScheduler.h"

namespace sdktest {

class TaskRecorder final : public KZTSchedulerService::Callback {
public:
    explicit TaskRecorder(std::u16string name = {}, bool named = false) : m_name(std::move(name)), m_named(named) {}

    void* QueryInstance(uint32_t) override { return nullptr; }
    void Release() override { m_released.fetch_add(1); }
    void Run(kztStatus status) override {
        if (m_onRun) m_onRun();
        std::lock_guard lock(m_mutex);
        m_runs.push_back(status);
        m_threads.push_back(std::this_thread::get_id());
        m_ran.notify_all();
    }
    const char16_t* QueryTaskName() override { return m_named ? m_name.c_str() : nullptr; }

    // Called at the start of every run, on the running thread.
    void OnRun(std::function<void()> f) { m_onRun = std::move(f); }
    std::vector<kztStatus> Runs() {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    // Waits, without a limit, until the task has run `count` times in all.
    void AwaitRuns(size_t count) {
        std::unique_lock lock(m_mutex);
        m_ran.wait(lock, [&] { return m_runs.size() >= count; });
    }
    int Released() const { return m_released.load(); }

private:
    const std::u16string m_name;
    const bool m_named;
    std::function<void()> m_onRun;
    std::mutex m_mutex;
    std::condition_variable m_ran;
    std::vector<kztStatus> m_runs;
    std::vector<std::thread::id> m_threads;
    std::atomic<int> m_released{0};
};

}  // namespace sdktest
