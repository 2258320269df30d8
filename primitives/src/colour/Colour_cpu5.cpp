// Class 5 of the colour conversions.
#define ZPK_CLASS 5
#include "colour/ColourRows.inc"
