/*
 * Brings version 0 and version 1 calibration records up to version 2 without rebuilding the Third
 * modes. A version 0 record is first widened to version 1 and then takes the same road as a
 * version 1 record: the Third intrinsics are moved, and after that the Third modes of entries with
 * a known width are mapped by a pair of conversion parameter sets. The order is fixed, since the
 * mode step picks its pair by the width found in the moved intrinsics.
 */
#include "calib/CalibRectParametersConversions.h"

#include <algorithm>
#include <cstdio>

#include "calib/IntrinsicConversion.h"

namespace {

void narrowIntrinsics(const HXCalibIntrinsicsNonRectifiedV0& in, HXCalibIntrinsicsNonRectified& out) {
  out.fx = in.fx;
  out.fy = in.fy;
  out.px = in.px;
  out.py = in.py;
  for (int i = 0; i < 5; ++i) out.k[i] = static_cast<float>(in.k[i]);
  out.w = in.w;
  out.h = in.h;
}

void narrowRotation(const double in[9], float out[9]) {
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace

bool HXWidenFromV0(const CalibRectParametersV0& in, CalibRectParameters& out) {
  // Starts zeroed, as the loops below fill only the entries the counts cover.
  CalibRectParameters r{};
  r.versionNumber = 1;
  // The counts bound the loops over entries and modes below, so they are cut to the current limits
  // first; a numRectifiedModesThird of 4 becomes 3 and makes countsKept false.
  r.numIntrinsicsRight = std::min<uint16_t>(in.numIntrinsicsRight, 2);
  r.numIntrinsicsThird = std::min<uint16_t>(in.numIntrinsicsThird, 3);
  r.numRectifiedModesLR = std::min<uint16_t>(in.numRectifiedModesLR, 4);
  r.numRectifiedModesThird = std::min<uint16_t>(in.numRectifiedModesThird, 3);
  const bool countsKept = r.numIntrinsicsRight == in.numIntrinsicsRight &&
                          r.numIntrinsicsThird == in.numIntrinsicsThird &&
                          r.numRectifiedModesLR == in.numRectifiedModesLR &&
                          r.numRectifiedModesThird == in.numRectifiedModesThird;

  narrowIntrinsics(in.intrinsicsLeft, r.intrinsicsLeft);
  for (unsigned i = 0; i < r.numIntrinsicsRight; ++i) narrowIntrinsics(in.intrinsicsRight[i], r.intrinsicsRight[i]);
  for (unsigned t = 0; t < r.numIntrinsicsThird; ++t) narrowIntrinsics(in.intrinsicsThird[t], r.intrinsicsThird[t]);
  for (unsigned i = 0; i < r.numIntrinsicsRight; ++i) {
    for (unsigned j = 0; j < r.numRectifiedModesLR; ++j) r.modesLR[i][j] = in.modesLR[i][j];
    // Version 0 has room for a fourth mode per Third entry; it is dropped.
    for (unsigned t = 0; t < r.numIntrinsicsThird; ++t)
      for (unsigned m = 0; m < r.numRectifiedModesThird; ++m) r.modesThird[i][t][m] = in.modesThird[i][t][m];
    narrowRotation(in.Rleft[i], r.Rleft[i]);
    narrowRotation(in.Rright[i], r.Rright[i]);
    narrowRotation(in.Rthird[i], r.Rthird[i]);
    r.B[i] = in.B[i];
    for (int e = 0; e < 3; ++e) r.T[i][e] = in.T[i][e];
  }
  // Version 0's Rworld and Tworld are not carried over; they stay zero with the platform part.
  out = r;
  return countsKept;
}

bool HXConvertFromV0Fast(const CalibRectParametersV0& in, CalibRectParameters& out) {
  if (in.versionNumber != 0) return false;
  CalibRectParameters r;
  const bool countsKept = HXWidenFromV0(in, r);
  // The widening sets version 1, so this step accepts the record and the final result rests on
  // countsKept.
  const bool converted = HXConvertFromV1Fast(r, r);
  out = r;
  return converted && countsKept;
}

bool HXMoveThirdIntrinsicsFromV1(CalibRectParameters& r) {
  // Set before the size check, so the record counts as version 2 even when the move is refused.
  r.versionNumber = 2;
  const unsigned numThird = std::min<unsigned>(r.numIntrinsicsThird, 3);
  if (numThird == 0) return true;
  // A copy, because entry 0 is overwritten below while the VGA entry is still to be derived from
  // its old values.
  const HXCalibIntrinsicsNonRectified read = r.intrinsicsThird[0];
  if (read.w != 1920 || read.h != 1080) {
    std::printf(
        "HXConvertFromV1(): Input third raw images is %i x %i, not 1080P. Assuming this is OK. Leaving values as "
        "they are\n",
        static_cast<int>(read.w), static_cast<int>(read.h));
    return false;
  }
  convertIntrinsics(read, thirdRawShift1080p, r.intrinsicsThird[0]);
  // Version 1's VGA entry is replaced by the window the VGA mode really delivers.
  if (numThird > 1) convertIntrinsics(read, third1080pToVGA, r.intrinsicsThird[1]);
  return true;
}

bool HXConvertFromV1Fast(const CalibRectParameters& in, CalibRectParameters& out) {
  if (in.versionNumber != 1) return false;
  // Work on a copy: the loader converts in place.
  CalibRectParameters r = in;
  const unsigned numThird = std::min<unsigned>(r.numIntrinsicsThird, 3);
  const unsigned numRight = std::min<unsigned>(r.numIntrinsicsRight, 2);
  const unsigned numModes = std::min<unsigned>(r.numRectifiedModesThird, 3);
  // The move comes first in the condition because it must run even when there are no modes to
  // carry over. If it refuses, the modes stay as they were and the function still returns true.
  if (HXMoveThirdIntrinsicsFromV1(r) && numModes > 0 && numThird > 0) {
    for (unsigned t = 0; t < numThird; ++t) {
      const uint32_t w = r.intrinsicsThird[t].w;
      const IntrinsicConversionParams* from = nullptr;
      const IntrinsicConversionParams* to = nullptr;
      if (w == 1920) {
        from = &third1080pIdentity;
        to = &thirdRawShift1080p;
      } else if (w == 640) {
        from = &third1080pToVGACentred;
        to = &third1080pToVGA;
      } else {
        // Only the 1080p and VGA entries have a known geometry; an unknown third entry
        // keeps its modes rather than being mistaken for VGA.
        std::printf(
            "HXConvertFromV1(): Third raw entry %u is %u x %u, neither 1920 nor 640 wide. Leaving its modes as "
            "they are\n",
            t, static_cast<unsigned>(w), static_cast<unsigned>(r.intrinsicsThird[t].h));
        continue;
      }
      for (unsigned i = 0; i < numRight; ++i)
        for (unsigned m = 0; m < numModes; ++m)
          convertRectifiedMode(*from, r.modesThird[i][t][m], *to, r.modesThird[i][t][m]);
    }
  }
  out = r;
  return true;
}
