// Class 1 of the colour conversions.
#define ZPK_CLASS 1
#include "colour/ColourRows.inc"
