// Class 7 of the pixel family.
#define ZPK_CLASS 7
#include "pixels/PixelRows.inc"
