// Class 7: fills, clears, moves, the 16-bit plane copy and the sample buffers.
#define ZPK_CLASS 7
#include <immintrin.h>

#include "copy/CopyCommon.inc"
#include "fill/FillCommon.inc"
#include "fill/Clear47.inc"
#include "fill/Fill57.inc"
