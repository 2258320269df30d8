#pragma once
// Lets a stopping or pausing capture task through the second wait of its shutdown steps on the fake
// clock: once a task reports the stop or pause and every running capture task waits on the clock,
// the clock moves 2000 ms. It is also this module's logger for its scope, keeping every record.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "platform/clock.h"
#include "service/common/LogUtil.h"

namespace kivtest {

class PinClockStepper final : public tqsdk::KZTBaseImpl {
public:
    explicit PinClockStepper(platform::FakeClock& clock) : m_clock(clock) {
        tqsdk::LogUtil::Module().ReplaceLoggerForTesting(this);
        m_thread = std::thread([this] { Run(); });
    }
    ~PinClockStepper() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_cv.notify_all();
        }
        m_thread.join();
        tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr);
    }

    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t) override { return 0; }
    bool IsLevelEnabled(int32_t) override { return true; }
    int32_t GetLevel() override { return tqsdk::LOG_VERBOSE; }
    void Log(int32_t level, const char* message, const char* file, int32_t line, const char* function) override {
        std::lock_guard lock(m_mutex);
        m_records.push_back({level, message, file, line, function});
        const std::string& text = m_records.back().message;
        if (m_records.back().file == "StreamPin" && (text.rfind("Got stop event", 0) == 0 ||
                                                     text.rfind("Got Pause event", 0) == 0))
            ++m_shutdowns;
        if (m_records.back().file == "common/ztlog" && text.find("VideoCaptureProc") != std::string::npos)
            m_live += line == 39 ? 1 : -1;
        m_cv.notify_all();
    }
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    std::vector<Record> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_stop || m_handled < m_shutdowns; });
            if (m_stop) return;
            const int live = m_live;
            lock.unlock();
            // Every running task waits: the stopping one can only be in its shutdown wait.
            const bool allWaiting =
                live > 0 && m_clock.awaitWaiters(static_cast<size_t>(live), std::chrono::milliseconds(20));
            if (allWaiting) m_clock.advance(std::chrono::milliseconds(2000));
            lock.lock();
            if (allWaiting || m_live == 0) ++m_handled;
        }
    }

    platform::FakeClock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Record> m_records;
    int m_shutdowns = 0;
    int m_handled = 0;
    int m_live = 0;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace kivtest
