// Entry of the class probe.
#include "probe/ClassProbe.h"

#include "core/Dispatch.h"

// Defines the probe's dispatched entry, which forwards its nine arguments in declaration order.
ZPK_DISPATCHED(int32_t, zpkClassProbe,
               (ZpkProbeRecord * out, int32_t a, int64_t b, ZpkRoiSize roi, double d, int32_t e, int32_t f,
                int32_t g, float h),
               (out, a, b, roi, d, e, f, g, h))
