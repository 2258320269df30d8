// Class 6 of the bit-depth family.
#define ZPK_CLASS 6
#include "depth/DepthRows.inc"
