// Class 2 of the colour conversions.
#define ZPK_CLASS 2
#include "colour/ColourRows.inc"
