// A dispatched test primitive: each class variant reports its class, the instruction sets its
// unit was compiled for, and the arguments it received (some in registers, some on the stack).
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

// Compile-time instruction sets of a unit, as bits.
enum : uint32_t {
  kProbeSSE2 = 1u << 0, kProbeSSE3 = 1u << 1, kProbeSSSE3 = 1u << 2, kProbeSSE41 = 1u << 3,
  kProbeSSE42 = 1u << 4, kProbePOPCNT = 1u << 5, kProbeAVX = 1u << 6, kProbeAVX2 = 1u << 7,
  kProbeFMA = 1u << 8, kProbeBMI = 1u << 9, kProbeBMI2 = 1u << 10, kProbeAVX512F = 1u << 11,
  kProbeAVX512CD = 1u << 12, kProbeAVX512ER = 1u << 13, kProbeAVX512PF = 1u << 14,
  kProbeAVX512BW = 1u << 15, kProbeAVX512DQ = 1u << 16, kProbeAVX512VL = 1u << 17,
  kProbeMOVBE = 1u << 18, kProbeFloatContract = 1u << 19
};

struct ZpkProbeRecord {
  int32_t cls;
  uint32_t features;
  int64_t a;
  int64_t b;
  ZpkRoiSize roi;
  double d;
  int32_t e, f, g;
  float h;
};

extern "C" {
// Internal: not exported from the shared library.
int32_t zpkClassProbe(ZpkProbeRecord* out, int32_t a, int64_t b, ZpkRoiSize roi, double d, int32_t e,
                      int32_t f, int32_t g, float h);
#define ZPK_PROBE_VARIANT(N)                                                                        \
  int32_t zpkClassProbe_cpu##N(ZpkProbeRecord* out, int32_t a, int64_t b, ZpkRoiSize roi, double d, \
                               int32_t e, int32_t f, int32_t g, float h);
ZPK_PROBE_VARIANT(0)
ZPK_PROBE_VARIANT(1)
ZPK_PROBE_VARIANT(2)
ZPK_PROBE_VARIANT(3)
ZPK_PROBE_VARIANT(4)
ZPK_PROBE_VARIANT(5)
ZPK_PROBE_VARIANT(6)
ZPK_PROBE_VARIANT(7)
#undef ZPK_PROBE_VARIANT
}
