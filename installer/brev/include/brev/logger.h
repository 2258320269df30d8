#pragma once
// The log interface of the host's "logger" plug-in.

#include "brev/variant.h"
#include "platform/types.h"

namespace brev::plugin::system::logger {

constexpr int32_t progress = 1;
constexpr int32_t failure = 2;
constexpr int max_parts = 10;

// Called on the thread that delivers the host's messages.
class ilogger {
  public:
    virtual void log_text(int32_t level, const WCHAR* name, HANDLE handle, const WCHAR* text) = 0;
    // Writes the parts (empty ones are passed over) as one line.
    virtual void log_parts(int32_t level, const WCHAR* name, HANDLE handle,
                           const variant (&parts)[max_parts]) = 0;

  protected:
    ~ilogger() = default;
};

}  // namespace brev::plugin::system::logger
