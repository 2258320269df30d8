#pragma once
// Records of the service object carry the function texts the operators' tools know, and the file
// "Service", rather than the compiler's names.

#include "service/common/LogUtil.h"

#define SERVICE_LOG(level, function, ...)                                                              \
    do {                                                                                               \
        KZTLoggingService* serviceLogger_ = ::tqsdk::ModuleLogger();                                   \
        if (serviceLogger_->IsLevelEnabled(level))                                                     \
            ::tqsdk::WriteRecord(serviceLogger_, level, "Service", __LINE__, function, __VA_ARGS__);   \
    } while (0)

namespace kiv::servicetext {

inline constexpr const char* kTask = "lambda []()-><unknown-type>::operator()()-><unknown-type>";

}  // namespace kiv::servicetext
