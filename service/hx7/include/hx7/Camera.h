#pragma once
// The M710 camera kind: recognises the camera among the host's device nodes and tells whether it
// is fully present and where it sits, and decides which stream profiles can stream together.
// Stateless; any thread, any number of instances.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/CameraSeams.h"

namespace hx7 {

class Camera : public kiv::ICamera {
public:
    // The text is not used.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string serial) override;
    // At least three enabled camera nodes whose status reads: the location of the camera's first
    // interface (all zero without one); fewer: null. Never throws; failures are logged at ERROR.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist() override;
    // True when the hardware-id text names the M710's USB identity, in any case.
    bool IsCameraDevice(std::u16string deviceName) override;

    // Every combination of one profile per stream type (or none) that the camera streams at once,
    // filed by stream mask, the combination found last first.
    std::map<uint32_t, std::vector<std::vector<kiv::ProfileInfo>>> GetStreamProfileSets(
        std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>> profiles) override;

    // Whether `candidate` cannot stream beside the profiles already `chosen` (pairwise rule). A
    // colour profile at 0 frames per second fits beside no depth, left or right profile.
    static bool ProfileConflicts(const kiv::ProfileInfo& candidate, const std::vector<kiv::ProfileInfo>& chosen);
    // Whether the profiles cannot stream together (whole-set rule); profiles of stream type 0 do
    // not count, and a list of none conflicts, as does one holding a colour profile at 0 fps.
    static bool ProfileSetConflicts(const std::vector<kiv::ProfileInfo>& profiles);
};

// The hardware-id list (NULs included) of the first camera node in enumeration order; empty when
// there is none. Never throws.
std::u16string HX7DevString();

}  // namespace hx7
