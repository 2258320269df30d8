// Class 6 of the colour conversions.
#define ZPK_CLASS 6
#include "colour/ColourRows.inc"
