#pragma once
// The core's status exception, thrown from a unit of its own: the core's records and the SDK's
// interfaces share names, so no unit sees both.

#include <cstdint>

namespace tqkiv {

// kiv::CameraStatusException("Failed to QueryTemperature", status).
[[noreturn]] void ThrowTemperatureFailure(int32_t status);

}  // namespace tqkiv
