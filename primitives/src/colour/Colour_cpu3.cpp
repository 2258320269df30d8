// Class 3 of the colour conversions.
#define ZPK_CLASS 3
#include "colour/ColourRows.inc"
