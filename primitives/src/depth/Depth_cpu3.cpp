// Class 3 of the bit-depth family.
#define ZPK_CLASS 3
#include "depth/DepthRows.inc"
