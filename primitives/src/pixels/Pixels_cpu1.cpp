// Class 1 of the pixel family.
#define ZPK_CLASS 1
#include "pixels/PixelRows.inc"
