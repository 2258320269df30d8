// Class 3 of the plane shift family.
#define ZPK_CLASS 3
#include "shift/ShiftRows.inc"
