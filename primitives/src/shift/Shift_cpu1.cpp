// Class 1 of the plane shift family.
#define ZPK_CLASS 1
#include "shift/ShiftRows.inc"
