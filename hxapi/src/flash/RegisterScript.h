#pragma once
// Register scripts (sensor register writes and polls as text) compiled into one camera routine,
// and the small version and name helpers around them.

#include <cstdint>

class RoutineCompiler;

// Compiles the script at path as routine `routineNumber` into the compiler's buffer and listing.
// False when the file cannot be opened (nothing emitted) or when a MIPI set-up routine that the
// script asks for is not known to the compiler's names (the routine must then not be stored).
bool compileRegisterScript(RoutineCompiler& compiler, const char* path, int routineNumber);

// The lowest set bit of mask (32 when mask is 0) and the length of the run of set bits from
// there, minus one.
void maskBitField(uint32_t mask, int& shift, int& widthMinus1);

// The MIPI band [lo, hi] for a data rate in Mbit/s; false (0, 0) for rates of 80 or less.
bool mipiRateBand(int rate, int& lo, int& hi);

// "%d.%d.%d.%d" of the four bytes, most significant first, in a buffer of this thread that the
// next call overwrites.
const char* versionText(uint32_t value);
uint32_t packVersion(int a, int b, int c, int d);

// The number after the last "_" before "fps" (or the last "_<number>" of the name); -1 with a
// message when there is none.
int frameRateFromName(const char* name);
