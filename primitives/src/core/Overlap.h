// Whether two image regions share a byte: the overlap test of every primitive that refuses
// overlapping source and destination. Baseline code, called by entries and variants alike.
#pragma once

#include <cstdint>

extern "C" {

// Region a: aHeight rows of aWidth bytes, row r at a + r x aStep; likewise b. Steps of any sign;
// widths and heights at least 1. Every offset is formed in 64 bits.
bool zpkRegionsShareByte(const void* a, int64_t aStep, int64_t aWidth, int64_t aHeight, const void* b,
                         int64_t bStep, int64_t bWidth, int64_t bHeight);

}  // extern "C"
