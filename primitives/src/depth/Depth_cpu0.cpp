// Class 0 of the bit-depth family.
#define ZPK_CLASS 0
#include "depth/DepthRows.inc"
