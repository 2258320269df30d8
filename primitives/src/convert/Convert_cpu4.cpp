// Class 4 of the conversion family.
#define ZPK_CLASS 4
#include "convert/ConvertRows.inc"
