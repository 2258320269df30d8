// Class 5 of the bit-depth family.
#define ZPK_CLASS 5
#include "depth/DepthRows.inc"
