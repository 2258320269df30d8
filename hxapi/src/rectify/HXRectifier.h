#pragma once
// The process-wide rectification holder: one engine for the current geometry and formats.
//
// Threads: no lock of its own. configure, setThreadCount, rectify and ensureConfigured must not
// overlap across threads; HXImage::rectifyInto serialises them under one process-wide mutex.
#include <memory>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXEnums.h"
#include "rectify/RectifyOpt.h"

class HXImage;
class HXImageShape;

class HXRectifier {
public:
  // The holder, built at library load (or by the first call, should that come earlier).
  static HXRectifier& instance();

  HXRectifier() = default;
  HXRectifier(const HXRectifier&) = delete;
  HXRectifier& operator=(const HXRectifier&) = delete;

  // Replaces the engine by one built for this geometry. Throws std::invalid_argument for formats
  // other than BGRA8 in, BGRA8 or RGB8 out (holder unchanged), std::runtime_error "unsupported
  // rectification configuration" for a target width that is no multiple of 8, and whatever the
  // engine's init throws; after those two the holder is unconfigured.
  void configure(const HXCalibIntrinsicsNonRectified& nonRect, const double* rotation,
                 const HXCalibIntrinsicsRectified& rect, HXPixelFormat inImageType, HXPixelFormat outImageType);
  // Threads each row loop requests; 0 means 128 (the engine also maps negatives to 128).
  void setThreadCount(int n);
  // in: the source's packed BGRA8 pixels; out: the target's packed pixels.
  void rectify(const void* in, void* out);

  // Configures for image -> targetShape unless the current configuration already is that one:
  // same target size and formats, and the same source intrinsics, target intrinsics and rotation.
  // The first argument is accepted and not used.
  void ensureConfigured(const void* ignored, const HXImage& image, const HXImageShape& targetShape,
                        const double* rotation);
  // The same without the test.
  void reconfigure(const void* ignored, const HXImage& image, const HXImageShape& targetShape, const double* rotation);

  bool isConfigured() const { return initialized; }
  int getHeight() const { return height; }
  int getWidth() const { return width; }
  HXPixelFormat getInFormat() const { return inFormat; }
  HXPixelFormat getOutFormat() const { return outFormat; }
  int getThreadCount() const { return threadCount; }
  // Null while unconfigured.
  const RectifyOpt* getEngine() const { return engine.get(); }

private:
  void reset();

  std::shared_ptr<RectifyOpt> engine;
  int threadCount = 1;
  bool initialized = false;
  int height = 0;
  int width = 0;
  HXPixelFormat inFormat = HX_BGRA8;
  HXPixelFormat outFormat = HX_BGRA8;
  // The geometry of the current engine, so that a new calibration or source size with the same
  // target size is not served from a stale table.
  HXCalibIntrinsicsNonRectified sourceIntrinsics{};
  HXCalibIntrinsicsRectified targetIntrinsics{};
  double rotation[9] = {};
};
