/*
 * Solves a least-squares system by QR: the inputs are copied into matrices allocated by the
 * primitives, factored, solved for one right-hand side, and the result is handed out once it
 * proves finite.
 */
#include "LeastSquares.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "ProjPrimitives.h"

namespace kzt::projection {

namespace {
struct KitFree {
    // Blocks from the primitives' allocators go back through their own free function, on the early
    // returns too.
    void operator()(void* block) const { zpkProjFree(block); }
};
using KitDoubles = std::unique_ptr<double, KitFree>;

}  // namespace

int32_t SolveLeastSquares(int32_t rows, int32_t cols, const double* a, const double* b, double* x) {
    int32_t step = 0, factorsStep = 0;
    KitDoubles source(zpkProjAllocMatrix64f(cols, rows, &step));
    KitDoubles factors(zpkProjAllocMatrix64f(cols, rows, &factorsStep));
    KitDoubles buffer(zpkProjAllocDoubles(rows)), rhs(zpkProjAllocDoubles(rows)), solution(zpkProjAllocDoubles(cols));
    if (!source || !factors || !buffer || !rhs || !solution) return -1;
    for (int32_t i = 0; i < rows; ++i) {
        // `step` counts bytes and may exceed the row's data, so rows are addressed through char*,
        // while `a` is densely packed.
        double* row = reinterpret_cast<double*>(reinterpret_cast<char*>(source.get()) + int64_t(i) * step);
        std::memcpy(row, a + int64_t(i) * cols, sizeof(double) * cols);
    }
    std::memcpy(rhs.get(), b, sizeof(double) * rows);
    // `buffer` carries part of the factorisation over to the solve, so it must stay unchanged
    // between the two calls.
    if (zpkProjQRFactor_64f(source.get(), step, 8, buffer.get(), factors.get(), factorsStep, 8, cols, rows) != ZPK_OK)
        return -1;
    if (zpkProjQRSolve_64f(factors.get(), factorsStep, 8, buffer.get(), rhs.get(), 8 * rows, 8, solution.get(),
                           8 * cols, 8, cols, rows, 1) != ZPK_OK)
        return -1;
    for (int32_t c = 0; c < cols; ++c)
        if (!std::isfinite(solution.get()[c])) return -1;
    std::memcpy(x, solution.get(), sizeof(double) * cols);
    return 0;
}

}  // namespace kzt::projection
