// Class 1 of the bit-depth family.
#define ZPK_CLASS 1
#include "depth/DepthRows.inc"
