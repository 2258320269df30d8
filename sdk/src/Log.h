#pragma once
// Records of the SDK core go to the module's logging service. A record is formatted only when its
// level is enabled; each file names its source as `kLogSource`.

#include "service/common/LogUtil.h"

#define KZT_LOG(level, ...)                                                                                  \
    do {                                                                                                    \
        KZTLoggingService* kztLogger_ = ::tqsdk::ModuleLogger();                                            \
        if (kztLogger_->IsLevelEnabled(level))                                                              \
            ::tqsdk::WriteRecord(kztLogger_, level, kLogSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)
