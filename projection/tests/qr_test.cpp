// The Householder QR pair in every class against Eigen: solutions of the projection objects'
// shapes and of random ones, the residual's orthogonality, the compact form beside matrixQR(),
// contiguous and strided paths, several right-hand sides at their own steps, and the edge table.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PerClass.h"
#include "ProjPrimitives.h"

namespace {

using zpk::test::PerClassTest;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class ProjQRTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjQRTest);

constexpr double kInf = std::numeric_limits<double>::infinity();

// A matrix in memory at its steps (in doubles): element (i, c) at i * rowStep + c * elemStep.
struct Strided {
  Strided(int32_t rows, int32_t cols, int32_t rowStep, int32_t elemStep, double fill = -9.0)
      : rows(rows), cols(cols), rowStep(rowStep), elemStep(elemStep),
        data(std::size_t(rows - 1) * rowStep + std::size_t(cols - 1) * elemStep + 1, fill) {}
  double& at(int32_t i, int32_t c) { return data[std::size_t(i) * rowStep + std::size_t(c) * elemStep]; }
  int32_t rows, cols, rowStep, elemStep;
  std::vector<double> data;
};

Strided place(const RowMatrix& a, int32_t rowStep, int32_t elemStep) {
  Strided s(int32_t(a.rows()), int32_t(a.cols()), rowStep, elemStep);
  for (int32_t i = 0; i < a.rows(); ++i)
    for (int32_t c = 0; c < a.cols(); ++c) s.at(i, c) = a(i, c);
  return s;
}

ZpkResult factor(const Strided& a, std::vector<double>& buf, Strided& qr) {
  return zpkProjQRFactor_64f(a.data.data(), 8 * a.rowStep, 8 * a.elemStep, buf.data(), qr.data.data(), 8 * qr.rowStep,
                             8 * qr.elemStep, a.cols, a.rows);
}

// Factor then solve b for x in the current class; rows padded to steps of 64 bytes (or strided).
Eigen::VectorXd solve(const RowMatrix& a, const Eigen::VectorXd& b, bool strided, RowMatrix* compact = nullptr) {
  const int32_t M = int32_t(a.rows()), N = int32_t(a.cols());
  const int32_t es = strided ? 2 : 1, rs = strided ? 2 * N + 3 : (N + 7) / 8 * 8;
  Strided src = place(a, rs, es), qr(M, N, rs, es);
  std::vector<double> buf(static_cast<std::size_t>(M));
  EXPECT_EQ(factor(src, buf, qr), ZPK_OK);
  if (compact) {
    compact->resize(M, N);
    for (int32_t i = 0; i < M; ++i)
      for (int32_t c = 0; c < N; ++c) (*compact)(i, c) = qr.at(i, c);
  }
  std::vector<double> rhs(std::size_t(M) * es), x(std::size_t(N) * es, 0.0);
  for (int32_t i = 0; i < M; ++i) rhs[std::size_t(i) * es] = b(i);
  EXPECT_EQ(zpkProjQRSolve_64f(qr.data.data(), 8 * qr.rowStep, 8 * qr.elemStep, buf.data(), rhs.data(), 8 * M * es,
                               8 * es, x.data(), 8 * N * es, 8 * es, N, M, 1),
            ZPK_OK);
  Eigen::VectorXd out(N);
  for (int32_t c = 0; c < N; ++c) out(c) = x[std::size_t(c) * es];
  return out;
}

struct Shape {
  int32_t M, N;
};

TEST_P(ProjQRTest, SolutionsMatchEigenAndTheResidualIsOrthogonalToEveryColumn) {
  std::mt19937 rng(108);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Shape> shapes = {{462, 5}, {100, 4}, {512, 5}, {300, 12}, {1, 1}, {2, 1}, {2, 2}, {3, 3},
                               {4, 4},   {5, 5},   {6, 6},   {7, 7},    {9, 2}, {17, 16}, {40, 17}, {33, 33}};
  for (int k = 0; k < 12; ++k) {
    const int32_t N = 1 + int32_t(rng() % 20);
    shapes.push_back({N + int32_t(rng() % 30), N});
  }
  for (const Shape& s : shapes) {
    for (bool strided : {false, true}) {
      SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.N) + (strided ? " strided" : " contiguous"));
      RowMatrix a(s.M, s.N);
      for (int32_t i = 0; i < s.M; ++i)
        for (int32_t c = 0; c < s.N; ++c) a(i, c) = u(rng) + (i == c ? 2.0 : 0.0);
      Eigen::VectorXd b(s.M);
      for (int32_t i = 0; i < s.M; ++i) b(i) = 10 * u(rng);
      const Eigen::VectorXd x = solve(a, b, strided);
      const Eigen::VectorXd ref = a.householderQr().solve(b);
      EXPECT_LE((x - ref).norm(), 1e-11 * (1 + ref.norm()));
      const Eigen::VectorXd r = b - a * x;
      EXPECT_LE((a.transpose() * r).lpNorm<Eigen::Infinity>(), 1e-11 * a.norm() * (1 + b.norm()));
    }
  }
}

TEST_P(ProjQRTest, TheCompactFormIsEigensMatrixQRAndBothPathsAgree) {
  std::mt19937 rng(52);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const Shape s : {Shape{462, 5}, Shape{300, 12}, Shape{6, 6}, Shape{20, 19}, Shape{50, 24}}) {
    SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.N));
    RowMatrix a(s.M, s.N);
    for (int32_t i = 0; i < s.M; ++i)
      for (int32_t c = 0; c < s.N; ++c) a(i, c) = u(rng);
    Eigen::VectorXd b = Eigen::VectorXd::Ones(s.M);
    RowMatrix contiguous, strided;
    solve(a, b, false, &contiguous);
    solve(a, b, true, &strided);
    // Every column here has a non-zero diagonal and tail: Eigen's sign and scale rules are ours.
    const Eigen::MatrixXd ref = a.householderQr().matrixQR();
    EXPECT_LE((contiguous - ref).lpNorm<Eigen::Infinity>(), 1e-12 * (1 + ref.lpNorm<Eigen::Infinity>()));
    EXPECT_LE((contiguous - strided).lpNorm<Eigen::Infinity>(), 1e-12 * (1 + ref.lpNorm<Eigen::Infinity>()));
  }
}

TEST_P(ProjQRTest, SeveralRightHandSidesAtTheirOwnStepsLeaveTheGapsAlone) {
  for (const Shape s : {Shape{3, 3}, Shape{5, 5}, Shape{2, 2}, Shape{9, 4}}) {
    for (int32_t elem : {1, 3}) {
      SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.N) + " element step " + std::to_string(elem));
      std::mt19937 rng(3);
      std::uniform_real_distribution<double> u(-1, 1);
      RowMatrix a(s.M, s.N);
      for (int32_t i = 0; i < s.M; ++i)
        for (int32_t c = 0; c < s.N; ++c) a(i, c) = u(rng) + (i == c ? 3.0 : 0.0);
      Strided src = place(a, s.N, 1), qr(s.M, s.N, s.N, 1);
      std::vector<double> buf(static_cast<std::size_t>(s.M), 42.0);
      ASSERT_EQ(factor(src, buf, qr), ZPK_OK);
      // Vector k at 20 k (doubles), its elements `elem` apart; the solutions likewise at 15 k.
      const int32_t count = 3, rhsStep = 20 * elem, solStep = 15 * elem;
      std::vector<double> rhs(std::size_t(rhsStep) * count, 0.0), sol(std::size_t(solStep) * count, -5.0);
      std::vector<Eigen::VectorXd> bs;
      for (int32_t k = 0; k < count; ++k) {
        Eigen::VectorXd b(s.M);
        for (int32_t i = 0; i < s.M; ++i) b(i) = rhs[std::size_t(k * rhsStep + i * elem)] = u(rng);
        bs.push_back(b);
      }
      std::fill(buf.begin(), buf.end(), 42.0);
      ASSERT_EQ(zpkProjQRSolve_64f(qr.data.data(), 8 * s.N, 8, buf.data(), rhs.data(), 8 * rhsStep, 8 * elem, sol.data(),
                                   8 * solStep, 8 * elem, s.N, s.M, count),
                ZPK_OK);
      for (int32_t k = 0; k < count; ++k) {
        const Eigen::VectorXd ref = a.householderQr().solve(bs[std::size_t(k)]);
        for (int32_t c = 0; c < s.N; ++c)
          EXPECT_NEAR(sol[std::size_t(k * solStep + c * elem)], ref(c), 1e-12 * (1 + ref.norm()));
      }
      int32_t written = 0;
      for (double v : sol) written += v != -5.0;
      EXPECT_EQ(written, count * s.N) << "nothing between the solutions is written";
      // The square fast paths (3 to 6) leave the buffer alone; the others use it.
      const bool fast = s.M == s.N && s.N >= 3 && s.N <= 6;
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 42.0) == s.M, fast);
    }
  }
}

TEST_P(ProjQRTest, EdgeTable) {
  std::vector<double> buf(8, 0.0);
  // 1 x 1: the value is copied, even 0; the solve divides.
  for (double a : {0.0, -3.0}) {
    double f = 99, x = 0;
    const double b = 6;
    ASSERT_EQ(zpkProjQRFactor_64f(&a, 8, 8, buf.data(), &f, 8, 8, 1, 1), ZPK_OK);
    EXPECT_EQ(f, a);
    ASSERT_EQ(zpkProjQRSolve_64f(&f, 8, 8, buf.data(), &b, 8, 8, &x, 8, 8, 1, 1, 1), ZPK_OK);
    if (a == 0)
      EXPECT_EQ(x, kInf);
    else
      EXPECT_EQ(x, -2.0);
  }
  // A first column of zeros, or one whose sum of squares is 1e-16: -10 with the copy in place.
  for (double v : {0.0, 1e-8}) {
    const double a[6] = {v, 1, 0, 2, 0, 3};  // 3 x 2
    double d[6] = {};
    EXPECT_EQ(zpkProjQRFactor_64f(a, 16, 8, buf.data(), d, 16, 8, 2, 3), ZPK_ERR_ZERO_COLUMN);
    EXPECT_EQ(std::memcmp(a, d, sizeof a), 0);
  }
  // Exactly 2^-52 passes; a NaN passes and propagates.
  {
    const double a[4] = {0x1p-26, 1, 0, 1};
    double d[4];
    EXPECT_EQ(zpkProjQRFactor_64f(a, 16, 8, buf.data(), d, 16, 8, 2, 2), ZPK_OK);
    const double n[6] = {std::nan(""), 1, 2, 3, 4, 5};
    double e[6];
    EXPECT_EQ(zpkProjQRFactor_64f(n, 16, 8, buf.data(), e, 16, 8, 2, 3), ZPK_OK);
    EXPECT_TRUE(std::isnan(e[0]));
  }
  // The second column after the first reflection is zero: -10 on column 1, column 0 final.
  {
    const double a[6] = {1, 2, 1, 2, 1, 2};
    double d[6];
    EXPECT_EQ(zpkProjQRFactor_64f(a, 16, 8, buf.data(), d, 16, 8, 2, 3), ZPK_ERR_ZERO_COLUMN);
    EXPECT_NEAR(d[0], -std::sqrt(3.0), 1e-15);
  }
  // Diagonal 0 with a tail: d - r, R's diagonal positive; a positive diagonal gives a negative one.
  {
    const double a[4] = {0, 1, 3, 1};
    double d[4];
    ASSERT_EQ(zpkProjQRFactor_64f(a, 16, 8, buf.data(), d, 16, 8, 2, 2), ZPK_OK);
    EXPECT_NEAR(d[0], 3.0, 1e-15);
    const double p[4] = {4, 1, 3, 1};
    ASSERT_EQ(zpkProjQRFactor_64f(p, 16, 8, buf.data(), d, 16, 8, 2, 2), ZPK_OK);
    EXPECT_NEAR(d[0], -5.0, 1e-15);
    EXPECT_NEAR(d[2], 3.0 / 9.0, 1e-15) << "the tail times h = 1 / (d + r)";
  }
  // A singular square matrix: R's last diagonal entry 0, status 0, and the solve gives
  // infinities or NaN, never a crash.
  for (int32_t n : {2, 3, 4, 7}) {
    SCOPED_TRACE(n);
    std::vector<double> a(std::size_t(n) * n), d(a.size()), b(std::size_t(n), 1.0), x(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i)
      for (int32_t c = 0; c < n; ++c) a[std::size_t(i * n + c)] = c == n - 1 ? a[std::size_t(i * n)] : i == c ? 2 + i : 0.5;
    ASSERT_EQ(zpkProjQRFactor_64f(a.data(), 8 * n, 8, buf.data(), d.data(), 8 * n, 8, n, n), ZPK_OK);
    ASSERT_EQ(zpkProjQRSolve_64f(d.data(), 8 * n, 8, buf.data(), b.data(), 8 * n, 8, x.data(), 8 * n, 8, n, n, 1), ZPK_OK);
    bool nonFinite = false;
    for (double v : x) nonFinite |= !std::isfinite(v);
    EXPECT_TRUE(nonFinite || std::fabs(d[std::size_t(n * n - 1)]) < 1e-12);
  }
  // A rank-deficient tall matrix (a repeated column): -10 at the repeat, no crash.
  {
    RowMatrix a(20, 4);
    for (int i = 0; i < 20; ++i) a(i, 0) = i, a(i, 1) = 1, a(i, 2) = 2 * i, a(i, 3) = i * i;
    std::vector<double> d(80), b(20);
    EXPECT_EQ(zpkProjQRFactor_64f(a.data(), 32, 8, b.data(), d.data(), 32, 8, 4, 20), ZPK_ERR_ZERO_COLUMN);
  }
}

}  // namespace
