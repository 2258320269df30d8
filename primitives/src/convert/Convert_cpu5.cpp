// Class 5 of the conversion family.
#define ZPK_CLASS 5
#include "convert/ConvertRows.inc"
