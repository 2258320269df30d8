#include "service/com/UnknownBase.h"

#include <memory>
#include <stdexcept>

#include "kiv/Exceptions.h"
#include "platform/comsafearray.h"
#include "service/common/LogUtil.h"

namespace kiv::com {

namespace {

// One handler list for both wrappers; `function` is the wrapper whose records these are.
template <class Body>
HRESULT Mapped(Body&& body, const char* function) {
    const auto error = [function](int line, const char* text) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
            tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, __FILE__, line, function, "%s", text);
    };
    try {
        return body();
    } catch (const CameraStatusException& e) {
        error(__LINE__, e.what());
        return e.Status();
    } catch (const nullptr_exception& e) {
        error(__LINE__, e.what());
        return E_POINTER;
    } catch (const std::invalid_argument& e) {
        error(__LINE__, e.what());
        return E_INVALIDARG;
    } catch (const std::bad_weak_ptr& e) {
        error(__LINE__, e.what());
        return E_OBJECT_EXPIRED;
    } catch (const std::exception& e) {
        error(__LINE__, e.what());
        return E_FAIL;
    } catch (const ATL::CAtlException& e) {
        // The safe-array wrapper's error is not a std::exception; letting it out would end the
        // service. A success code in it would read as success, so that becomes E_FAIL.
        const HRESULT hr = FAILED(e.m_hr) ? e.m_hr : E_FAIL;
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
            tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, __FILE__, __LINE__, function,
                               "safe array error 0x%08X", static_cast<unsigned>(e.m_hr));
        return hr;
    }
}

}  // namespace

HRESULT SafeExecuteEx(std::function<HRESULT()> body) {
    return Mapped([&] { return body(); }, __PRETTY_FUNCTION__);
}

HRESULT SafeExecuteEx2(std::function<void()> body) {
    return Mapped(
        [&] {
            body();
            return S_OK;
        },
        __PRETTY_FUNCTION__);
}

HRESULT SafeExecute(std::function<void()> body) {
    return SafeExecuteEx([&body] {
        body();
        return S_OK;
    });
}


}  // namespace kiv::com
