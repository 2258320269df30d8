// Class 4 of the pixel family.
#define ZPK_CLASS 4
#include "pixels/PixelRows.inc"
