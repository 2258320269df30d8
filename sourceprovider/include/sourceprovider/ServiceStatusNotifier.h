#pragma once
// Watches one service for its stopped and running states and hands each change but the first
// wake-up to a callback, on a thread-pool work item.
//
// Threads: the owner's (construction, destruction), the watcher's own thread (registration and
// the alertable wait), and one work item per report. Destruction waits for the thread and for every
// report already handed to the pool, so no report outlives the watcher.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service.h"

class ServiceStatusNotifier {
public:
    // The triggered notification mask: 0x1 stopped, 0x8 running.
    using Callback = std::function<void(uint32_t notificationMask)>;

    // Starts watching; inert (one ERROR line) when the service cannot be opened. Raises
    // std::system_error only when the thread cannot be started.
    ServiceStatusNotifier(const std::string& serviceName, Callback callback);
    ~ServiceStatusNotifier();
    ServiceStatusNotifier(const ServiceStatusNotifier&) = delete;
    ServiceStatusNotifier& operator=(const ServiceStatusNotifier&) = delete;

private:
    static void NotifyCallback(void* parameter);
    void WatchThread();
    void ReportWorkItem();

    const Callback m_callback;              // read-only after construction
    std::atomic<bool> m_running{true};
    HANDLE m_wakeUpEvent = nullptr;         // unnamed: two watchers never share it
    SERVICE_NOTIFY_2A m_notify{};           // filled on the watcher thread only
    std::thread m_thread;
    SC_HANDLE m_service = nullptr;
    bool m_firstWake = true;                // watcher thread only
    std::atomic<uint32_t> m_triggered{0};   // the record's mask as of the last wake-up, for reports

    std::mutex m_reportsMutex;
    std::condition_variable m_reportsDone;
    int m_reportsInFlight = 0;              // guarded by m_reportsMutex
};
