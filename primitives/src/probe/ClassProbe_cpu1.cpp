// Class-1 unit of the probe.
#define ZPK_CLASS 1
#include "probe/ClassProbe.inc"
