#include "core/HXError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

HXError::HXError(HXStatus status_, const char* format, ...) : status(status_) {
  message[0] = '\0';
  if (format == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the text to fit and always terminates it.
  if (std::vsnprintf(message, sizeof message, format, args) < 0) {
    message[0] = '\0';
  }
  va_end(args);
}

namespace hx_detail {

void recordCurrentException(HXErrorBuffer& record) noexcept {
  try {
    try {
      throw;
    } catch (const HXError& error) {
      // A thrown error is a failure even when its status claims otherwise.
      record.set(error.status == HX_NO_ERROR ? HX_FAILURE : error.status,
                 std::string(error.message));
    } catch (const std::bad_alloc& error) {
      record.set(HX_MEMORY_ERROR, std::string(error.what()));
    } catch (const std::exception& error) {
      record.set(HX_FAILURE, std::string("Internal exception: ") + error.what());
    } catch (...) {
      record.set(HX_FAILURE, std::string("Unknown internal exception"));
    }
  } catch (...) {
    // No memory left even for the text.
    record.status = HX_MEMORY_ERROR;
    record.text.clear();
  }
}

void logTrappedError(const std::string& text, const log4cxx::spi::LocationInfo& where) noexcept {
  try {
    hxLogger()->forcedLog(log4cxx::Level::getError(), text, where);
  } catch (...) {
    // The trap never throws; a failing log leaves the record as the only report.
  }
}

}  // namespace hx_detail

warnUnimplemented::warnUnimplemented(const char* /*file*/, int /*line*/, const char* function) {
  const char* name = function != nullptr ? function : "";
  // Keep only what follows the last "::".
  for (const char* p = name; (p = std::strstr(p, "::")) != nullptr; p += 2) {
    name = p + 2;
  }
  std::cerr << "HXAPI warning: Unimplemented function " << name << " was called!\n"
            << "\tProgram may exhibit undefined behavior." << std::endl;
}
