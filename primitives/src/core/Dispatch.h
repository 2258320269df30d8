// The one way a primitive is dispatched. Include only in baseline units (an entry's unit), never
// in a class unit.
//
//   ZPK_DISPATCHED(ZpkResult, zpkiCopyPlane_8u_C1,
//                  (const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ZpkRoiSize r),
//                  (s, ss, d, ds, r))
//
// defines the entry `name` (its linkage and visibility come from its declaration), the constant
// table of nine code addresses (slot -1 the first-call path, slots 0 to 7 the variants
// name_cpu0 ... name_cpu7, declared beforehand) and the first-call path, which runs zpkInit,
// drops its status and enters again with the arguments untouched. The entry reads the index once
// and its call compiles to a tail jump: no frame of its own, no argument copied.
#pragma once

#include <cstddef>

#include "core/Core.h"

#define ZPK_DISPATCHED(R, name, PARAMS, ARGS)                                                       \
  ZPK_DISPATCHED_TO(R, name, PARAMS, ARGS, name##_cpu0, name##_cpu1, name##_cpu2, name##_cpu3,        \
                    name##_cpu4, name##_cpu5, name##_cpu6, name##_cpu7)

// The same with the variant of each class named: a family whose classes share variants (class 7
// running class 6's, one size rule for several classes) lists them here.
#define ZPK_DISPATCHED_TO(R, name, PARAMS, ARGS, v0, v1, v2, v3, v4, v5, v6, v7)                      \
  namespace {                                                                                       \
  R name##_firstCall PARAMS;                                                                        \
  constexpr R(*const name##_table[9]) PARAMS = {name##_firstCall, v0, v1, v2, v3, v4, v5, v6, v7};  \
  }                                                                                                 \
  R name PARAMS {                                                                                   \
    return name##_table[static_cast<std::ptrdiff_t>(zpkDispatchIndex.load(std::memory_order_relaxed)) + \
                        1] ARGS;                                                                    \
  }                                                                                                 \
  namespace {                                                                                       \
  R name##_firstCall PARAMS {                                                                       \
    zpkInitOnFirstCall();                                                                           \
    return name ARGS;                                                                               \
  }                                                                                                 \
  }
