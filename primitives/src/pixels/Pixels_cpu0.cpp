// Class 0 of the pixel family.
#define ZPK_CLASS 0
#include "pixels/PixelRows.inc"
