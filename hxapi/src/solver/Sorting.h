#pragma once
// Sorting utilities of the calibration code: qsort-style comparators (-1, 0, 1; NaN compares equal)
// and in-place and index sorts. The sorts order as the comparators do and put NaN last; they keep
// no shared state. The index comparators read the value array last recorded on their thread.

#include <cstdint>

int compareFloatIncr(const void* a, const void* b);
int compareFloatDecr(const void* a, const void* b);
int compareDoubleIncr(const void* a, const void* b);
int compareUShortIncr(const void* a, const void* b);
// Called with a null first pointer they record the second one as the value array and return 0.
int compareIndexByFloatIncr(const void* a, const void* b);
int compareIndexByFloatDecr(const void* a, const void* b);
int compareIndexByDoubleIncr(const void* a, const void* b);

void sortFloatIncr(float* values, int n);
void sortUShortIncr(uint16_t* values, int n);
void sortDoubleIncr(double* values, int n);

// Index arrays returned by the allocating forms come from malloc; the caller free()s them. Null when
// the allocation fails (after a message on standard error).
int32_t* sortIndexIncr(const float* values, int n);
int32_t* sortIndexIncr(const double* values, int n);
void sortIndexDecr(const float* values, int32_t* indices, int n);
int32_t* sortIndexDecr(const float* values, int n);
int32_t* sortDecrWithIndex(float* values, int32_t* indices, int n);
int32_t* sortDecrWithIndex(float* values, int n);
