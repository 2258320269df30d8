#pragma once
// The output settings both PNG writers give libpng, set before the header is written.

#include <png.h>

// Filter type 0 on every row and the zlib level. At level 0 zlib stores the rows and never looks
// back for matches, so the window shrinks to its least (rows then go straight to the output
// instead of through the window) and the output buffer grows, giving fewer and larger IDAT chunks.
void setPngOutput(png_structp png, int level);
