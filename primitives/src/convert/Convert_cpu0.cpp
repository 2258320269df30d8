// Class 0 of the conversion family.
#define ZPK_CLASS 0
#include "convert/ConvertRows.inc"
