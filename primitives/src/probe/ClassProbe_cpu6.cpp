// Class-6 unit of the probe.
#define ZPK_CLASS 6
#include "probe/ClassProbe.inc"
