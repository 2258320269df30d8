#pragma once
// A logger that keeps every record, for the tests; installed as the component logger for the
// scope of a CaptureScope.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/common/LogUtil.h"
#include "sourceprovider/TqsdkLog.h"

namespace sourceprovider_test {

struct Record {
    int32_t level;
    std::string message, file, function;
};

class CaptureLogger final : public tqsdk::KZTBaseImpl {
public:
    explicit CaptureLogger(int32_t threshold) : threshold_(threshold) {}
    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t level) override {
        threshold_ = level;
        return 0;
    }
    bool IsLevelEnabled(int32_t level) override {
        std::lock_guard lock(mutex_);
        ++queries;
        return level >= threshold_;
    }
    int32_t GetLevel() override { return threshold_; }
    void Log(int32_t level, const char* message, const char* file, int32_t, const char* function) override {
        {
            std::lock_guard lock(mutex_);
            records.push_back({level, message, file, function});
        }
        if (onLog) onLog();
    }
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}
    void Release() override {}

    // A copy of the records so far, for a test whose code under test logs on other threads too.
    std::vector<Record> Snapshot() {
        std::lock_guard lock(mutex_);
        return records;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        records.clear();
    }

    std::vector<Record> records;
    int queries = 0;
    std::function<void()> onLog;

private:
    std::mutex mutex_;
    int32_t threshold_;
};

class CaptureScope {
public:
    explicit CaptureScope(int32_t threshold) : logger(threshold) { TavrixCam::ReplaceComponentLoggerForTesting(&logger); }
    ~CaptureScope() { TavrixCam::ReplaceComponentLoggerForTesting(nullptr); }
    CaptureLogger logger;
};

}  // namespace sourceprovider_test
