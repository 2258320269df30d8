// The projection objects' log lines: a failed argument check as the wide text "failed on " and its
// condition, other texts narrow, each with the object's source name, a fixed line and the
// operation's signature. Nothing is formatted while the level is off.
#pragma once

#include <cstdint>
#include <string>

#include "service/common/LogUtil.h"

namespace kzt::projection {

inline constexpr char kSourceM710[] = "projection_m710";
inline constexpr char kSourceZelta[] = "projection_zelta";

// `condition` is ASCII.
void LogFailedOn(const char* condition, const char* source, int32_t line, const char* function);
// An ASCII text written as wide text at ERROR.
void LogWideError(const std::string& text, const char* source, int32_t line, const char* function);
void LogText(int32_t level, const char* source, int32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace kzt::projection
