/*
 * Turns the service's connect, disconnect, resume and suspend events into work on the process-wide
 * platform. Connecting and disconnecting only post to a queue whose handler enumerates the
 * devices, while resume and suspend call the platform directly. Failures derived from
 * std::exception are logged where they are caught, and a failed resume is also reported through
 * the event callback.
 */
#include "kiv/MultiCamService.h"

#include "kiv/Platform.h"
#include "service/common/LogUtil.h"
#include "service/common/Registry.h"

namespace kiv {

namespace {

constexpr const char* kQueueCallback = "lambda [](int)->void::operator()(int)->void";
constexpr const char* kOnConnect =
    "void kiv::MultiCamServiceBase::OnConnect(std::basic_string<__wchar_t, std::char_traits<__wchar_t>, "
    "std::allocator<__wchar_t>>)";
constexpr const char* kOnResume = "void kiv::MultiCamServiceBase::OnResume()";
constexpr const char* kOnSuspend = "void kiv::MultiCamServiceBase::OnSuspend()";
constexpr const char* kOnBusQueryRemove = "void kiv::MultiCamServiceBase::OnBusQueryRemove()";
constexpr const char* kOnStop = "void kiv::MultiCamServiceBase::OnStop()";
constexpr const char* kDestructor = "kiv::MultiCamServiceBase::~MultiCamServiceBase()";

constexpr unsigned short kEventInformation = 4;

}  // namespace

namespace multicam {

// The format reaches the logger as a parameter, so the compiler cannot check it against its
// argument: it has to consume exactly one C string, as the callers' "%s" does.
void Log(int32_t level, int line, const char* function, const char* format, const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (!logger->IsLevelEnabled(level)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    tqsdk::WriteRecord(logger, level, "MultiCamService", line, function, format, text);
#pragma GCC diagnostic pop
}

}  // namespace multicam

MultiCamServiceBase::MultiCamServiceBase(const EventCallback& callback)
    : m_callback(callback),
      m_queue([this](int) {
          try {
              EnumerateDevices();
          } catch (const std::exception& e) {
              multicam::Log(tqsdk::LOG_ERROR, __LINE__, kQueueCallback, "%s", e.what());
          }
      }),
      m_platform(GetPlatform()) {}

MultiCamServiceBase::~MultiCamServiceBase() {
    // The queue's handler captures this and enumerates devices, so the queue stops before the
    // devices are removed; an enumeration after the removal could fill the list again.
    StopQueue();
    RemoveAllDevices(kDestructor);
}

// Called from the destructor, and an exception that left a noexcept function would terminate the
// process.
void MultiCamServiceBase::StopQueue() noexcept {
    try {
        m_queue.Stop();
    } catch (const std::exception& e) {
        multicam::Log(tqsdk::LOG_ERROR, __LINE__, kDestructor, "%s", e.what());
    } catch (...) {
        // Whatever else an enumeration threw ended only that run.
    }
}

void MultiCamServiceBase::RemoveAllDevices(const char* function) noexcept {
    try {
        m_platform.RemoveAllDevices();
    } catch (const std::exception& e) {
        multicam::Log(tqsdk::LOG_ERROR, __LINE__, function, "%s", e.what());
    } catch (...) {
    }
}

void MultiCamServiceBase::OnConnect(std::u16string) {
    ScopeLog trace(kOnConnect);
    // The string is ignored: connecting and disconnecting post the same item, and the handler
    // ignores its value too.
    m_queue.Post(0, false);
}

void MultiCamServiceBase::OnDisconnect(std::u16string) { m_queue.Post(0, false); }

void MultiCamServiceBase::OnResume() {
    ScopeLog trace(kOnResume);
    try {
        m_platform.ResumeDevices();
    } catch (const std::exception& e) {
        multicam::Log(tqsdk::LOG_ERROR, __LINE__, kOnResume, "%s", e.what());
        // The callback may throw while the first failure is still being handled, so it has its own
        // guard; a failed report is logged as well.
        try {
            if (m_callback) m_callback(Utf8ToWide(e.what()), kEventInformation);
        } catch (const std::exception& reportFailure) {
            multicam::Log(tqsdk::LOG_ERROR, __LINE__, kOnResume, "%s", reportFailure.what());
        }
    }
}

void MultiCamServiceBase::OnSuspend() {
    ScopeLog trace(kOnSuspend);
    try {
        m_platform.PauseDevices();
    } catch (const std::exception& e) {
        multicam::Log(tqsdk::LOG_WARN, __LINE__, kOnSuspend, "%s", e.what());
    }
}

void MultiCamServiceBase::OnBusQueryRemove() { ScopeLog trace(kOnBusQueryRemove); }

void MultiCamServiceBase::OnStop() {
    // The queue stops only with the object.
    ScopeLog trace(kOnStop);
}

}  // namespace kiv
