// Class 4 of the bit-depth family.
#define ZPK_CLASS 4
#include "depth/DepthRows.inc"
