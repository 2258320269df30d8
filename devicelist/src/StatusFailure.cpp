/*
 * Turns a plain status number into the core's typed exception.
 */
#include "StatusFailure.h"

#include "kiv/Exceptions.h"

namespace tqkiv {

void ThrowTemperatureFailure(int32_t status) {
    throw kiv::CameraStatusException("Failed to QueryTemperature", status);
}

}  // namespace tqkiv
