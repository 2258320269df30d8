/*
 * Captures narrow log messages so that a test can check them afterwards. Construction puts the
 * object in the module's logger slot and destruction passes null there, so it has to outlive the
 * code whose output is wanted. Log appends under a mutex; the readers take the same mutex and
 * return copies, so a test may look while other threads still write.
 */
#pragma once
// A logging service that keeps every record, installed as this module's logger while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "service/common/LogUtil.h"

namespace sdktest {

struct Record {
    int32_t level;
    std::string message;
    std::string file;
};

class RecordingLogger final : public tqsdk::KZTBaseImpl {
public:
    RecordingLogger() { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(this); }
    ~RecordingLogger() override { tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr); }

    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t) override { return 0; }
    // Code that asks before writing, as TraceScope does, therefore writes its records at any
    // level.
    bool IsLevelEnabled(int32_t) override { return true; }
    int32_t GetLevel() override { return tqsdk::LOG_VERBOSE; }
    void Log(int32_t level, const char* message, const char* file, int32_t, const char*) override {
        std::lock_guard lock(m_mutex);
        // Message and file are copied, as the caller's text may be gone when a test reads the
        // record; neither may be null.
        m_records.push_back({level, message, file});
    }
    // Wide messages leave no record.
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}

    std::vector<Record> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // The messages of one level, in order.
    std::vector<std::string> Messages(int32_t level) {
        // Matches the level exactly; records of neighbouring levels are left out.
        std::lock_guard lock(m_mutex);
        std::vector<std::string> messages;
        for (const Record& r : m_records)
            if (r.level == level) messages.push_back(r.message);
        return messages;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

}  // namespace sdktest
