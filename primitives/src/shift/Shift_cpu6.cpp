// Class 6 of the plane shift family.
#define ZPK_CLASS 6
#include "shift/ShiftRows.inc"
