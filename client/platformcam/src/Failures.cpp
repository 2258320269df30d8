/*
 * Raises the core's device-failure exception with the given message and KZT_STATUS_DEVICE_FAILED.
 */
#include "Failures.h"

#include "kiv/Exceptions.h"

void ThrowDeviceFailed(const char* message) { throw kiv::DeviceFailedException(message, KZT_STATUS_DEVICE_FAILED); }
