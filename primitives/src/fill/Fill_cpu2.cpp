// Class 2: fills, clears, the 16-bit plane copy and the sample buffers.
#define ZPK_CLASS 2
#include "copy/CopyCommon.inc"
#include "fill/FillCommon.inc"
#include "fill/Fill14.inc"
