// Least squares through the QR primitives, in double precision.
#pragma once

#include <cstdint>

namespace kzt::projection {

// Solves `rows` x `cols` (row-major in `a`) against `b` into `x`: 0, or -1 when an allocation,
// the factorisation or the solve failed or the solution is not finite (`x` untouched).
int32_t SolveLeastSquares(int32_t rows, int32_t cols, const double* a, const double* b, double* x);

}  // namespace kzt::projection
