// Class 7 of the conversion family.
#define ZPK_CLASS 7
#include "convert/ConvertRows.inc"
