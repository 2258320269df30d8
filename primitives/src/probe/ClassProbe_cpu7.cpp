// Class-7 unit of the probe.
#define ZPK_CLASS 7
#include "probe/ClassProbe.inc"
