// Class-3 unit of the probe.
#define ZPK_CLASS 3
#include "probe/ClassProbe.inc"
