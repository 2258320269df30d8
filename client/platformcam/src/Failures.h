#pragma once
// The core's exceptions, raised from a unit of their own: the core's status header and the SDK's
// define the same status names, so one unit cannot include both.

[[noreturn]] void ThrowDeviceFailed(const char* message);
