// Class 1 of the conversion family.
#define ZPK_CLASS 1
#include "convert/ConvertRows.inc"
