// Class 6 of the conversion family.
#define ZPK_CLASS 6
#include "convert/ConvertRows.inc"
