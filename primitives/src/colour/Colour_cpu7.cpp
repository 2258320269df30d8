// Class 7 of the colour conversions.
#define ZPK_CLASS 7
#include "colour/ColourRows.inc"
