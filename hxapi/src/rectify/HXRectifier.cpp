/*
 * Holds the one rectification engine of the process together with the geometry it was built for.
 * ensureConfigured compares a request with that record and rebuilds the engine only on a
 * difference, after which rectify runs it. Nothing here locks, so callers must serialise the whole
 * sequence.
 */
#include "rectify/HXRectifier.h"

#include <cstring>
#include <stdexcept>

#include "hxapi/HXImageShape.h"
#include "rectify/HXImage.h"

namespace {

// Built while the library loads, like the other process-wide objects.
[[maybe_unused]] const HXRectifier& startupHolder = HXRectifier::instance();

}  // namespace

HXRectifier& HXRectifier::instance() {
  static HXRectifier holder;
  return holder;
}

void HXRectifier::reset() {
  engine.reset();
  // The recorded formats and geometry stay behind, but ensureConfigured ignores them while this
  // flag is false.
  initialized = false;
  height = 0;
  width = 0;
}

void HXRectifier::configure(const HXCalibIntrinsicsNonRectified& nonRect, const double* rot,
                            const HXCalibIntrinsicsRectified& rect, HXPixelFormat inImageType,
                            HXPixelFormat outImageType) {
  // Both format checks come before reset, so a refused format leaves the previous configuration
  // usable.
  if (outImageType != HX_BGRA8 && outImageType != HX_RGB8) {
    throw std::invalid_argument(
        "outImageType == HXPixelFormat::HX_BGRA8 || outImageType == HXPixelFormat::HX_RGB8");
  }
  if (inImageType != HX_BGRA8) throw std::invalid_argument("inImageType == HXPixelFormat::HX_BGRA8");
  reset();
  // Thrown after reset, so the holder is left unconfigured. A width of 640 passes; 636 leaves
  // remainder 4 and is refused.
  if (rect.rw % 8 != 0) throw std::runtime_error("unsupported rectification configuration");

  auto fresh = std::make_shared<RectifyOptFast>();
  engine = fresh;
  try {
    fresh->init(nonRect, rot, rect, mycv::HX_8UC4, outImageType == HX_RGB8 ? mycv::HX_8UC3 : mycv::HX_8UC4);
  } catch (...) {
    // The engine member is set before init runs, so a failure must drop the half-initialised
    // engine.
    reset();
    throw;
  }
  engine->setNumThreads(threadCount);
  initialized = true;
  height = static_cast<int>(rect.rh);
  width = static_cast<int>(rect.rw);
  inFormat = HX_BGRA8;
  outFormat = outImageType;
  sourceIntrinsics = nonRect;
  targetIntrinsics = rect;
  std::memcpy(rotation, rot, sizeof rotation);
}

void HXRectifier::setThreadCount(int n) {
  // Zero selects 128. The value is kept without an engine too, and configure applies it to the
  // next one.
  threadCount = n == 0 ? 128 : n;
  if (engine) engine->setNumThreads(threadCount);
}

void HXRectifier::rectify(const void* in, void* out) {
  if (!initialized) throw std::invalid_argument("this->initialized");
  engine->rectify(in, out);
}

void HXRectifier::ensureConfigured(const void* ignored, const HXImage& image, const HXImageShape& targetShape,
                                   const double* rot) {
  const HXImageShape& source = image.getShape();
  // Byte comparison: the records have no padding, and a NaN in them must not defeat the cache.
  const bool sameGeometry =
      rot != nullptr && std::memcmp(&sourceIntrinsics, &source.getIntrinsicsNonRect(), sizeof sourceIntrinsics) == 0 &&
      std::memcmp(&targetIntrinsics, &targetShape.getIntrinsicsRect(), sizeof targetIntrinsics) == 0 &&
      std::memcmp(rotation, rot, sizeof rotation) == 0;
  // The cached record counts only after a successful configure. Changing just the output format,
  // say BGRA8 to RGB8, also forces a rebuild.
  if (initialized && height == targetShape.getHeight() && width == targetShape.getWidth() &&
      inFormat == source.getPixelFormat() && outFormat == targetShape.getPixelFormat() && sameGeometry) {
    return;
  }
  reconfigure(ignored, image, targetShape, rot);
}

void HXRectifier::reconfigure(const void*, const HXImage& image, const HXImageShape& targetShape, const double* rot) {
  const HXImageShape& source = image.getShape();
  // The image's own format goes in, so a source that is not BGRA8 is refused here instead of being
  // read as one.
  configure(source.getIntrinsicsNonRect(), rot, targetShape.getIntrinsicsRect(), source.getPixelFormat(),
            targetShape.getPixelFormat());
  // Puts the count back to 128, so one set earlier lasts only until the next rebuild made here.
  setThreadCount(0);
}
