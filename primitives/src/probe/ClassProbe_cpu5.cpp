// Class-5 unit of the probe.
#define ZPK_CLASS 5
#include "probe/ClassProbe.inc"
