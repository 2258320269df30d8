#pragma once
// Errors of the camera module library: the exception that operation bodies throw (hxapi/HXError.h,
// exported), the last-error record of a camera object and the trap that turns one into the other.

#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <log4cxx/logger.h>

#include "core/HXLog.h"
#include "hxapi/HXEnums.h"
#include "hxapi/HXError.h"

static_assert(std::is_trivially_copyable_v<HXError>);

// The last-error record of a camera object. Only the trap and setLastErrorStatus write it. No lock:
// the operations of one object are called from one thread at a time.
struct HXErrorBuffer {
  HXStatus status = HX_NO_ERROR;
  std::string text;

  void set(HXStatus newStatus, std::string&& newText) noexcept {
    status = newStatus;
    text = std::move(newText);
  }
};

namespace hx_detail {
// Records the exception being handled (call only inside a catch block). Never throws: when even
// the text cannot be stored the record keeps HX_MEMORY_ERROR with an empty text.
void recordCurrentException(HXErrorBuffer& record) noexcept;
void logTrappedError(const std::string& text, const log4cxx::spi::LocationInfo& where) noexcept;
}  // namespace hx_detail

// Runs `body` and leaves its outcome in `record`: reset on success, else the failure's status and
// text, logged once at ERROR on "HX" with the trap's own location (its full signature, handed to
// log4cxx, names the operation through the body's type). True when the record holds HX_NO_ERROR.
template <typename Body>
bool HXTry(HXErrorBuffer& record, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    record.status = HX_NO_ERROR;
    record.text.clear();
  } catch (...) {
    hx_detail::recordCurrentException(record);
    if (hxLogger()->isErrorEnabled()) {
      hx_detail::logTrappedError(record.text, LOG4CXX_LOCATION);
    }
  }
  return record.status == HX_NO_ERROR;
}

// The body's value on success, else `fallback`. The failure is logged but lands in a record of
// its own, so the caller's last-error record stays as it was.
template <typename T, typename Body>
T HXTryReturn(T fallback, Body&& body) noexcept {
  HXErrorBuffer scratch;
  T result = fallback;
  if (!HXTry(scratch, [&] { result = std::forward<Body>(body)(); })) {
    return fallback;
  }
  return result;
}

// Built by an operation that the object does not implement, with its qualified name, e.g.
// warnUnimplemented(__FILE__, __LINE__, "HX7Impl::setUseNullRemap"): warns on standard error with
// the name after its last "::". The file and the line are accepted and not used.
struct warnUnimplemented {
  warnUnimplemented(const char* file, int line, const char* function);
};
