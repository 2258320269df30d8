#pragma once
// What every camera wrapper shares: the metadata of the properties that have a Media Foundation
// control, from the wrapper's own supported-property list and property information.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/CameraSeams.h"
#include "platform/types.h"

namespace kiv {

class CameraWrapperBase : public ICameraWrapper {
public:
    // A supported-property list that cannot be had is logged (WARN) and taken as empty; a property
    // whose information fails is logged (ERROR) and left out.
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() override;
};

// The kernel-streaming property set and index of a property's Media Foundation control.
struct MediaFoundationControl {
    GUID propertySet;
    uint32_t index;
};
std::optional<MediaFoundationControl> MediaFoundationControlOf(KZTCapture::Device::Property property);

}  // namespace kiv
