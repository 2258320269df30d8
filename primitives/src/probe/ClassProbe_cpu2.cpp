// Class-2 unit of the probe.
#define ZPK_CLASS 2
#include "probe/ClassProbe.inc"
