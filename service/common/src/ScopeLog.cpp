#include "kiv/ScopeLog.h"

namespace kiv {

void ScopeLog::Trace(KZTLoggingService* logger, int line) const {
    static constexpr const char* kEntry =
        "kiv::ScopeLog::ScopeLog(std::basic_string<char, std::char_traits<char>, std::allocator<char>>)";
    static constexpr const char* kExit = "kiv::ScopeLog::~ScopeLog()";
    tqsdk::WriteRecord(logger, tqsdk::LOG_VERBOSE, "common/ztlog", line, line == 39 ? kEntry : kExit, "%s", m_text);
}

}  // namespace kiv
