// Class 0 of the colour conversions.
#define ZPK_CLASS 0
#include "colour/ColourRows.inc"
