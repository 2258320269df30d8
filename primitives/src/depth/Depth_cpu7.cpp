// Class 7 of the bit-depth family.
#define ZPK_CLASS 7
#include "depth/DepthRows.inc"
