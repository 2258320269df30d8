#pragma once
// Where the camera sits on the host, decoded once from the ACPI _PLD buffer of its first interface.

#include <array>
#include <cstdint>

#include "kiv/CameraSeams.h"

namespace hx7 {

// The first 20 bytes of a _PLD buffer (revision 2 layout), little-endian.
using ACPI_PLD_BUFFER = std::array<uint8_t, 20>;

// GetDeviceBaseInfo answers a record that is zero except panel, rotation (0, 90, 180 or 270
// degrees), offsetX and offsetY. Immutable after construction; any thread.
class HardwareWrapper : public kiv::IHardwareWrapper {
public:
    explicit HardwareWrapper(const ACPI_PLD_BUFFER& pld);
};

}  // namespace hx7
