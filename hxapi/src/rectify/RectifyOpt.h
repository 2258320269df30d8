#pragma once
// The rectification engine: a lookup table from every target (rectified) pixel to its source
// (raw) position, computed once per configuration, then bilinear resampling of BGRA8 frames into
// BGRA8 or RGB8 with weights in 1/16 pixel. Target rows are spread over a team of threads that
// sleep between frames.
//
// Threads: init, setNumThreads and rectify are called by one thread at a time (the holder's
// caller serialises them); inside rectify the team only reads the tables.
#include <cstdint>
#include <memory>
#include <vector>

#include "hxapi/CalibRectParameters.h"
#include "rectify/Mat.h"
#include "rectify/RectifyRows.h"

// The largest source the packed table can address (11 integer bits per coordinate) and the largest
// target the 16-bit column lists can hold.
inline constexpr uint32_t kRectifyMaxSourceSize = 2048;
inline constexpr uint32_t kRectifyMaxTargetSize = 65535;

class RectifyOpt {
public:
  RectifyOpt() = default;
  RectifyOpt(const RectifyOpt&) = delete;
  RectifyOpt& operator=(const RectifyOpt&) = delete;

  // inImageType, outImageType: mycv type codes. rotation: nine doubles, row-major, taking rays of
  // the rectified camera to the raw one.
  virtual void init(const HXCalibIntrinsicsNonRectified& nonRect, const double* rotation,
                    const HXCalibIntrinsicsRectified& rect, int inImageType, int outImageType) = 0;
  // in: srcHeight x srcWidth packed pixels of inType; out: dstHeight x dstWidth packed of outType.
  virtual void rectify(const void* in, void* out) = 0;
  virtual ~RectifyOpt();
  // 0 or less means 128. Returns the stored value.
  virtual int setNumThreads(int n);

  int getNumThreads() const { return numThreads; }

protected:
  int numThreads = 1;
  int inType = 0;
  int outType = 0;
  int srcWidth = 0;
  int srcHeight = 0;
  int dstWidth = 0;
  int dstHeight = 0;
  bool isInitialized = false;
};

class RectifyBandTeam;

class RectifyOptFast : public RectifyOpt {
public:
  RectifyOptFast();
  ~RectifyOptFast() override;
  void init(const HXCalibIntrinsicsNonRectified& nonRect, const double* rotation, const HXCalibIntrinsicsRectified& rect,
            int inImageType, int outImageType) override;
  void rectify(const void* in, void* out) override;
  virtual void buildGroupTables(const mycv::MatPtr& table, int groupSize, int bytesPerPixel, bool sameSize,
                                int srcWidth);
  virtual void rectifyMats(const mycv::MatPtr& in, const mycv::MatPtr& out);

  // For tests and diagnostics.
  hx::rectify::ProcessorClass processorClass() const { return static_cast<hx::rectify::ProcessorClass>(simdLevel); }
  const std::vector<std::vector<uint16_t>>& getIrregularGroups() const { return irregularGroups; }
  // How many threads computed at least one row in the last rectify call.
  int threadsOfLastRectify() const { return lastThreadsWithRows; }
  // Benchmark-only: false keeps the team at the thread count even past the processor's (the
  // library always runs with dynamic teams, as set here by default), so the row loop's own
  // scaling can be measured.
  void setDynamicTeamsForBenchmark(bool on) { dynamicTeams = on; }

private:
  std::vector<std::vector<uint16_t>> irregularGroups;
  mycv::MatPtr groupOffsets;
  mycv::MatPtr pixelOffsets;
  mycv::MatPtr fractions;
  int simdLevel = 0;  // the ProcessorClass value: 0 scalar, 1 SSSE3, 2 AVX2
  int srcStride = 0;
  bool sameSize = false;
  const hx::rectify::RowRoutines* routines = nullptr;
  bool dynamicTeams = true;
  int lastThreadsWithRows = 0;
  std::unique_ptr<RectifyBandTeam> team;  // started by the first rectify
};

// Fills table (HX_32SC1, rect.rh x rect.rw) with packed source positions: bits 0-15 the column,
// 16-31 the row, each in 1/32 pixel. Positions are clamped so that the right and lower
// neighbours exist; a position that is not a number becomes 0. The source must be 2 to 2048
// pixels wide and tall (init checks it).
void computeRectificationLut(const HXCalibIntrinsicsNonRectified& nonRect, const double* rotation,
                             const HXCalibIntrinsicsRectified& rect, mycv::Mat& table);
