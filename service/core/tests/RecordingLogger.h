/*
 * Captures log calls in memory so that a test can count and inspect them. Constructing the logger
 * installs it for the whole module and destroying it installs nullptr, so it has to outlive the
 * code whose records a test wants, and two of them should not overlap. Log appends under m_mutex
 * and wakes WaitFor, while Records hands out a copy that later calls cannot change.
 */
#pragma once
// A logging service that keeps every record, installed as this module's logger for a test's scope.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/common/LogUtil.h"

namespace kivtest {

struct Record {
    int32_t level;
    std::string message;
    std::string file;
    int32_t line;
    std::string function;
};

class RecordingLogger final : public tqsdk::KZTBaseImpl {
  public:
    RecordingLogger() { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(this); }
    ~RecordingLogger() override { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr); }

    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t level) override {
        std::lock_guard lock(m_mutex);
        m_level = level;
        return 0;
    }
    // Counts the question and answers it from m_level. Log does not consult the level, so a record
    // passed to it directly is kept whatever the level is.
    bool IsLevelEnabled(int32_t level) override {
        std::lock_guard lock(m_mutex);
        ++m_levelQuestions;
        return level >= m_level;
    }
    int32_t GetLevel() override {
        std::lock_guard lock(m_mutex);
        return m_level;
    }
    void Log(int32_t level, const char* message, const char* file, int32_t line,
             const char* function) override {
        std::lock_guard lock(m_mutex);
        // The strings are copied, so a record stays valid after the caller's buffers are gone.
        m_records.push_back({level, message, file, line, function});
        m_written.notify_all();
    }
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    std::vector<Record> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // Waits until `done` holds for the records written so far (records of other threads' work);
    // false when it still does not after `limit`.
    template <class Done>
    bool WaitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        // The predicate runs with m_mutex held, so it must look only at the vector it is given;
        // calling Records() from it would lock the same mutex twice.
        return m_written.wait_for(lock, limit, [&] { return done(m_records); });
    }
    int LevelQuestions() {
        std::lock_guard lock(m_mutex);
        return m_levelQuestions;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_written;
    int32_t m_level = 2500;
    int m_levelQuestions = 0;
    std::vector<Record> m_records;
};

}  // namespace kivtest
