#pragma once
// Entry and exit traces of a scope at VERBOSE (2500). Nothing is formatted while VERBOSE is off;
// the level is asked separately at entry and at exit.

#include <string>

#include "service/common/LogUtil.h"

namespace kiv {

class ScopeLog {
public:
    // A text that outlives the scope, such as a literal signature: kept as a pointer.
    explicit ScopeLog(const char* text) : m_text(text ? text : "") { Entry(); }
    // A text made for the scope (a pin's tag before the signature): kept as a copy.
    explicit ScopeLog(std::string text) : m_owned(std::move(text)), m_text(m_owned.c_str()) { Entry(); }
    ~ScopeLog() {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_VERBOSE)) Trace(logger, 42);
    }
    ScopeLog(const ScopeLog&) = delete;
    ScopeLog& operator=(const ScopeLog&) = delete;

private:
    void Entry() {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_VERBOSE)) Trace(logger, 39);
    }
    // Writes the record of line 39 (entry) or 42 (exit).
    void Trace(KZTLoggingService* logger, int line) const;

    std::string m_owned;
    const char* m_text;
};

}  // namespace kiv
