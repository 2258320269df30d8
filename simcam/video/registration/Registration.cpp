// The simulated cameras become the devices of the program's host before main runs. This is an
// object of the program itself (simcam_devices is an object library), so no linker drops it.

#include "simcam/Devices.h"

namespace {

struct Registration {
    Registration() { simcam::RegisterDevices(); }
} registration;

}  // namespace
