// Class 6 of the pixel family.
#define ZPK_CLASS 6
#include "pixels/PixelRows.inc"
