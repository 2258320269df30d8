// Class 7 of the plane shift family.
#define ZPK_CLASS 7
#include "shift/ShiftRows.inc"
