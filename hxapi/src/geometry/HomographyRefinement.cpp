/*
 * Improves a plane-to-image homography by repeated least-squares steps. Each pass linearises the
 * projection at the current H, solves for a change of the eight free entries and adds it to H, so
 * the next pass starts from the updated matrix. The work matrices are allocated once and refilled
 * on every pass.
 */
#include "geometry/HomographyRefinement.h"

#include <cmath>
#include <cstdio>

#include "maths/Check.h"
#include "maths/MatrixTools.h"

int homographyJacobian(const double* measured, const double* pattern, const Matrix& H, int n, Matrix& J,
                       Matrix& r) {
    const double h0 = H[1][1], h1 = H[1][2], h2 = H[1][3];
    const double h3 = H[2][1], h4 = H[2][2], h5 = H[2][3];
    const double h6 = H[3][1], h7 = H[3][2];
    int used = 0;
    for (int j = 0; j < n; ++j) {
        const int ru = 2 * j + 1, rv = 2 * j + 2;  // 1-based rows
        const double x = measured[2 * j], y = measured[2 * j + 1];
        if (std::isnan(x)) {
            // Zero rows add nothing to the least-squares sum, keep the row numbering fixed and
            // overwrite what an earlier pass left here.
            for (int c = 1; c <= 8; ++c) J[ru][c] = J[rv][c] = 0;
            r[ru][1] = r[rv][1] = 0;
            continue;
        }
        const double X = pattern[3 * j], Y = pattern[3 * j + 1];
        const double w = h6 * X + h7 * Y + 1;
        const double a = h0 * X + h1 * Y + h2;
        const double b = h3 * X + h4 * Y + h5;
        const double w2 = w * w;
        // Quotient rule on a / w and b / w. With H the identity and pattern point (2, 0), w = 1
        // and a = 2, so rowU is 2, 0, 1, 0, 0, 0, -4, 0.
        const double rowU[8] = {X / w, Y / w, 1 / w, 0, 0, 0, -a * X / w2, -a * Y / w2};
        const double rowV[8] = {0, 0, 0, X / w, Y / w, 1 / w, -b * X / w2, -b * Y / w2};
        for (int c = 1; c <= 8; ++c) {
            J[ru][c] = rowU[c - 1];
            J[rv][c] = rowV[c - 1];
        }
        // The step must reduce the distance of the measurement from the projection.
        r[ru][1] = x - a / w;
        r[rv][1] = y - b / w;
        ++used;
    }
    return used;
}

void refineHomography(const double* measured, const double* pattern, Matrix& H, int n) {
    if (n < 0 || n > kMaxHomographyPairs) {
        std::printf("refineHomography: %i point pairs; at most %i are allowed\n", n, kMaxHomographyPairs);
        return;
    }
    hx::maths::require(H.rows() == 3 && H.cols() == 3, "HomographyRefinement", "H is 3 x 3");
    if (n == 0) return;
    Matrix J(2 * n, 8), r(2 * n, 1), dx(8, 1);
    // Any start value above the limit will do; it lets the first pass run.
    double stepLength = 10;
    for (int pass = 0; stepLength > 2e-9 && pass < 10; ++pass) {
        homographyJacobian(measured, pattern, H, n, J, r);
        // A failed solve ends the refinement, and H keeps the steps already added.
        if (svdSolveMatrix(J, r, dx) < 0) return;
        double* h[8] = {&H[1][1], &H[1][2], &H[1][3], &H[2][1], &H[2][2], &H[2][3], &H[3][1], &H[3][2]};
        double sum = 0;
        for (int i = 0; i < 8; ++i) {
            *h[i] += dx[i + 1][1];
            sum += dx[i + 1][1] * dx[i + 1][1];
        }
        stepLength = std::sqrt(sum);
    }
}
