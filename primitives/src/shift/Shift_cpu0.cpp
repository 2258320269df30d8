// Class 0 of the plane shift family.
#define ZPK_CLASS 0
#include "shift/ShiftRows.inc"
