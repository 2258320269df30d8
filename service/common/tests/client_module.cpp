// A module that links the set-up, as a client camera module does: its logger is its own.
#include "service/common/LogUtil.h"

extern "C" __attribute__((visibility("default"))) int hxClientModuleLevel() {
    return tqsdk::LogUtil::Module().Logger()->GetLevel();
}
extern "C" __attribute__((visibility("default"))) bool hxClientModuleUsesEmptyLogger() {
    return tqsdk::LogUtil::Module().UsesEmptyLogger();
}
