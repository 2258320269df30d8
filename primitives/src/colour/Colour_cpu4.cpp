// Class 4 of the colour conversions.
#define ZPK_CLASS 4
#include "colour/ColourRows.inc"
