#pragma once
// The frame source provider's logging: the component logger "APPLoggerM710", set up when the
// component loads (with the module's own logger for its SDK core), records written only after the
// level test, into 1024 bytes with a count of 1023 (a longer message is cut at 1022 characters),
// a wide text passed with "%S"; and function tracing at TRACE.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kztlog/KZTLoggingService.h"

namespace TavrixCam {

// The component logger; never null. Read from any thread.
KZTLoggingService* ComponentLogger();

// Tests only: makes `logger` (not owned; null restores the chosen one) the component logger.
void ReplaceComponentLoggerForTesting(KZTLoggingService* logger);

namespace detail {

std::string Narrow(std::u16string_view text);
// The format with every "%S" (a wide text) turned into "%s".
std::string NarrowFormat(const char* format);
// printf into buffer[1023], cut and terminated; hands the text to the logger.
void WriteFormatted(KZTLoggingService* logger, int32_t level, const char* file, int line, const char* function,
                    const char* format, ...);

// Wide texts become narrow ones that live for the call; everything else passes as it is.
template <class T>
auto Hold(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::u16string_view>)
        return Narrow(std::u16string_view(value));
    else
        return value;
}
inline std::string Hold(const char16_t* value) { return Narrow(value ? std::u16string_view(value) : std::u16string_view()); }
template <class T>
auto Pass(const T& held) {
    if constexpr (std::is_same_v<T, std::string>)
        return held.c_str();
    else
        return held;
}

template <class... Args>
void Write(KZTLoggingService* logger, int32_t level, const char* file, int line, const char* function, const char* format,
           const Args&... args) {
    const std::string narrow = NarrowFormat(format);
    auto held = std::make_tuple(Hold(args)...);
    std::apply([&](const auto&... h) { WriteFormatted(logger, level, file, line, function, narrow.c_str(), Pass(h)...); },
               held);
}

}  // namespace detail
}  // namespace TavrixCam

// A record of the component: TQSDK_LOG(level, "SourceFile", "format", args...).
#define TQSDK_LOG(level, file, ...)                                                                   \
    do {                                                                                              \
        KZTLoggingService* tqsdkLogger_ = ::TavrixCam::ComponentLogger();                             \
        if (tqsdkLogger_->IsLevelEnabled(level))                                                      \
            ::TavrixCam::detail::Write(tqsdkLogger_, level, file, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)

namespace kiv {
// The provider's own tracing class; its own namespace keeps it apart from the service's class of
// the same name.
inline namespace sourceprovider {

// "ENTER - %s " (or "ENTER - %s - %S" with a detail) when made, "EXIT - %s - %S" when the scope
// ends, both at TRACE. `name` must outlive the scope (a literal).
class ScopeLog {
public:
    explicit ScopeLog(const char* name);
    ScopeLog(const char* name, std::u16string_view detail);
    ~ScopeLog();
    ScopeLog(const ScopeLog&) = delete;
    ScopeLog& operator=(const ScopeLog&) = delete;

private:
    const char* name_;
    std::u16string detail_;
};

}  // namespace sourceprovider
}  // namespace kiv
