// Class-0 unit of the probe.
#define ZPK_CLASS 0
#include "probe/ClassProbe.inc"
