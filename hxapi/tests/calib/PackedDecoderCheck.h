#pragma once
// What must hold for any block handed to the packed decoder: it never reads past the block,
// whatever it accepts encodes again and decodes to the same record, and the checks answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calib/CalibRectParametersIO.h"
#include "calib/CalibRectValidation.h"

inline void checkPackedBlock(const uint8_t* data, std::size_t size) {
  CalibRectParameters c;
  const bool loaded = loadCalibRectParametersMem(c, data, size);
  validateCalibRectParameters(c);
  validateThirdCalibration(c, 1, 0);
  acceptCalibRectParametersExtra(c);
  if (!loaded) return;
  uint8_t block[kCalibRectPackedSize];
  int written = 0;
  if (!saveCalibRectParametersMem(c, block, written) || written != static_cast<int>(kCalibRectPackedSize)) std::abort();
  CalibRectParameters again;
  if (!loadCalibRectParametersMem(again, block, sizeof block)) std::abort();
  if (std::memcmp(&again, &c, sizeof c) != 0) std::abort();
}
