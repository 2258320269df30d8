// MXCSR access for the calling thread.
#include <xmmintrin.h>

#include "zpk/zpk.h"

extern "C" {

uint32_t zpkReadFloatControl(void) { return _mm_getcsr(); }

void zpkLoadFloatControl(uint32_t value) { _mm_setcsr(value); }

uint32_t zpkSetFloatControlBits(uint32_t value, uint32_t mask) {
  const uint32_t old = _mm_getcsr();
  _mm_setcsr((old & ~mask) | (value & mask));
  return old;
}

uint32_t zpkSetRoundingControl(uint32_t rounding) {
  const uint32_t old = _mm_getcsr();
  // Written only when the field differs; a caller restoring with the saved word ORs all of it in.
  if ((old & 0x6000u) != rounding) _mm_setcsr((old & ~0x6000u) | rounding);
  return old;
}

}  // extern "C"
