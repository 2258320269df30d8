// Class 2 of the plane shift family.
#define ZPK_CLASS 2
#include "shift/ShiftRows.inc"
