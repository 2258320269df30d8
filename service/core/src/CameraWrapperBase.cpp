/*
 * Collects the metadata of those camera properties that have a Media Foundation control, found
 * through a fixed table; a failing query shortens the list and does not end the call.
 */
#include "kiv/CameraWrapperBase.h"

#include <exception>

#include "service/common/LogUtil.h"

namespace kiv {

namespace {

constexpr KZTCapture::Device::Property kLeftOut = 0x040003EA;

constexpr GUID kCameraControl = {0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kVideoProcAmp = {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kExtendedCameraControl = {
    0x1CB79112, 0xC0D2, 0x4213, {0x9C, 0xA6, 0xCD, 0x4F, 0xDB, 0x92, 0x79, 0x72}};

struct ControlRow {
    KZTCapture::Device::Property property;
    const GUID* propertySet;
    uint32_t index;
};
// Property and index do not run in step, so the index cannot be computed: property 4 has index 3,
// property 5 has index 2.
constexpr ControlRow kControls[] = {
    {1, &kCameraControl, 4},          {2, &kVideoProcAmp, 0},   {3, &kVideoProcAmp, 1},
    {4, &kVideoProcAmp, 3},           {5, &kVideoProcAmp, 2},   {6, &kVideoProcAmp, 5},
    {7, &kVideoProcAmp, 7},           {8, &kVideoProcAmp, 4},   {9, &kVideoProcAmp, 8},
    {10, &kVideoProcAmp, 9},          {11, &kVideoProcAmp, 13}, {0x30000, &kCameraControl, 19},
    {0x040003EA, &kExtendedCameraControl, 16}, {0x040003EC, &kCameraControl, 8},
};

}  // namespace

std::optional<MediaFoundationControl> MediaFoundationControlOf(KZTCapture::Device::Property property) {
    for (const ControlRow& row : kControls)
        if (row.property == property) return MediaFoundationControl{*row.propertySet, row.index};
    // Reached for a property without a row, such as 12.
    return std::nullopt;
}

std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
CameraWrapperBase::GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() {
    std::vector<KZTCapture::Device::Property> supported;
    try {
        // If this throws, the list stays empty and so does the result.
        supported = SupportedProperties();
    } catch (const std::exception& e) {
        TQ_LOG(tqsdk::LOG_WARN, "Failed to get Supported Properties : %s", e.what());
    }
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>> metadata;
    for (const KZTCapture::Device::Property property : supported) {
        // kLeftOut has a row in the table, so the lookup alone would let it through.
        if (property == kLeftOut || !MediaFoundationControlOf(property)) continue;
        // One try per property: a query that throws loses only its own entry. Exceptions not
        // derived from std::exception still leave the method.
        try {
            metadata.emplace_back(property, QueryPropertyInfo(property));
        } catch (const std::exception& e) {
            TQ_LOG(tqsdk::LOG_ERROR, "%s", e.what());
        }
    }
    return metadata;
}

}  // namespace kiv
