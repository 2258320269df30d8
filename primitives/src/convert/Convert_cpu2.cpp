// Class 2 of the conversion family.
#define ZPK_CLASS 2
#include "convert/ConvertRows.inc"
