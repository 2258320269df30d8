// A module that links the provider's code, as the component does: its two loggers are its own.
#include "service/common/LogUtil.h"
#include "sourceprovider/TqsdkLog.h"

extern "C" __attribute__((visibility("default"))) int hxProviderComponentLevel() {
    return TavrixCam::ComponentLogger()->GetLevel();
}
extern "C" __attribute__((visibility("default"))) int hxProviderModuleLevel() {
    return tqsdk::LogUtil::Module().Logger()->GetLevel();
}
