// Class 4 of the plane shift family.
#define ZPK_CLASS 4
#include "shift/ShiftRows.inc"
