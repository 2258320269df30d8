// Class 5 of the pixel family.
#define ZPK_CLASS 5
#include "pixels/PixelRows.inc"
