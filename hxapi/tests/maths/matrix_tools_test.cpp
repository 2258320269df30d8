/*
 * Exercises dense matrix routines with hand-computed numbers, with algebraic identities, and
 * against Eigen as an independent reference. Matrix counts rows and columns from 1 while Eigen and
 * plain arrays count from 0, so toEigen shifts the indices and maxDiff then reduces a comparison
 * to one number. Random inputs come from randomMatrix with fixed seeds. Depending on the routine,
 * a wrong shape is answered by an exception, by false, by a null pointer or by -1, and the tests
 * pin down which.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cfloat>
#include <cmath>
#include <random>
#include <stdexcept>

#include "MathsTestSupport.h"
#include "maths/MatrixTools.h"

using hxtest::makeMatrix;

namespace {

Eigen::MatrixXd toEigen(const Matrix& m) {
    Eigen::MatrixXd e(m.rows(), m.cols());
    for (int r = 1; r <= m.rows(); ++r)
        for (int c = 1; c <= m.cols(); ++c) e(r - 1, c - 1) = m[r][c];
    return e;
}

// The generator is local and seeded by the caller, so equal arguments give the same entries again.
// They are drawn row by row.
Matrix randomMatrix(int rows, int cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1, 1);
    Matrix m(rows, cols);
    for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= cols; ++c) m[r][c] = dist(gen);
    return m;
}

// Both arguments need the same non-empty shape, since Eigen subtracts entry by entry and maxCoeff
// needs at least one coefficient.
double maxDiff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a - b).cwiseAbs().maxCoeff(); }

class MatrixToolsTest : public hxtest::MessageRecorder {};

TEST_F(MatrixToolsTest, ProductsAgainstHandComputedValues) {
    const Matrix a = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const Matrix b = makeMatrix(3, 2, {7, 8, 9, 10, 11, 12});
    Matrix c(2, 2);
    EXPECT_TRUE(matMultiply(a, b, c));
    // Row 1 times column 1: 1*7 + 2*9 + 3*11 = 58. Small integers are exact in a double, so no
    // tolerance is needed.
    EXPECT_EQ(c[1][1], 58.0);
    EXPECT_EQ(c[1][2], 64.0);
    EXPECT_EQ(c[2][1], 139.0);
    EXPECT_EQ(c[2][2], 154.0);

    Matrix abT(2, 2);
    // This is b with rows and columns swapped. The routine transposes its second argument, so the
    // result must equal a times b.
    const Matrix bT = makeMatrix(2, 3, {7, 9, 11, 8, 10, 12});
    EXPECT_TRUE(matMultiplyTransposed(a, bT, abT));
    EXPECT_EQ(maxDiff(toEigen(abT), toEigen(c)), 0.0);
    Matrix wrong(3, 3);
    EXPECT_FALSE(matMultiplyTransposed(a, bT, wrong));

    double v[3] = {1, 1, 1}, out[2];
    EXPECT_TRUE(matVecMultiply(a, v, out));
    EXPECT_EQ(out[0], 6.0);
    EXPECT_EQ(out[1], 15.0);
    const Matrix sq = makeMatrix(2, 2, {0, 1, 1, 0});
    // Swapping two entries exposes a product that overwrites its own input: storing 4 first and
    // then reading it again would end in {4, 4} instead of {4, 3}.
    double inPlace[2] = {3, 4};
    matVecMultiply(sq, inPlace, inPlace);
    EXPECT_EQ(inPlace[0], 4.0);
    EXPECT_EQ(inPlace[1], 3.0);
    EXPECT_THROW(matVecMultiply(sq, nullptr, out), std::logic_error);
}

// The output may be the left operand, the right one, or both. The allowed difference is exactly 0,
// so aliasing must not change even the rounding.
TEST_F(MatrixToolsTest, AliasedProductsEqualSeparateOutput) {
    const Matrix a0 = randomMatrix(3, 3, 1), b = randomMatrix(3, 3, 2);
    Matrix expected(3, 3);
    matMultiply(a0, b, expected);

    Matrix a = a0;
    matMultiply(a, b, a);
    EXPECT_EQ(maxDiff(toEigen(a), toEigen(expected)), 0.0);

    Matrix b2 = b;
    matMultiply(a0, b2, b2);
    EXPECT_EQ(maxDiff(toEigen(b2), toEigen(expected)), 0.0);

    Matrix s = a0, s2(3, 3);
    matMultiply(a0, a0, s2);
    matMultiply(s, s, s);
    EXPECT_EQ(maxDiff(toEigen(s), toEigen(s2)), 0.0);

    Matrix t = a0, tExpected(3, 3);
    matMultiplyTransposed(a0, b, tExpected);
    matMultiplyTransposed(t, b, t);
    EXPECT_EQ(maxDiff(toEigen(t), toEigen(tExpected)), 0.0);
}

TEST_F(MatrixToolsTest, ShapeChecks) {
    const Matrix a(2, 3), b(2, 3);
    Matrix c(2, 2);
    try {
        matMultiply(a, b, c);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("a.cols() == b.rows()"), std::string::npos);
    }
    Matrix sum(2, 3);
    sum.fill(5);
    EXPECT_FALSE(matAdd(a, Matrix(3, 2), sum));
    EXPECT_FALSE(matSubtract(a, Matrix(3, 2), sum));
    EXPECT_EQ(sum[1][1], 5.0);
    EXPECT_EQ(matAddNew(a, Matrix(3, 2)), nullptr);
    EXPECT_EQ(matSubtractNew(a, Matrix(3, 2)), nullptr);

    // The sizes are printed before the exception leaves the routine, so capture has to start ahead
    // of the call.
    testing::internal::CaptureStdout();
    Matrix y(3, 3);
    EXPECT_THROW(matSAXPY(a, y, 2), std::logic_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "matSAXPY: X.rows=2, Y.rows=3\n");

    Matrix bt(2, 2);
    EXPECT_FALSE(matTranspose(a, bt));
}

TEST_F(MatrixToolsTest, SumsScalesAndTransposes) {
    const Matrix a = makeMatrix(2, 2, {1, 2, 3, 4}), b = makeMatrix(2, 2, {10, 20, 30, 40});
    auto s = matAddNew(a, b);
    EXPECT_EQ((*s)[2][2], 44.0);
    auto d = matSubtractNew(b, a);
    EXPECT_EQ((*d)[1][2], 18.0);
    Matrix y = b;
    matSAXPY(a, y, 2);
    EXPECT_EQ(y[2][1], 36.0);
    matScale(a, y, -1);
    EXPECT_EQ(y[1][2], -2.0);
    Matrix t = a;
    EXPECT_TRUE(matTranspose(t, t));
    EXPECT_EQ(t[1][2], 3.0);
    Matrix r(3, 2);
    EXPECT_TRUE(matTranspose(makeMatrix(2, 3, {1, 2, 3, 4, 5, 6}), r));
    EXPECT_EQ(r[3][1], 3.0);
    EXPECT_DOUBLE_EQ(matNorm(a), std::sqrt(30.0));
    EXPECT_DOUBLE_EQ(matDistance(a, b), std::sqrt(81 + 324 + 729 + 1296.0));
    EXPECT_EQ(matDistance(a, Matrix(2, 3)), 0.0);
    EXPECT_EQ(matMaxAbsDifference(a, b), 36.0);
    EXPECT_DOUBLE_EQ(vectorNorm3(2, 3, 6), 7.0);
}

TEST_F(MatrixToolsTest, Blocks) {
    const Matrix src = makeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    Matrix dest(2, 2);
    // An end index of -1 stands for the last row or column, so this takes rows and columns 2..3:
    // 5, 6, 8, 9. The block must match the size of dest, which the full 3 x 3 source below does
    // not.
    matCopyBlock(src, 2, -1, 2, -1, dest);
    EXPECT_EQ(dest[1][1], 5.0);
    EXPECT_EQ(dest[2][2], 9.0);
    EXPECT_THROW(matCopyBlock(src, 1, -1, 1, -1, dest), std::logic_error);

    // Res(2..3, 2..3) = (src^T)(1..2, 1..3) * src(1..3, 1..2); Res(1, 1) keeps its NaN only if untouched.
    Matrix res(3, 3);
    res.fill(NAN);
    // With a factor of 0.0 the old contents must be overwritten and not multiplied, since 0 * NaN
    // is still NaN. The entry at (2, 2) is column 1 of src times itself: 1 + 16 + 49 = 66.
    matMultiplyBlock(src, 1, 2, 1, 3, true, src, 1, 1, 2, res, 2, 2, 0.0, false);
    const Eigen::MatrixXd e = toEigen(src);
    const Eigen::MatrixXd expected = e.transpose().topRows(2) * e.leftCols(2);
    EXPECT_EQ(res[2][2], expected(0, 0));
    EXPECT_EQ(res[3][3], expected(1, 1));
    EXPECT_TRUE(std::isnan(res[1][1]));

    Matrix acc(2, 2);
    acc.fill(1);
    // The factor scales what acc already holds before the product is added: 2*1 + (1*1 + 2*4 +
    // 3*7) = 32.
    matMultiplyBlock(src, 1, 1, 1, 3, false, src, 1, 1, 2, acc, 1, 1, 2.0, false);
    EXPECT_EQ(acc[1][1], 2.0 + 30.0);
    EXPECT_EQ(acc[1][2], 2.0 + 36.0);

    Matrix sym(3, 3);
    // The product is a single row of three, so with the last flag set the entry at (3, 1) comes
    // from mirroring (1, 3), which is 3 + 12 + 27 = 42.
    matMultiplyBlock(src, 1, 1, 1, 3, false, src, 1, 1, 3, sym, 1, 1, 0.0, true);
    EXPECT_EQ(sym[3][1], sym[1][3]);
    EXPECT_THROW(matMultiplyBlock(src, 2, 1, 1, 3, false, src, 1, 1, 3, sym, 1, 1, 0.0, false),
                 std::logic_error);
}

TEST_F(MatrixToolsTest, SvdReconstructsAndAgreesWithEigen) {
    for (const auto& [rows, cols] : {std::pair{3, 3}, {5, 3}, {3, 5}}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        const Matrix W = randomMatrix(rows, cols, 7);
        std::unique_ptr<Matrix> O1, S, O2;
        ASSERT_TRUE(svdDecomposeNew(W, O1, S, O2));
        // O2 is multiplied as it stands, so the third factor is already the transposed one.
        const Eigen::MatrixXd rebuilt = toEigen(*O1) * toEigen(*S) * toEigen(*O2);
        EXPECT_LT(maxDiff(rebuilt, toEigen(W)), 1e-12);
        const Eigen::VectorXd ref = Eigen::BDCSVD<Eigen::MatrixXd>(toEigen(W)).singularValues();
        // Eigen sorts singular values in decreasing order, so this also fixes their order in S.
        for (int i = 0; i < ref.size(); ++i) EXPECT_NEAR((*S)[i + 1][i + 1], ref(i), 1e-12);
    }
    // Full factors when the caller sizes them so.
    const Matrix W = randomMatrix(4, 2, 3);
    Matrix U(4, 4), S(4, 2), V(2, 2);
    ASSERT_TRUE(svdDecompose(W, U, S, V));
    EXPECT_LT(maxDiff(toEigen(U).transpose() * toEigen(U), Eigen::MatrixXd::Identity(4, 4)), 1e-12);
    Matrix badS(3, 3);
    EXPECT_THROW(svdDecompose(W, U, badS, V), std::logic_error);
}

TEST_F(MatrixToolsTest, PseudoInverseProperties) {
    for (const auto& [rows, cols] : {std::pair{4, 4}, {6, 3}, {3, 6}}) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        const Matrix A = randomMatrix(rows, cols, 11);
        Matrix Ainv(cols, rows);
        EXPECT_EQ(pseudoInverse(A, Ainv), std::min(rows, cols));
        const Eigen::MatrixXd a = toEigen(A), p = toEigen(Ainv);
        // These are two of the four Moore-Penrose conditions. They do not single out one matrix,
        // so Eigen's pseudo-inverse is compared as well.
        EXPECT_LT(maxDiff(a * p * a, a), 1e-12);
        EXPECT_LT(maxDiff(p * a * p, p), 1e-12);
        EXPECT_LT(maxDiff(Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(a).pseudoInverse(), p),
                  1e-10);
    }
    // A rank-deficient matrix: still A A+ A = A, rank 2.
    Matrix A = makeMatrix(3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1});
    Matrix Ainv(3, 3);
    // Row 2 is twice row 1 and row 3 is independent of them.
    EXPECT_EQ(pseudoInverse(A, Ainv), 2);
    EXPECT_LT(maxDiff(toEigen(A) * toEigen(Ainv) * toEigen(A), toEigen(A)), 1e-12);

    Matrix wrongShape(2, 3);
    EXPECT_EQ(pseudoInverse(A, wrongShape), -1);
}

TEST_F(MatrixToolsTest, PseudoInverseCutOffIsAbsolute) {
    struct Case {
        double small;
        int rank;
    };
    // The limit lies between 1e-10, which is dropped, and 1e-9, which is kept. A dropped singular
    // value contributes 0 and not its huge reciprocal, while the entry for 2 stays 0.5 in each
    // case.
    for (const Case c : {Case{1e-11, 1}, Case{1e-10, 1}, Case{1e-9, 2}}) {
        SCOPED_TRACE(c.small);
        const double diag[] = {2, c.small};
        Matrix A(2, 2), Ainv(2, 2);
        A.setDiagonal(diag);
        EXPECT_EQ(pseudoInverse(A, Ainv), c.rank);
        EXPECT_DOUBLE_EQ(Ainv[1][1], 0.5);
        EXPECT_NEAR(Ainv[2][2], c.rank == 2 ? 1 / c.small : 0.0, 1e-3);
        EXPECT_EQ(Ainv[1][2], 0.0);
    }
}

TEST_F(MatrixToolsTest, SvdSolve) {
    const Matrix A = randomMatrix(6, 3, 5), x0 = randomMatrix(3, 1, 6);
    Matrix b(6, 1), x(3, 1);
    // b is computed from x0, so the six equations in three unknowns agree and the solution is x0
    // up to rounding.
    matMultiply(A, x0, b);
    EXPECT_EQ(svdSolveMatrix(A, b, x), 3);
    EXPECT_LT(matMaxAbsDifference(x, x0), 1e-12);
    auto xNew = svdSolveMatrixNew(A, b);
    EXPECT_LT(matMaxAbsDifference(*xNew, x0), 1e-12);

    x.fill(7);
    EXPECT_EQ(svdSolveMatrix(A, Matrix(6, 2), x), -1);
    EXPECT_EQ(svdSolveMatrix(A, b, *std::make_unique<Matrix>(4, 1)), -1);
    // Exactly two messages means the successful solves above reported nothing. The assertion also
    // guards the indexing below.
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0], "svdSolveMatrix: incompatable dimensions (B)");
    EXPECT_EQ(messages()[1], "svdSolveMatrix: incompatable dimensions (X)");
    EXPECT_EQ(x[1][1], 7.0);
}

TEST_F(MatrixToolsTest, SmallestSingularVectors) {
    const double diag[] = {3, 1, 2};
    Matrix A(3, 3), v(3, 1);
    A.setDiagonal(diag);
    double values[3] = {};
    EXPECT_TRUE(smallestSingularVectors(A, v, values));
    EXPECT_EQ(values[0], 1.0);
    // A singular vector is fixed only up to its sign, hence the absolute value. The smallest
    // value, 1, belongs to the second axis.
    EXPECT_NEAR(std::fabs(v[2][1]), 1.0, 1e-15);
    EXPECT_EQ(v[1][1], 0.0);

    Matrix two(3, 2);
    EXPECT_TRUE(smallestSingularVectors(A, two, values));
    EXPECT_EQ(values[1], 2.0);
    EXPECT_NEAR(std::fabs(two[3][2]), 1.0, 1e-15);

    Matrix I(2, 2), w(2, 1);
    I.setIdentity();
    // Both singular values are 1, so no single direction is the smallest and the answer is false.
    EXPECT_FALSE(smallestSingularVectors(I, w, values));

    // More columns than rows: the missing singular values count as 0 and come first.
    const Matrix wide = makeMatrix(1, 2, {3, 4});
    Matrix n(2, 1);
    EXPECT_TRUE(smallestSingularVectors(wide, n, values));
    EXPECT_EQ(values[0], 0.0);
    // The null direction of (3, 4) is (0.8, -0.6) or its opposite: 3*0.8 - 4*0.6 = 0.
    EXPECT_NEAR(3 * n[1][1] + 4 * n[2][1], 0.0, 1e-15);
    EXPECT_THROW(smallestSingularVectors(A, w, values), std::logic_error);
}

TEST_F(MatrixToolsTest, InverseAndDeterminant) {
    const Matrix A = makeMatrix(3, 3, {4, 7, 2, 3, 6, 1, 2, 5, 3});
    EXPECT_NEAR(matDeterminant(A), 9.0, 1e-12);
    Matrix inv = A;
    double det = 0;
    ASSERT_TRUE(matInverseWithDeterminant(inv, &det));
    EXPECT_NEAR(det, 9.0, 1e-12);
    EXPECT_LT(maxDiff(toEigen(A) * toEigen(inv), Eigen::MatrixXd::Identity(3, 3)), 1e-14);
    EXPECT_LT(maxDiff(toEigen(inv), toEigen(A).inverse()), 1e-14);

    Matrix rect = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(matInverse(rect));
    EXPECT_EQ(rect[2][3], 6.0);
    Matrix none;
    EXPECT_THROW(matInverse(none), std::logic_error);
    EXPECT_THROW(matDeterminant(rect), std::logic_error);
}

TEST_F(MatrixToolsTest, SingularMatrixIsRefusedUnchanged) {
    for (const Matrix& singular :
         {makeMatrix(2, 2, {1, 2, 2, 4}), makeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), Matrix(3, 3)}) {
        Matrix m = singular;
        // Starting at -1 shows that the determinant is written even when the inverse is refused.
        double det = -1;
        EXPECT_FALSE(matInverseWithDeterminant(m, &det));
        EXPECT_NEAR(det, 0.0, 1e-12);
        EXPECT_EQ(matMaxAbsDifference(m, singular), 0.0);
    }
}

TEST_F(MatrixToolsTest, BlockStructure) {
    Matrix M(7, 7);
    for (int i = 1; i <= 7; ++i) M[1][i] = M[i][1] = 1;
    for (int i = 2; i <= 7; ++i)
        for (int j = 2; j <= 7; ++j) M[i][j] = i == j ? 2.0 : 0.5;
    // The second argument is the first row of the 6 x 6 diagonal blocks. 2 leaves rows 2..7, one
    // block; 3 leaves five rows, too few for one; 8 leaves none, which counts as valid.
    EXPECT_TRUE(isBlockBFromN(M, 2));
    EXPECT_FALSE(isBlockBFromN(M, 3));
    EXPECT_TRUE(isBlockBFromN(M, 8));
    EXPECT_FALSE(isBlockBFromN(Matrix(7, 6), 2));

    Matrix two(13, 13);
    two.setIdentity();
    EXPECT_TRUE(isBlockBFromN(two, 2));
    two[3][9] = 1e-3;  // couples the two 6 x 6 blocks
    EXPECT_FALSE(isBlockBFromN(two, 2));
}

TEST_F(MatrixToolsTest, PartBlockSolveMatchesDenseSolve) {
    // Border of 3, two diagonal blocks of 6: m = 15, N = 4. A well-conditioned symmetric system.
    const int n = 3, m = 15;
    Matrix M(m, m);
    const Matrix r = randomMatrix(m, m, 21);
    for (int i = 1; i <= m; ++i)
        for (int j = 1; j <= m; ++j) {
            // Block number of a row or column: 0 for the border 1..3, 1 for 4..9, 2 for 10..15.
            // For i = 10 it is 1 + 6/6 = 2.
            const int bi = i <= n ? 0 : 1 + (i - n - 1) / 6, bj = j <= n ? 0 : 1 + (j - n - 1) / 6;
            // Adding r and its transpose makes M symmetric. Off-diagonal entries stay within 0.2,
            // and at most 14 per row sum to 2.8 against a diagonal of at least 3.8, so M is
            // diagonally dominant and cannot be singular.
            if (bi == 0 || bj == 0 || bi == bj) M[i][j] = 0.1 * (r[i][j] + r[j][i]) + (i == j ? 4.0 : 0.0);
        }
    ASSERT_TRUE(isBlockBFromN(M, n + 1));
    const Matrix B = randomMatrix(m, 1, 22);
    Matrix X(m, 1);
    EXPECT_EQ(partBlockSolveMatrix(M, B, X, n + 1), m);
    const Eigen::VectorXd ref = toEigen(M).partialPivLu().solve(toEigen(B));
    EXPECT_LT(maxDiff(toEigen(X), ref), 1e-12);
    // Blocks starting at row 3 would cover 13 rows, which is no multiple of 6.
    EXPECT_THROW(partBlockSolveMatrix(M, B, X, n), std::logic_error);

    // The result is the rank of the system: one row and column of a diagonal block zeroed, or of
    // the border, lowers it by one.
    for (const int gone : {2, 9}) {
        Matrix deficient(M);
        // Row 2 belongs to the border and row 9 to the first block. The other rows keep their
        // dominant diagonal, so the rank falls by exactly one.
        for (int k = 1; k <= m; ++k) deficient[gone][k] = deficient[k][gone] = 0;
        EXPECT_EQ(partBlockSolveMatrix(deficient, B, X, n + 1), m - 1) << "row " << gone;
    }
}

TEST_F(MatrixToolsTest, NoiseLevel) {
    const Matrix a = makeMatrix(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(matNoiseLevelDB(a, a), DBL_MAX);
    const Matrix constant = makeMatrix(2, 2, {5, 5, 5, 5});
    EXPECT_EQ(matNoiseLevelDB(constant, a), -DBL_MAX);
    // Absence of noise outranks absence of signal: a constant matrix gives DBL_MAX against itself
    // but -DBL_MAX against a different one.
    EXPECT_EQ(matNoiseLevelDB(constant, constant), DBL_MAX);
    // Noise of variance 1/100 of the signal's is 20 dB.
    const Matrix b = makeMatrix(2, 2, {1.1, 1.9, 3.1, 3.9});
    // The entries of a lie 1.5 or 0.5 from their mean, so (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
    // The differences are 0.1 in size with mean 0. The ratio 0.008 makes about 20.97 dB.
    const double varA = 1.25, varD = 0.01;
    EXPECT_NEAR(matNoiseLevelDB(a, b), -10 * std::log10(varD / varA), 1e-9);
    EXPECT_THROW(matNoiseLevelDB(a, Matrix(2, 3)), std::logic_error);
}

TEST_F(MatrixToolsTest, ShapeFile) {
    const std::string path = hxtest::tempPath("shape.txt");
    const Matrix a = makeMatrix(2, 2, {1, 0, 0, 2});
    ASSERT_TRUE(writeMatrixShape(path.c_str(), a, nullptr));
    EXPECT_EQ(hxtest::readFile(path),
              "Size is 2 x 2, tolerance is 1e-06\nmMaximum abs value: 2\n'#' : Non-zero; '.' : Zero\n   \n "
              "#.\n .#\n");
    const Matrix b = makeMatrix(2, 2, {1, 3, 0, 2.5});
    ASSERT_TRUE(writeMatrixShape(path.c_str(), a, &b));
    const std::string text = hxtest::readFile(path);
    // Each sign compares a pair: + for 1 and 1, b where only the second matrix is non-zero, . for
    // two zeros, @ for 2 against 2.5.
    EXPECT_NE(text.find("\n   \n +b\n .@\n"), std::string::npos) << text;
    EXPECT_TRUE(writeMatrixShape("/nonexistent-dir/shape.txt", a, nullptr));
    std::remove(path.c_str());
}

TEST_F(MatrixToolsTest, RotationsAgainstAngleAxis) {
    struct Case {
        double angle;
        Eigen::Vector3d axis;
    };
    const Case cases[] = {{0.3, {1, 0, 0}},
                          {1.2, {0, 1, 0}},
                          {2.5, Eigen::Vector3d(1, -2, 0.5).normalized()},
                          {3.0, Eigen::Vector3d(-0.3, 0.4, 1).normalized()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        // The length is the angle and the direction is the axis. The angles stay below pi, because
        // a longer vector describes a rotation that a shorter one also gives, and the round trip
        // could not return w.
        const Eigen::Vector3d w = c.axis * c.angle;
        Matrix R(3, 3);
        rotationFromVector(R, w.x(), w.y(), w.z());
        EXPECT_LT(maxDiff(toEigen(R), Eigen::AngleAxisd(c.angle, c.axis).toRotationMatrix()), 1e-14);
        double rx, ry, rz;
        rotationToVector(R, &rx, &ry, &rz);
        EXPECT_NEAR(rx, w.x(), 1e-12);
        EXPECT_NEAR(ry, w.y(), 1e-12);
        EXPECT_NEAR(rz, w.z(), 1e-12);
    }
    Matrix R(4, 4);
    // Only the upper left 3 x 3 part may be written, so the corner has to keep its 9.
    R.fill(9);
    rotationFromVector(R, 1e-9, 0, 0);
    EXPECT_EQ(R[1][1], 1.0);
    EXPECT_EQ(R[1][2], 0.0);
    EXPECT_EQ(R[4][4], 9.0);
    rotationFromVector(R, M_PI / 2, 0, 0);
    EXPECT_NEAR(R[2][1], 0, 1e-15);
    EXPECT_NEAR(R[2][2], 0, 1e-15);
    // The sign fixes the convention: a quarter turn about x has -sin in row 2, column 3, where the
    // transposed matrix has +1.
    EXPECT_NEAR(R[2][3], -1, 1e-15);

    Matrix I(3, 3);
    I.setIdentity();
    double rx = 1, ry = 1, rz = 1;
    rotationToVector(I, &rx, &ry, &rz);
    EXPECT_EQ(rx, 0.0);
    EXPECT_EQ(ry, 0.0);
    EXPECT_EQ(rz, 0.0);
}

// Calibration rotations are stored as floats: a small rotation's diagonal rounds to 1 (or above),
// while its skew part still holds the angle.
TEST_F(MatrixToolsTest, NearIdentityRotationsStoredAsFloats) {
    const Eigen::Vector3d vectors[] = {{1e-4, 0, 0}, {0, -2e-5, 0}, {3e-6, 1e-6, -4e-6}, {1e-3, -5e-4, 2e-4}};
    for (const Eigen::Vector3d& w : vectors) {
        SCOPED_TRACE(testing::Message() << w.transpose());
        // For the angle 1e-4 the cosine is 1 - 5e-9, while floats just below 1 are about 6e-8
        // apart. The diagonal is stored as 1, and an angle taken from it alone would be 0.
        const Eigen::Matrix3d exact = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
        Matrix R(3, 3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R[i + 1][j + 1] = static_cast<float>(exact(i, j));
        double r[3];
        rotationToVector(R, &r[0], &r[1], &r[2]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], w[i], 5e-7 * w.norm()) << i;
    }
    // A trace that rounds above 3 still gives numbers.
    Matrix R(3, 3);
    R.setIdentity();
    // The trace becomes 3 + 12 epsilon, so (trace - 1) / 2 exceeds 1, where acos gives NaN. Half
    // the difference of the skew entries is the expected 2e-9.
    R[1][1] = R[2][2] = R[3][3] = 1.0 + 4 * DBL_EPSILON;
    R[2][1] = 2e-9;
    R[1][2] = -2e-9;
    double rx, ry, rz;
    rotationToVector(R, &rx, &ry, &rz);
    EXPECT_DOUBLE_EQ(rx, 0.0);
    EXPECT_DOUBLE_EQ(ry, 0.0);
    EXPECT_NEAR(rz, 2e-9, 1e-15);
}

}  // namespace
