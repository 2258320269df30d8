// Class 2 of the pixel family.
#define ZPK_CLASS 2
#include "pixels/PixelRows.inc"
