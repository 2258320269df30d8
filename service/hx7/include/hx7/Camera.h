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

// The projection factories answer UnsupportedOperationException here: the projection objects live
// in client processes, whose camera module derives from this class to make them.
class Camera : public kiv::ICamera {
public:
    bool SupportsPlatformCamera() override;
    // Always throws UnsupportedOperationException: the client camera module makes this object.
    KZTBase* CreatePlatformCameraProjection(std::weak_ptr<kiv::CaptureDeviceBase> device, uint64_t clientId,
                                            bool flag, int width, int height, bool rectified) override;
    // A wrapper of the first camera the library finds, not opened yet.
    std::unique_ptr<kiv::ICameraWrapper> CreateCameraWrapper() override;
    // Always throws UnsupportedOperationException: the client camera module makes the projection.
    KZTBase* CreateProjection(std::weak_ptr<kiv::CaptureDeviceBase> device, uint64_t clientId, bool flag,
                              bool useSerializableId) override;
    // The text is not used.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string serial) override;
    // At least three enabled camera nodes whose status reads: the location of the camera's first
    // interface (all zero without one); fewer: null. Never throws; failures are logged at ERROR.
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist() override;
    // True when the hardware-id text names the M710's USB identity, in any case.
    bool IsCameraDevice(std::u16string deviceName) override;
    // The service's COM class {E53CA5B2-2A26-4C2E-8CC5-91100C4E90A5}.
    GUID ClassId() override;
    // "HX7C", the first character in the lowest byte.
    uint32_t ImplementationId() override;
    // The USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
    GUID DeviceInterfaceClass() override;
    // The M710's single-pin manager over `camera`.
    std::unique_ptr<kiv::StreamPinManagerBase> CreateStreamPinManager(
        const std::shared_ptr<kiv::ICameraWrapper>& camera) override;
    // ">HX7" U+0001 ">M710".
    std::u16string DeviceTag() override;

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
    // Whether the camera streams the set: a single profile exactly when sync is off, otherwise
    // each profile beside the others (pairwise rule) and the whole set.
    static bool StreamProfileSetValid(const kiv::ProfileSet& set);
};

// The hardware-id list (NULs included) of the first camera node in enumeration order; empty when
// there is none. Never throws.
std::u16string HX7DevString();

}  // namespace hx7
