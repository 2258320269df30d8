// Class 3 of the pixel family.
#define ZPK_CLASS 3
#include "pixels/PixelRows.inc"
