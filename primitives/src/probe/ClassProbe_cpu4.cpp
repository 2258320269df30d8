// Class-4 unit of the probe.
#define ZPK_CLASS 4
#include "probe/ClassProbe.inc"
