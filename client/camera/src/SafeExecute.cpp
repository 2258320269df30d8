/*
 * Runs a body and turns what it throws into a log record and a status code. The specific exception
 * types are caught before std::exception, which would otherwise take them and lose their codes.
 */
#include "SafeExecuteCore.h"
#include "kiv/Exceptions.h"
#include "platform/hresult.h"
#include "service/common/LogUtil.h"

namespace kiv::detail {

namespace {

constexpr char kSource[] = "KztSafeExecute.h";

void Record(int line, const char* function, const std::exception& e) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(tqsdk::LOG_ERROR)) return;
    tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, kSource, line, function, "%s", e.what());
}

// Code 5 becomes 0x80070005, while a value above 0xFFFF, such as 0x80070005 itself, is taken as an
// HRESULT already and keeps its bits.
int32_t StatusOfCode(DWORD code) {
    if (code == 0) return E_FAIL;
    if (code <= 0xFFFF) return HRESULT_FROM_WIN32(code);
    return static_cast<int32_t>(code);
}

}  // namespace

bool RunAtBoundary(const std::function<void()>& body, const char* function, int32_t* failure) {
    try {
        body();
        return true;
    } catch (const CameraStatusException& e) {
        Record(__LINE__, function, e);
        *failure = e.Status();
    } catch (const quorin::win32::Win32Exception& e) {
        Record(__LINE__, function, e);
        *failure = StatusOfCode(e.Code());
    } catch (const std::exception& e) {
        Record(__LINE__, function, e);
        *failure = KZT_STATUS_FEATURE_UNSUPPORTED;
    }
    return false;
}

}  // namespace kiv::detail
