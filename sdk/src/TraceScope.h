#pragma once
// A named trace scope of the SDK core: a record on entry and one on every exit, each written only
// when its level is enabled. Each file names its source as `kLogSource`.

#include "Log.h"

template <const char* Source>
class TraceScope {
public:
    TraceScope(int32_t level, const char* name) : m_level(level), m_name(name) { Write("begin %s"); }
    ~TraceScope() { Write("end %s"); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    void Write(const char* format) {
        KZTLoggingService* logger = ::tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(m_level))
            ::tqsdk::WriteRecord(logger, m_level, Source, __LINE__, __PRETTY_FUNCTION__, format, m_name);
    }

    int32_t m_level;
    const char* m_name;
};
