/*
 * Offers comparators for qsort next to sorts of values and of index arrays built on std::sort. The
 * floating-point sorts go through before, which puts NaN last; for decreasing order they negate
 * the values instead of swapping the operands, because a swap would bring NaN to the front. The
 * allocating index sorts get their array from newIndices and fill it through sortIndices.
 */
#include "solver/Sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Compares instead of subtracting, so no difference can overflow or lose a small fraction.
template <typename T>
int increasing(const void* a, const void* b) {
    const T x = *static_cast<const T*>(a), y = *static_cast<const T*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// One pointer per index comparator, so recording an array for one leaves the others alone. The
// arrays are not owned and must live until the sort has finished.
thread_local const float* floatIncrValues = nullptr;
thread_local const float* floatDecrValues = nullptr;
thread_local const double* doubleIncrValues = nullptr;

// values is a reference to the pointer, so the recording call changes the thread's variable. With
// values {5, 2}, indices 0 and 1 give 1, or -1 when decreasing.
template <typename T>
int byIndex(const T*& values, const void* a, const void* b, bool decreasing) {
    if (!a) {
        values = static_cast<const T*>(b);
        return 0;
    }
    const T x = values[*static_cast<const int32_t*>(a)], y = values[*static_cast<const int32_t*>(b)];
    const int order = x < y ? -1 : (x > y ? 1 : 0);
    return decreasing ? -order : order;
}

// Asks for at least one element, so a null result means a failed allocation and not an empty
// input.
int32_t* newIndices(int n) {
    auto* indices = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(n > 0 ? n : 1)));
    if (!indices) std::fprintf(stderr, "sortIndexIncr: can't alloc indices array\n");
    return indices;
}

// The sorts order NaN after every number: a comparator that calls NaN equal to everything is no
// ordering at all, and sorting with one may run outside the array. Without NaN the order is the
// comparators' order.
template <typename T>
bool before(T x, T y) {
    // A number precedes NaN and two NaN are equivalent. When x alone is NaN the comparison below
    // is false.
    if (std::isnan(y)) return !std::isnan(x);
    return x < y;
}

template <typename T>
void sortIncreasing(T* values, int n) {
    if (n > 1) std::sort(values, values + n, [](T x, T y) { return before(x, y); });
}

// Negation reverses the numbers but leaves NaN a NaN: {1, NaN, 3} becomes {3, 1, NaN}.
void sortFloatsDecreasing(float* values, int n) {
    if (n > 1) std::sort(values, values + n, [](float x, float y) { return before(-x, -y); });
}

// Sorts positions and leaves the values alone: {30, 10, 20} increasing gives {1, 2, 0}. Equal
// values may come out in either order, since std::sort is not stable.
template <typename T>
void sortIndices(int32_t* indices, int n, const T* values, bool decreasing) {
    for (int i = 0; i < n; ++i) indices[i] = i;
    if (n <= 1) return;
    if (decreasing)
        std::sort(indices, indices + n,
                  [values](int32_t a, int32_t b) { return before(-values[a], -values[b]); });
    else
        std::sort(indices, indices + n,
                  [values](int32_t a, int32_t b) { return before(values[a], values[b]); });
}

}  // namespace

int compareFloatIncr(const void* a, const void* b) { return increasing<float>(a, b); }
int compareFloatDecr(const void* a, const void* b) { return -increasing<float>(a, b); }
int compareDoubleIncr(const void* a, const void* b) { return increasing<double>(a, b); }
int compareUShortIncr(const void* a, const void* b) { return increasing<uint16_t>(a, b); }

int compareIndexByFloatIncr(const void* a, const void* b) { return byIndex(floatIncrValues, a, b, false); }
int compareIndexByFloatDecr(const void* a, const void* b) { return byIndex(floatDecrValues, a, b, true); }
int compareIndexByDoubleIncr(const void* a, const void* b) { return byIndex(doubleIncrValues, a, b, false); }

void sortFloatIncr(float* values, int n) { sortIncreasing(values, n); }
void sortUShortIncr(uint16_t* values, int n) {
    if (n > 1) std::sort(values, values + n);
}
void sortDoubleIncr(double* values, int n) { sortIncreasing(values, n); }

int32_t* sortIndexIncr(const float* values, int n) {
    int32_t* indices = newIndices(n);
    if (indices) sortIndices(indices, n, values, false);
    return indices;
}

int32_t* sortIndexIncr(const double* values, int n) {
    int32_t* indices = newIndices(n);
    if (indices) sortIndices(indices, n, values, false);
    return indices;
}

void sortIndexDecr(const float* values, int32_t* indices, int n) { sortIndices(indices, n, values, true); }

int32_t* sortIndexDecr(const float* values, int n) {
    int32_t* indices = newIndices(n);
    if (indices) sortIndexDecr(values, indices, n);
    return indices;
}

// The indices must be made first, while values still has its original order. {1, 3, 2} gives
// indices {1, 2, 0} and then values {3, 2, 1}.
int32_t* sortDecrWithIndex(float* values, int32_t* indices, int n) {
    sortIndexDecr(values, indices, n);
    sortFloatsDecreasing(values, n);
    return indices;
}

int32_t* sortDecrWithIndex(float* values, int n) {
    int32_t* indices = newIndices(n);
    if (!indices) {
        // Without an index array the values are still sorted, so a null result does not mean
        // untouched input.
        sortFloatsDecreasing(values, n);
        return nullptr;
    }
    return sortDecrWithIndex(values, indices, n);
}
