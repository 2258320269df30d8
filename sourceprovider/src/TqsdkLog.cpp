// The component's loggers, set up while the component loads, and its record writer and traces.

#include "sourceprovider/TqsdkLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/strings.h"
#include "service/common/LogUtil.h"
#include "zpk/zpk.h"

namespace TavrixCam {

namespace {

tqsdk::LogUtil& ComponentLogUtil() {
    static tqsdk::LogUtil instance([] {
        tqsdk::LogSetupPlaces places = tqsdk::LogSetupPlaces::ForModule(reinterpret_cast<const void*>(&ComponentLogUtil));
        places.moduleName = u"APPLoggerM710";
        return places;
    }());
    return instance;
}

// At load, before any entry point can run: the component logger, the module's own logger for its
// SDK core, and the primitives' processor detection (its status is not looked at).
[[maybe_unused]] const bool loadTimeSetUp = [] {
    ComponentLogUtil();
    tqsdk::LogUtil::Module();
    zpkInit();
    return true;
}();

}  // namespace

KZTLoggingService* ComponentLogger() { return ComponentLogUtil().Logger(); }

void ReplaceComponentLoggerForTesting(KZTLoggingService* logger) { ComponentLogUtil().ReplaceLoggerForTesting(logger); }

namespace detail {

std::string Narrow(std::u16string_view text) { return platform::toUtf8(text); }

std::string NarrowFormat(const char* format) {
    std::string narrow(format ? format : "");
    for (size_t i = 0; i < narrow.size(); ++i) {
        if (narrow[i] != '%') continue;
        size_t j = i + 1;
        while (j < narrow.size() && std::strchr("-+ #0123456789.*hlLqjzt", narrow[j])) ++j;
        if (j < narrow.size() && narrow[j] == 'S') narrow[j] = 's';
        i = j;  // "%%" is skipped whole
    }
    return narrow;
}

void WriteFormatted(KZTLoggingService* logger, int32_t level, const char* file, int line, const char* function,
                    const char* format, ...) {
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, 1023, format, args);  // a longer message is cut at 1022 characters
    va_end(args);
    logger->Log(level, buffer, file, line, function);
}

}  // namespace detail
}  // namespace TavrixCam

namespace kiv::sourceprovider {

namespace {
constexpr int32_t kTrace = 5000;
}

ScopeLog::ScopeLog(const char* name) : name_(name ? name : "") {
    KZTLoggingService* logger = TavrixCam::ComponentLogger();
    if (logger->IsLevelEnabled(kTrace))
        TavrixCam::detail::Write(logger, kTrace, "TqsdkLog", __LINE__, __PRETTY_FUNCTION__, "ENTER - %s ", name_);
}

ScopeLog::ScopeLog(const char* name, std::u16string_view detail) : name_(name ? name : ""), detail_(detail) {
    KZTLoggingService* logger = TavrixCam::ComponentLogger();
    if (logger->IsLevelEnabled(kTrace))
        TavrixCam::detail::Write(logger, kTrace, "TqsdkLog", __LINE__, __PRETTY_FUNCTION__, "ENTER - %s - %S", name_, detail_);
}

ScopeLog::~ScopeLog() {
    try {
        KZTLoggingService* logger = TavrixCam::ComponentLogger();
        if (logger->IsLevelEnabled(kTrace))
            TavrixCam::detail::Write(logger, kTrace, "TqsdkLog", __LINE__, __PRETTY_FUNCTION__, "EXIT - %s - %S", name_, detail_);
    } catch (...) {
        // a trace never leaves a destructor
    }
}

}  // namespace kiv::sourceprovider
