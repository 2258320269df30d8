/*
 * Gives the module's source files one way to write a log record under a fixed function signature.
 * The caller passes one of the signature constants below, and the macro adds the file and line of
 * the call itself.
 */
#pragma once
// Records of the service module carry the signatures the operators' tools know.

#include "service/common/LogUtil.h"

// The arguments after the signature are evaluated only when the level is enabled, so they must
// have no side effects the program needs. The level itself is evaluated twice. The do/while
// wrapper makes a call one statement, usable in an if without braces.
#define MODULE_LOG(level, function, ...)                                                           \
    do {                                                                                           \
        KZTLoggingService* moduleLogger_ = ::tqsdk::ModuleLogger();                                \
        if (moduleLogger_->IsLevelEnabled(level))                                                  \
            ::tqsdk::WriteRecord(moduleLogger_, level, __FILE__, __LINE__, function, __VA_ARGS__); \
    } while (0)

namespace moduletext {

inline constexpr const char* kStart = "long CZtServiceMavoModule::Start(int)";
inline constexpr const char* kRun = "long CZtServiceMavoModule::Run(int)";
inline constexpr const char* kServiceMain = "void CZtServiceMavoModule::ServiceMain(unsigned long, __wchar_t **)";
inline constexpr const char* kOnDeviceEvent = "unsigned long CZtServiceMavoModule::OnDeviceEvent(unsigned long, void *)";
inline constexpr const char* kOnPowerEvent = "unsigned long CZtServiceMavoModule::OnPowerEvent(unsigned long, void *)";
inline constexpr const char* kOnStop = "void CZtServiceMavoModule::OnStop()";
inline constexpr const char* kHandlerEx =
    "unsigned long CZtServiceMavoModule::HandlerEx(unsigned long, unsigned long, void *)";
inline constexpr const char* kWinMain = "int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)";
inline constexpr const char* kRegisterAppId = "long CZtServiceMavoModule::RegisterAppId(bool)";

}  // namespace moduletext
