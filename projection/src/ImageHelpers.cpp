/*
 * Stores a depth image's fraction bits and unit as metadata, each as a four-byte value passed
 * through one shared helper.
 */
#include "ImageHelpers.h"

#include <cstring>

#include "kzt/KZTMetadata.h"

namespace kzt::projection {

namespace {
kztStatus Attach(KZTImage* image, uint32_t id, const void* value) {
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    if (!metadata) return KZT_STATUS_FEATURE_UNSUPPORTED;
    uint8_t bytes[4];
    // Reads exactly four bytes, so `value` must point to a four-byte object, here an int32_t or a
    // float.
    std::memcpy(bytes, value, sizeof bytes);
    return metadata->AttachBuffer(id, bytes, sizeof bytes);
}
}  // namespace

kztStatus AttachDepthFractionBits(KZTImage* image) {
    const int32_t bits = 5;
    return Attach(image, KZTImageServiceOld::kDepthShiftId, &bits);
}

kztStatus AttachDepthUnit(KZTImage* image, float unit) {
    return Attach(image, KZTImageServiceOld::kDepthScaleId, &unit);
}

}  // namespace kzt::projection
