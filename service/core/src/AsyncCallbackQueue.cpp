/*
 * Logs at WARN the text of an exception that the queue's destructor caught, as an argument and not
 * as the format.
 */
#include "quorin/AsyncCallbackQueue.h"

#include "service/common/LogUtil.h"

namespace quorin::detail {

void LogQueueFailure(const char* function, const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
        tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "common/AsyncCallbackQueue", 42, function, "%s", text);
}

}  // namespace quorin::detail
