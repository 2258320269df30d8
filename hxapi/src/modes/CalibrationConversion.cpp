#include "modes/CalibrationConversion.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "calib/CalibRectParametersConversions.h"
#include "modes/StreamModes.h"

bool HXConvertFromV0(const CalibRectParametersV0& in, CalibRectParameters& out, bool fast) {
  if (in.versionNumber != 0) return false;
  CalibRectParameters r;
  const bool countsKept = HXWidenFromV0(in, r);
  const bool converted = HXConvertFromV1(r, r, fast);
  out = r;
  return converted && countsKept;
}

bool HXConvertFromV1(const CalibRectParameters& in, CalibRectParameters& out, bool fast) {
  if (fast) return HXConvertFromV1Fast(in, out);
  if (in.versionNumber != 1) return false;
  // Work on a copy: the loader converts in place.
  CalibRectParameters r = in;
  const unsigned numThird = std::min<unsigned>(r.numIntrinsicsThird, 3);
  const unsigned numRight = std::min<unsigned>(r.numIntrinsicsRight, 2);
  const unsigned numModes = std::min<unsigned>(r.numRectifiedModesThird, 3);
  if (HXMoveThirdIntrinsicsFromV1(r) && numModes > 0 && numThird > 0) {
    // The modes are recomputed from the converted intrinsics; a failed entry keeps what it
    // carried, as the result is not used.
    for (unsigned i = 0; i < numRight; ++i)
      for (unsigned t = 0; t < numThird; ++t) {
        try {
          computeModesThird(r, static_cast<int>(i), static_cast<int>(t), false);
        } catch (const std::exception& e) {
          std::printf("HXConvertFromV1(): Recomputing the modes of third entry %u failed: %s\n", t, e.what());
        }
      }
  }
  out = r;
  return true;
}
