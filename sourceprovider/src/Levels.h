#pragma once
// Log levels of the provider's records.
#include <cstdint>

namespace TavrixCam::level {
inline constexpr int32_t kTrace = 5000;
inline constexpr int32_t kDebug = 10000;
inline constexpr int32_t kInfo = 20000;
inline constexpr int32_t kWarn = 30000;
inline constexpr int32_t kError = 40000;
}  // namespace TavrixCam::level
