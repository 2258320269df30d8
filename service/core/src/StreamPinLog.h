#pragma once
// The stream pin's log records and call-site tags, under the source name "StreamPin".

#include <string>

#include "kiv/LocationText.h"
#include "service/common/LogUtil.h"

namespace kiv::pinlog {

constexpr const char* kSource = "StreamPin";

// The operation's signature, " @ ", the source name in double quotes, the line in parentheses and a
// blank.
inline std::string Tag(const char* signature, int line) {
    return LocationText(signature, kSource, line);
}

}  // namespace kiv::pinlog

// Formats only when the level is enabled.
#define PIN_LOG(level, line, function, ...)                                                          \
    do {                                                                                             \
        KZTLoggingService* pinLogger_ = ::tqsdk::ModuleLogger();                                     \
        if (pinLogger_->IsLevelEnabled(level))                                                       \
            ::tqsdk::WriteRecord(pinLogger_, level, ::kiv::pinlog::kSource, line, function, __VA_ARGS__); \
    } while (0)
