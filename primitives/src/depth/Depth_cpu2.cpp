// Class 2 of the bit-depth family.
#define ZPK_CLASS 2
#include "depth/DepthRows.inc"
