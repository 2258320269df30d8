// Class 3 of the conversion family.
#define ZPK_CLASS 3
#include "convert/ConvertRows.inc"
