#pragma once
// Row routines of the rectification engine. Each processor class has its own translation unit
// built with its own flags; RectifyOptFast picks a table once, at init. No SIMD types here.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rectify/Mat.h"

namespace hx::rectify {

// In order of preference: a class can run only where every class before it can.
enum class ProcessorClass { Scalar, SSSE3, AVX2 };
inline constexpr ProcessorClass kProcessorClasses[] = {ProcessorClass::Scalar, ProcessorClass::SSSE3,
                                                       ProcessorClass::AVX2};

// Base pointers of the four bilinear neighbours: adding a pixel's source offset to them gives its
// upper-left, upper-right, lower-left and lower-right neighbour.
struct BilinearTaps {
  std::ptrdiff_t step;
  const uint8_t* p00;
  const uint8_t* p01;
  const uint8_t* p10;
  const uint8_t* p11;
};

// Everything a row routine reads; built once per rectify call, read-only inside the row loop.
struct RowArgs {
  BilinearTaps taps;
  uint8_t* out;
  std::ptrdiff_t outStep;  // bytes per target row
  const std::vector<std::vector<uint16_t>>* irregularGroups;
  const mycv::Mat* groupOffsets;  // HX_32SC1, one per group
  const mycv::Mat* pixelOffsets;  // HX_32SC1, G per irregular group, packed from column 0
  const mycv::Mat* fractions;     // HX_8UC2, x then y weight (0-15) per target pixel
};

using RowRoutine = void (*)(const RowArgs& args, int row);

struct RowRoutines {
  int groupSize;
  RowRoutine rgb8SameSize;
  RowRoutine rgb8OtherSize;
  RowRoutine bgra8SameSize;
  RowRoutine bgra8OtherSize;
};

namespace scalar {
extern const RowRoutines kRowRoutines;
}
namespace ssse3 {
extern const RowRoutines kRowRoutines;
}
namespace avx2 {
extern const RowRoutines kRowRoutines;
}

// True when this machine can execute the class's routines.
bool canRun(ProcessorClass c);
const char* processorClassName(ProcessorClass c);

// The class an engine initialised now uses: the forced one if any, else the best one the
// processor has.
ProcessorClass activeProcessorClass();
const RowRoutines& rowRoutines(ProcessorClass c);

// Test-only: make engines initialised from now on use this class. False (nothing changed) when the
// machine cannot execute it.
bool forceProcessorClassForTesting(ProcessorClass c);
void clearForcedProcessorClassForTesting();

}  // namespace hx::rectify
