// Class 5 of the plane shift family.
#define ZPK_CLASS 5
#include "shift/ShiftRows.inc"
