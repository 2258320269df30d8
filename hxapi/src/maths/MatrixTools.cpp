/*
 * Does linear algebra on 1-based Matrix objects: products and sums by plain loops, decompositions,
 * inverses and determinants through Eigen on copies of the data. Callers pass outputs already
 * shaped, while the functions ending in New allocate them and run the same code. Shape errors
 * surface differently by function: some throw through require, some return false or null, and
 * pseudoInverse and svdSolveMatrix return -1. Both solvers rest on pseudoInverse, so a
 * rank-deficient system still yields a solution, and the returned rank tells the caller about it.
 */
#include "maths/MatrixTools.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "maths/Check.h"
#include "maths/Messages.h"

namespace {

using hx::maths::require;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr const char* kSource = "MatrixTools";

// The Map reads the matrix in row order and the return makes a column-ordered copy. Because Eigen
// works on that copy, matInverseWithDeterminant and pseudoInverse may write over their input.
Eigen::MatrixXd toEigen(const Matrix& m) {
    return Eigen::Map<const RowMajor>(m.getData(), m.rows(), m.cols());
}

void fromEigen(const Eigen::MatrixXd& e, Matrix& m) {
    for (int r = 0; r < m.rows(); ++r)
        for (int c = 0; c < m.cols(); ++c) m[r + 1][c + 1] = e(r, c);
}

// c must be neither a nor b, or a written element would be read again as an operand.
void multiplyInto(const Matrix& a, const Matrix& b, Matrix& c) {
    const int n = a.cols();
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= b.cols(); ++j) {
            double s = 0;
            for (int k = 1; k <= n; ++k) s += a[i][k] * b[k][j];
            c[i][j] = s;
        }
}

bool sameShape(const Matrix& a, const Matrix& b) { return a.rows() == b.rows() && a.cols() == b.cols(); }

void checkSameShape(const Matrix& X, const Matrix& Y) {
    if (X.rows() != Y.rows()) std::printf("matSAXPY: X.rows=%i, Y.rows=%i\n", X.rows(), Y.rows());
    if (X.cols() != Y.cols()) std::printf("matSAXPY: X.cols=%i, Y.cols=%i\n", X.cols(), Y.cols());
    require(X.rows() == Y.rows(), kSource, "X.rows() == Y.rows()");
    require(X.cols() == Y.cols(), kSource, "X.cols() == Y.cols()");
}

double maxAbs(const Matrix& a) {
    double m = 0;
    const double* d = a.getData();
    for (size_t i = 0, n = static_cast<size_t>(a.rows()) * a.cols(); i < n; ++i)
        m = std::max(m, std::fabs(d[i]));
    return m;
}

}  // namespace

bool matMultiply(const Matrix& a, const Matrix& b, Matrix& c) {
    require(a.cols() == b.rows(), kSource, "a.cols() == b.rows()");
    require(c.rows() == a.rows(), kSource, "c.rows() == a.rows()");
    require(c.cols() == b.cols(), kSource, "c.cols() == b.cols()");
    // When the target is an operand, its old values are read from copy. One matrix passed three
    // times works too, since both operands then read the copy.
    if (&c == &a || &c == &b) {
        const Matrix copy(c);
        multiplyInto(&c == &a ? copy : a, &c == &b ? copy : b, c);
    } else {
        multiplyInto(a, b, c);
    }
    return true;
}

bool matVecMultiply(const Matrix& A, const double* b, double* c) {
    require(b != nullptr, kSource, "b");
    require(c != nullptr, kSource, "c");
    std::vector<double> scratch;
    // A shared array is copied because c[0] is written before b[0] is last read; it must hold the
    // larger of A.rows() and A.cols() elements. Only an exact match is detected, so callers must
    // keep partly overlapping arrays apart.
    if (b == c) {
        scratch.assign(b, b + A.cols());
        b = scratch.data();
    }
    for (int i = 1; i <= A.rows(); ++i) {
        double s = 0;
        for (int j = 1; j <= A.cols(); ++j) s += A[i][j] * b[j - 1];
        c[i - 1] = s;
    }
    return true;
}

bool matAdd(const Matrix& a, const Matrix& b, Matrix& c) {
    // c may be a or b, as each element depends only on its own position. The caller must give c at
    // least a's rows and columns.
    if (!sameShape(a, b)) return false;
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= a.cols(); ++j) c[i][j] = a[i][j] + b[i][j];
    return true;
}

bool matSubtract(const Matrix& a, const Matrix& b, Matrix& c) {
    if (!sameShape(a, b)) return false;
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= a.cols(); ++j) c[i][j] = a[i][j] - b[i][j];
    return true;
}

// Multiplies a by the transpose of b without forming it, pairing row i of a with row j of b. A 2 x
// 3 a and a 4 x 3 b need a 2 x 4 c.
bool matMultiplyTransposed(const Matrix& a, const Matrix& b, Matrix& c) {
    if (a.cols() != b.cols() || c.rows() != a.rows() || c.cols() != b.rows()) return false;
    const bool aliased = &c == &a || &c == &b;
    Matrix temp;
    if (aliased) temp.resize(c.rows(), c.cols());
    Matrix& out = aliased ? temp : c;
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= b.rows(); ++j) {
            double s = 0;
            for (int k = 1; k <= a.cols(); ++k) s += a[i][k] * b[j][k];
            out[i][j] = s;
        }
    if (aliased) c = temp;
    return true;
}

bool matTranspose(const Matrix& a, Matrix& b) {
    if (a.rows() != b.cols() || a.cols() != b.rows()) return false;
    if (&a == &b) {
        for (int i = 1; i <= b.rows(); ++i)
            for (int j = i + 1; j <= b.cols(); ++j) std::swap(b[i][j], b[j][i]);
        return true;
    }
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= a.cols(); ++j) b[j][i] = a[i][j];
    return true;
}

void matSAXPY(const Matrix& X, Matrix& Y, double a) {
    checkSameShape(X, Y);
    for (int i = 1; i <= X.rows(); ++i)
        for (int j = 1; j <= X.cols(); ++j) Y[i][j] = a * X[i][j] + Y[i][j];
}

void matScale(const Matrix& X, Matrix& Y, double a) {
    checkSameShape(X, Y);
    for (int i = 1; i <= X.rows(); ++i)
        for (int j = 1; j <= X.cols(); ++j) Y[i][j] = a * X[i][j];
}

// An rs2 or cs2 of -1 means up to the last row or column, and the block lands at (1, 1) of Dest.
// With five rows, rs1 = 2 and rs2 = -1 give hei = 4, so rows 2 to 5 go to 1 to 4. Src may be Dest:
// no element is read from above or left of its target, so it is read before it is overwritten.
void matCopyBlock(const Matrix& Src, int rs1, int rs2, int cs1, int cs2, Matrix& Dest) {
    if (rs2 == -1) rs2 = Src.rows();
    if (cs2 == -1) cs2 = Src.cols();
    const int rd1 = 1, cd1 = 1;
    const int hei = rs2 - rs1 + 1, wid = cs2 - cs1 + 1;
    require(rs1 >= 1, kSource, "rs1 >= 1");
    require(cs1 >= 1, kSource, "cs1 >= 1");
    require(rs2 <= Src.rows(), kSource, "rs2 <= Src.rows()");
    require(cs2 <= Src.cols(), kSource, "cs2 <= Src.cols()");
    require(rs2 >= rs1, kSource, "rs2 >= rs1");
    require(cs2 >= cs1, kSource, "cs2 >= cs1");
    require(rd1 + hei - 1 <= Dest.rows(), kSource, "rd1 + hei - 1 <= Dest.rows()");
    require(cd1 + wid - 1 <= Dest.cols(), kSource, "cd1 + wid - 1 <= Dest.cols()");
    for (int i = 0; i < hei; ++i)
        for (int j = 0; j < wid; ++j) Dest[rd1 + i][cd1 + j] = Src[rs1 + i][cs1 + j];
}

// Writes op(OpA) block * OpB block + beta * old Res block, where op transposes when transA is set.
// ra and ca count within op(OpA), so with transA they are columns and rows of OpA. Block ends not
// passed follow from the others: ra1 = 1, ra2 = 3 and rr1 = 4 give rr2 = 6. Res must not share
// storage with an operand, as it is written while they are still read.
void matMultiplyBlock(const Matrix& OpA, int ra1, int ra2, int ca1, int ca2, bool transA, const Matrix& OpB,
                      int rb1, int cb1, int cb2, Matrix& Res, int rr1, int cr1, double beta, bool symmetric) {
    const int opRows = transA ? OpA.cols() : OpA.rows();
    const int opCols = transA ? OpA.rows() : OpA.cols();
    if (ra2 == -1) ra2 = opRows;
    if (ca2 == -1) ca2 = opCols;
    if (cb2 == -1) cb2 = OpB.cols();
    const int rr2 = rr1 + (ra2 - ra1), cr2 = cr1 + (cb2 - cb1);
    const int n = ca2 - ca1 + 1, rb2 = rb1 + (ca2 - ca1);
    require(ra1 >= 1, kSource, "ra1 >= 1");
    require(ca1 >= 1, kSource, "ca1 >= 1");
    require(ra2 >= ra1, kSource, "ra2 >= ra1");
    require(ca2 >= ca1, kSource, "ca2 >= ca1");
    if (transA) {
        require(ra2 <= OpA.cols(), kSource, "ra2 <= OpA.cols()");
        require(ca2 <= OpA.rows(), kSource, "ca2 <= OpA.rows()");
    } else {
        require(ra2 <= OpA.rows(), kSource, "ra2 <= OpA.rows()");
        require(ca2 <= OpA.cols(), kSource, "ca2 <= OpA.cols()");
    }
    require(rb1 >= 1, kSource, "rb1 >= 1");
    require(cb1 >= 1, kSource, "cb1 >= 1");
    require(cb2 >= cb1, kSource, "cb2 >= cb1");
    require(cb2 <= OpB.cols(), kSource, "cb2 <= OpB.cols()");
    require(rb2 <= OpB.rows(), kSource, "rb2 <= OpB.rows()");
    require(rr1 >= 1, kSource, "rr1 >= 1");
    require(cr1 >= 1, kSource, "cr1 >= 1");
    require(rr2 >= rr1, kSource, "rr2 >= rr1");
    require(cr2 >= cr1, kSource, "cr2 >= cr1");
    require(rr2 <= Res.rows(), kSource, "rr2 <= Res.rows()");
    require(cr2 <= Res.cols(), kSource, "cr2 <= Res.cols()");
    // Results are also stored at the mirrored place, so the block must fit in Res with rows and
    // columns exchanged.
    if (symmetric) {
        require(rr2 <= Res.cols(), kSource, "rr2 <= Res.cols()");
        require(cr2 <= Res.rows(), kSource, "cr2 <= Res.rows()");
    }
    for (int r = rr1; r <= rr2; ++r) {
        const int ar = ra1 + (r - rr1);
        for (int c = cr1; c <= cr2; ++c) {
            const int bc = cb1 + (c - cr1);
            double s = 0;
            for (int k = 0; k < n; ++k)
                s += (transA ? OpA[ca1 + k][ar] : OpA[ar][ca1 + k]) * OpB[rb1 + k][bc];
            // With beta = 0 the old element is not used, so a NaN left there does not reach the
            // result.
            Res[r][c] = std::fabs(beta) > 0 ? Res[r][c] * beta + s : s;
            if (symmetric) Res[c][r] = Res[r][c];
        }
    }
}

// Factors W as O1 * S * O2, with O2 holding V transposed and the singular values in decreasing
// order. The shapes passed choose thin or full factors: for a 5 x 3 W, O1 is 5 x 3 or 5 x 5, O2 is
// 3 x 3, and S is 3 x 3 or 5 x 3 to match.
bool svdDecompose(const Matrix& W, Matrix& O1, Matrix& S, Matrix& O2) {
    const int minDim = std::min(W.rows(), W.cols());
    require((O1.rows() == W.rows()) && (O1.cols() == minDim || O1.cols() == W.rows()), kSource,
            "(O1.rows() == W.rows()) && (O1.cols() == minDim || O1.cols() == W.rows())");
    require((O2.cols() == W.cols()) && (O2.rows() == minDim || O2.rows() == W.cols()), kSource,
            "(O2.cols() == W.cols()) && (O2.rows() == minDim || O2.rows() == W.cols())");
    require((S.rows() == O1.cols()) && (S.cols() == O2.rows()), kSource,
            "(S.rows() == O1.cols()) && (S.cols() == O2.rows())");
    const unsigned flags = (O1.cols() < W.rows() ? Eigen::ComputeThinU : Eigen::ComputeFullU) |
                           (O2.rows() < W.cols() ? Eigen::ComputeThinV : Eigen::ComputeFullV);
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(toEigen(W), flags);
    fromEigen(svd.matrixU(), O1);
    fromEigen(svd.matrixV().transpose(), O2);
    S.setZero();
    const Eigen::VectorXd& s = svd.singularValues();
    for (int i = 0; i < minDim; ++i) S[i + 1][i + 1] = s(i);
    return true;
}

// Forms V * diag(inv) * U transposed and returns the rank, or -1 with Ainv untouched when the
// shapes do not fit. Singular values 4, 0.5 and 1e-12 give inv 0.25, 2 and 0 and rank 2; dropping
// the last keeps a factor of 1e12 out of the result.
int pseudoInverse(const Matrix& A, Matrix& Ainv) {
    if (A.cols() != Ainv.rows() || A.rows() != Ainv.cols()) return -1;
    const int m = A.rows(), n = A.cols(), k = std::min(m, n);
    if (k <= 0) return 0;
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(toEigen(A), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::MatrixXd& U = svd.matrixU();
    const Eigen::MatrixXd& V = svd.matrixV();
    std::vector<double> inv(static_cast<size_t>(k));
    int rank = 0;
    for (int i = 0; i < k; ++i) {
        const double s = svd.singularValues()(i);
        // The cut-off is absolute; a NaN singular value also drops out.
        if (s > 1e-10) {
            inv[i] = 1.0 / s;
            ++rank;
        } else {
            inv[i] = 0.0;
        }
    }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < m; ++c) {
            double s = 0;
            for (int i = 0; i < k; ++i) s += V(r, i) * inv[i] * U(c, i);
            Ainv[r + 1][c + 1] = s;
        }
    return rank;
}

int svdSolveMatrix(const Matrix& A, const Matrix& B, Matrix& X) {
    if (A.rows() != B.rows() || B.cols() != 1) {
        reportMessage("svdSolveMatrix: incompatable dimensions (B)");
        return -1;
    }
    if (A.cols() != X.rows() || X.cols() != 1) {
        reportMessage("svdSolveMatrix: incompatable dimensions (X)");
        return -1;
    }
    // X receives the least-squares solution, and the one of smallest norm if there are several. It
    // is filled even when the rank is below A.cols(), so a caller that needs a unique solution
    // must compare the two.
    Matrix Ainv(A.cols(), A.rows());
    const int rank = pseudoInverse(A, Ainv);
    matMultiply(Ainv, B, X);
    return rank;
}

bool smallestSingularVectors(const Matrix& A, Matrix& v, double* values) {
    require(v.rows() == A.cols(), kSource, "v.rows() == A.cols()");
    require(v.cols() <= A.cols(), kSource, "v.cols() <= A.cols()");
    require(A.rows() >= 1, kSource, "A.rows() >= 1");
    require(A.cols() >= 1, kSource, "A.cols() >= 1");
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(toEigen(A), Eigen::ComputeFullU | Eigen::ComputeFullV);
    const int n = A.cols(), minDim = std::min(A.rows(), A.cols());
    std::vector<double> key(static_cast<size_t>(n));
    // Columns of V beyond minDim are directions that A maps to zero, so they count as singular
    // value 0. This is why the full V is needed: a 2 x 3 matrix with values 5 and 2 gives key 5,
    // 2, 0 and order 2, 1, 0, and v starts with the last column of V.
    for (int i = 0; i < n; ++i) key[i] = i < minDim ? svd.singularValues()(i) : 0.0;
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return key[x] < key[y]; });
    const Eigen::MatrixXd& V = svd.matrixV();
    const int taken = v.cols();
    for (int k = 0; k < taken; ++k) {
        const int i = order[k];
        for (int r = 0; r < n; ++r) v[r + 1][k + 1] = V(r, i);
        if (values) values[k] = key[i];
    }
    if (taken >= n) return true;
    // The result tells whether a gap separates the vectors taken from the next one. With one
    // column taken, key 5, 2, 0 has a gap of 2 and gives true; key 5, 0, 0 has none and gives
    // false, with v and values still filled.
    const double last = taken > 0 ? key[order[taken - 1]] : 0.0;
    return key[order[taken]] - last >= DBL_EPSILON;
}

bool matInverseWithDeterminant(Matrix& a, double* det) {
    require(a.rows() > 0, kSource, "a.rows() > 0");
    if (a.rows() != a.cols()) return false;
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(toEigen(a));
    const double d = lu.determinant();
    // Written before the tests, so the caller has the determinant even when a is refused and left
    // unchanged. Its size alone does not decide: diag(1e-10, 1e-10) has 1e-20 but rcond 1 and is
    // inverted, while diag(1, 1e-20) has the same determinant with rcond 1e-20 and is refused.
    if (det) *det = d;
    // A matrix singular to working precision has no usable inverse: refuse it rather than fill the
    // matrix with non-finite or meaningless values.
    if (d == 0.0 || std::isnan(d) || !(lu.rcond() > DBL_EPSILON)) return false;
    const Eigen::MatrixXd inverse = lu.inverse();
    if (!inverse.allFinite()) return false;
    fromEigen(inverse, a);
    return true;
}

bool matInverse(Matrix& a) { return matInverseWithDeterminant(a, nullptr); }

double matDeterminant(const Matrix& A) {
    require(A.rows() == A.cols() && A.rows() > 0, kSource, "A.rows() == A.cols() && A.rows() > 0");
    return Eigen::PartialPivLU<Eigen::MatrixXd>(toEigen(A)).determinant();
}

// Checks that the rows and columns from N on form a diagonal of 6 x 6 blocks, and looks at nothing
// before N. A matrix with fewer than N rows has no such part and passes. The negated comparison
// makes a NaN outside the blocks fail.
bool isBlockBFromN(const Matrix& M, int N) {
    constexpr int kBlock = 6;
    if (M.rows() != M.cols()) return false;
    if (M.rows() < N) return true;
    if ((M.rows() - N + 1) % kBlock != 0) return false;
    for (int i = N; i <= M.rows(); ++i) {
        // First index of the block that holds i: N = 4 and i = 11 give 4 + 6 * 1 = 10, so columns
        // 10 to 15 are skipped.
        const int s = N + kBlock * ((i - N) / kBlock);
        for (int j = N; j <= M.cols(); ++j) {
            if (j >= s && j <= s + kBlock - 1) continue;
            if (!(std::fabs(M[i][j]) <= DBL_EPSILON)) return false;
        }
    }
    return true;
}

// Solves M * X = B by eliminating the unknowns from N on, block by block, then solving the reduced
// dense system for the first n and substituting back. With 15 rows and N = 4, two 6 x 6 blocks and
// one 3 x 3 system replace a 15 x 15 solve. Elements between different blocks are not read and
// count as zero, the form isBlockBFromN tests. X must not be B, which is still read after X is
// first written.
int partBlockSolveMatrix(const Matrix& M, const Matrix& B, Matrix& X, int N) {
    constexpr int kBlock = 6;
    require(M.rows() == M.cols(), kSource, "M.rows() == M.cols()");
    require((M.rows() - N + 1) % kBlock == 0, kSource, "(M.rows() - N + 1) % B == 0");
    const int m = M.rows(), n = N - 1;
    require(n >= 0 && n <= m, kSource, "N >= 1 && N <= M.rows() + 1");
    require(B.rows() == m && B.cols() == 1 && X.rows() == m && X.cols() == 1, kSource,
            "B and X are M.rows() x 1");

    // An empty part gets size 1, because the Matrix constructor reports a zero element count.
    Matrix p(n > 0 ? n : 1, 1), A11(n > 0 ? n : 1, n > 0 ? n : 1), G(m - n > 0 ? m - n : 1, n > 0 ? n : 1);
    for (int i = 1; i <= n; ++i) {
        p[i][1] = B[i][1];
        for (int j = 1; j <= n; ++j) A11[i][j] = M[i][j];
    }
    Matrix D(kBlock, kBlock), Dinv(kBlock, kBlock), E(n > 0 ? n : 1, kBlock);
    // The rank of the system solved: the blocks' ranks plus that of the reduced dense system.
    int rank = 0;
    for (int s = N; s <= m; s += kBlock) {
        for (int i = 0; i < kBlock; ++i)
            for (int j = 0; j < kBlock; ++j) D[i + 1][j + 1] = M[s + i][s + j];
        rank += pseudoInverse(D, Dinv);
        for (int i = 0; i < kBlock; ++i) {
            for (int j = 1; j <= n; ++j) {
                double g = 0;
                for (int k = 0; k < kBlock; ++k) g += Dinv[i + 1][k + 1] * M[s + k][j];
                // G is kept for all blocks because the back substitution needs it once x1 is
                // known. Its rows start at 1, so s = 10, n = 3 and i = 0 go to row 7.
                G[s - n + i][j] = g;
            }
            double x = 0;
            for (int k = 0; k < kBlock; ++k) x += Dinv[i + 1][k + 1] * B[s + k][1];
            X[s + i][1] = x;
        }
        for (int r = 1; r <= n; ++r)
            for (int j = 0; j < kBlock; ++j) {
                double e = 0;
                for (int k = 0; k < kBlock; ++k) e += M[r][s + k] * Dinv[k + 1][j + 1];
                E[r][j + 1] = e;
            }
        // Removes this block from the first n equations: p loses E * B and A11 loses E * M, where
        // E is M's upper right part times Dinv. The blocks' contributions simply add up, so E can
        // be reused for the next one.
        for (int r = 1; r <= n; ++r) {
            double pe = 0;
            for (int k = 0; k < kBlock; ++k) pe += E[r][k + 1] * B[s + k][1];
            p[r][1] -= pe;
            for (int j = 1; j <= n; ++j) {
                double a = 0;
                for (int k = 0; k < kBlock; ++k) a += E[r][k + 1] * M[s + k][j];
                A11[r][j] -= a;
            }
        }
    }
    if (n > 0) {
        Matrix x1(n, 1);
        rank += svdSolveMatrix(A11, p, x1);
        for (int i = 1; i <= n; ++i) X[i][1] = x1[i][1];
        // X holds Dinv * B here; subtracting G * x1 accounts for the first n unknowns.
        for (int r = N; r <= m; ++r) {
            double g = 0;
            for (int j = 1; j <= n; ++j) g += G[r - n][j] * x1[j][1];
            X[r][1] -= g;
        }
    }
    return rank;
}

double matNorm(const Matrix& a) {
    double s = 0;
    const double* d = a.getData();
    for (size_t i = 0, n = static_cast<size_t>(a.rows()) * a.cols(); i < n; ++i) s += d[i] * d[i];
    return std::sqrt(s);
}

double matDistance(const Matrix& a, const Matrix& b) {
    // Differing shapes and empty matrices also give 0, so a caller that must tell them from
    // equality compares the shapes first.
    if (!sameShape(a, b) || a.rows() <= 0 || a.cols() <= 0) return 0.0;
    Matrix d(a.rows(), b.cols());
    matSubtract(a, b, d);
    return matNorm(d);
}

double matMaxAbsDifference(const Matrix& a, const Matrix& b) {
    double m = 0;
    for (int i = 1; i <= a.rows(); ++i)
        for (int j = 1; j <= a.cols(); ++j) m = std::max(m, std::fabs(a[i][j] - b[i][j]));
    return m;
}

double matNoiseLevelDB(const Matrix& A, const Matrix& B) {
    const int R = A.rows(), C = A.cols();
    require(B.rows() == R, kSource, "B.rows() == R");
    require(B.cols() == C, kSource, "B.cols() == C");
    const double count = static_cast<double>(R) * C;
    double sa = 0, sa2 = 0, sd = 0, sd2 = 0;
    for (int i = 1; i <= R; ++i)
        for (int j = 1; j <= C; ++j) {
            const double a = A[i][j], d = a - B[i][j];
            sa += a;
            sa2 += a * a;
            sd += d;
            sd2 += d * d;
        }
    const double varA = sa2 / count - (sa / count) * (sa / count);
    const double varD = sd2 / count - (sd / count) * (sd / count);
    // The result is the signal-to-noise ratio in decibels, higher meaning closer: varA = 4 and
    // varD = 0.04 give -10 * log10(0.01) = 20. Variances ignore the mean, so a constant offset
    // between A and B counts as no noise and gives DBL_MAX. If A is flat but the difference is
    // not, the answer is -DBL_MAX.
    if (varA > DBL_EPSILON && varD > DBL_EPSILON) return -10.0 * std::log10(varD / varA);
    if (varA > DBL_EPSILON) return DBL_MAX;
    return varD > DBL_EPSILON ? -DBL_MAX : DBL_MAX;
}

bool writeMatrixShape(const char* fileName, const Matrix& A, const Matrix* B) {
    constexpr double kTol = 1e-6;
    const int R = A.rows(), C = A.cols();
    // Checked before the file is opened, so that the same checks inside matNoiseLevelDB cannot
    // throw while it is open.
    if (B) {
        require(B->rows() == R, kSource, "Bp->rows() == R");
        require(B->cols() == C, kSource, "Bp->cols() == C");
    }
    FILE* file = std::fopen(fileName ? fileName : "shape.txt", "w");
    if (!file) return true;
    std::fprintf(file, "Size is %i x %i, tolerance is %g\n", R, C, kTol);
    if (B) {
        double maxDiff = 0;
        for (int i = 1; i <= R; ++i)
            for (int j = 1; j <= C; ++j) maxDiff = std::max(maxDiff, std::fabs(A[i][j] - (*B)[i][j]));
        std::fprintf(
            file,
            "Maximum abs value of A : %g; of B : %g; of difference %g; Overall noise level is %g DB\n"
            "'@' : A and B differ  and are both non-zero\n'a' : A and B differ, only A being non-zero\n"
            "'b' : A and B differ, only B being non-zero\n'+' : A and B are equal and non-zero\n"
            "'.' : A and B are both zero\n",
            maxAbs(A), maxAbs(*B), maxDiff, matNoiseLevelDB(A, *B));
    } else {
        std::fprintf(file, "mMaximum abs value: %g\n'#' : Non-zero; '.' : Zero\n", maxAbs(A));
    }
    if (R >= 1) {
        std::fputc(' ', file);
        for (int j = 1; j <= C; ++j) std::fputc(j % 10 == 0 ? '|' : ' ', file);
        std::fputc('\n', file);
    }
    for (int r = 1; r <= R; ++r) {
        std::fputc(r % 10 == 0 ? '-' : ' ', file);
        for (int c = 1; c <= C; ++c) {
            const double a = A[r][c];
            const bool aNonZero = std::fabs(a) > kTol;
            char ch;
            if (!B) {
                ch = aNonZero ? '#' : '.';
            } else {
                const double b = (*B)[r][c];
                const bool bNonZero = std::fabs(b) > kTol;
                // Zero is decided first and equality second, both with kTol: 0.5 against 0.5000001
                // prints '+', and 0.5 against 0 prints 'a'.
                if (!aNonZero)
                    ch = bNonZero ? 'b' : '.';
                else if (!bNonZero)
                    ch = 'a';
                else
                    ch = std::fabs(a - b) > kTol ? '@' : '+';
            }
            std::fputc(ch, file);
        }
        std::fputc('\n', file);
    }
    std::fclose(file);
    return true;
}

double vectorNorm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

void rotationToVector(const Matrix& R, double* rx, double* ry, double* rz) {
    // The skew part is 2 sin(angle) times the axis. Taking the sine from it rather than from the
    // cosine keeps small angles whose cosine rounds to 1 (rotations stored as floats), and the
    // clamp keeps a trace that rounds above 3 from giving no number.
    const double c = std::clamp((R[1][1] + R[2][2] + R[3][3] - 1.0) / 2.0, -1.0, 1.0);
    // For 90 degrees about z the skew part is (0, 0, 2) and c is 0, so len = 2, angle = atan2(1,
    // 0) = pi / 2, and z becomes 2 * (pi / 2) / 2 = pi / 2. For the identity len is 0, and the
    // division is skipped.
    double x = R[3][2] - R[2][3], y = R[1][3] - R[3][1], z = R[2][1] - R[1][2];
    const double len = vectorNorm3(x, y, z);
    const double angle = std::atan2(len / 2.0, c);
    if (len > DBL_EPSILON) {
        x *= angle / len;
        y *= angle / len;
        z *= angle / len;
    }
    *rx = x;
    *ry = y;
    *rz = z;
}

double* rotationFromVector(Matrix& R, double x, double y, double z) {
    const double angle = std::sqrt(x * x + y * y + z * z);
    // Angles up to about 1.5e-8 give the identity, which also keeps a zero vector from being
    // divided by its length. The returned pointer leads into R's own storage and lasts only as
    // long as that storage does.
    if (angle <= std::sqrt(DBL_EPSILON)) {
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 3; ++j) R[i][j] = i == j ? 1.0 : 0.0;
        return R.getData();
    }
    // Rodrigues' formula with the unit axis u: (0, 0, pi / 2) has c = 0, s = 1 and t = 1, which
    // gives R[1][2] = -1, R[2][1] = 1 and R[3][3] = 1.
    const double ux = x / angle, uy = y / angle, uz = z / angle;
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    R[1][1] = t * ux * ux + c;
    R[1][2] = t * ux * uy - s * uz;
    R[1][3] = t * ux * uz + s * uy;
    R[2][1] = t * uy * ux + s * uz;
    R[2][2] = t * uy * uy + c;
    R[2][3] = t * uy * uz - s * ux;
    R[3][1] = t * uz * ux - s * uy;
    R[3][2] = t * uz * uy + s * ux;
    R[3][3] = t * uz * uz + c;
    return R.getData();
}

// Operands that do not fit throw from matMultiply, whereas matAddNew and matSubtractNew return
// null.
std::unique_ptr<Matrix> matMultiplyNew(const Matrix& a, const Matrix& b) {
    auto c = std::make_unique<Matrix>(a.rows(), b.cols());
    matMultiply(a, b, *c);
    return c;
}

std::unique_ptr<Matrix> matAddNew(const Matrix& a, const Matrix& b) {
    if (!sameShape(a, b)) return nullptr;
    auto c = std::make_unique<Matrix>(a.rows(), a.cols());
    matAdd(a, b, *c);
    return c;
}

std::unique_ptr<Matrix> matSubtractNew(const Matrix& a, const Matrix& b) {
    if (!sameShape(a, b)) return nullptr;
    auto c = std::make_unique<Matrix>(a.rows(), a.cols());
    matSubtract(a, b, *c);
    return c;
}

// Picks the thin shapes: a 5 x 3 W gives a 5 x 3 O1 and 3 x 3 for S and O2. Earlier contents of
// the pointers are freed.
bool svdDecomposeNew(const Matrix& W, std::unique_ptr<Matrix>& O1, std::unique_ptr<Matrix>& S,
                     std::unique_ptr<Matrix>& O2) {
    const int minDim = std::min(W.rows(), W.cols());
    O1 = std::make_unique<Matrix>(W.rows(), minDim);
    S = std::make_unique<Matrix>(minDim, minDim);
    O2 = std::make_unique<Matrix>(minDim, W.cols());
    return svdDecompose(W, *O1, *S, *O2);
}

// The rank is not passed on. If B does not fit, svdSolveMatrix leaves X alone and the caller
// receives the zeros it was built with.
std::unique_ptr<Matrix> svdSolveMatrixNew(const Matrix& A, const Matrix& B) {
    auto X = std::make_unique<Matrix>(A.cols(), 1);
    svdSolveMatrix(A, B, *X);
    return X;
}
