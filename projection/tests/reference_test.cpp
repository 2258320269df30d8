// The point and plane mappings of every class against an independent double-precision model of
// the same camera formulas (Eigen), over random intrinsics, distortion, rotations and translations.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <vector>

#include "PerClass.h"
#include "ProjPrimitives.h"
#include "ProjTestSupport.h"

namespace {

using zpk::test::PerClassTest;

// Relative error of a pixel coordinate c = f x + p: against the size of the two terms, so that a
// pixel near 0 (where f x and p cancel) is measured on the scale it was computed at.
double pixelError(double got, double want, double principal) {
  return std::fabs(got - want) / (std::fabs(want - principal) + std::fabs(principal) + 1);
}

struct Camera {
  ZpkProjIntrinsics in;
  ZpkProjDistortion dist;
};

Eigen::Vector2d distort(const Eigen::Vector2d& p, const ZpkProjDistortion& d) {
  const double r2 = p.squaredNorm();
  const double radial = 1 + r2 * (d.k1 + r2 * (d.k2 + r2 * d.k3));
  const double x = p.x(), y = p.y();
  return {x * radial + 2 * d.p1 * x * y + d.p2 * (r2 + 2 * x * x),
          y * radial + d.p1 * (r2 + 2 * y * y) + 2 * d.p2 * x * y};
}

// Pixel (u, v) with depth z of the source camera to a pixel of the target camera.
Eigen::Vector2d reference(const Camera& src, const Eigen::Matrix3d& r, const Eigen::Vector3d& t, const Camera& dst,
                          double u, double v, double z, Eigen::Vector3d* point) {
  const Eigen::Vector2d n((u - src.in.cx) / src.in.fx, (v - src.in.cy) / src.in.fy);
  const Eigen::Vector2d d = distort(n, src.dist);
  const Eigen::Vector3d p = r * Eigen::Vector3d(d.x() * z, d.y() * z, z) + t;
  if (point) *point = p;
  const Eigen::Vector2d q = distort(p.head<2>() / p.z(), dst.dist);
  return {dst.in.fx * q.x() + dst.in.cx, dst.in.fy * q.y() + dst.in.cy};
}

class ProjReferenceTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjReferenceTest);

TEST_P(ProjReferenceTest, RandomModelsAgreeWithTheDoubleReference) {
  std::mt19937 rng(11 + cls());
  auto uniform = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (int trial = 0; trial < 20; ++trial) {
    Camera src{{float(uniform(300, 1500)), float(uniform(200, 440)), float(uniform(300, 1500)), float(uniform(150, 330))},
               {float(uniform(-0.1, 0.1)), float(uniform(-0.05, 0.05)), float(uniform(-0.002, 0.002)),
                float(uniform(-0.002, 0.002)), float(uniform(-0.01, 0.01))}};
    Camera dst{{float(uniform(300, 1500)), float(uniform(200, 1000)), float(uniform(300, 1500)), float(uniform(150, 600))},
               {float(uniform(-0.2, 0.2)), float(uniform(-0.2, 0.2)), float(uniform(-0.002, 0.002)),
                float(uniform(-0.002, 0.002)), float(uniform(-0.05, 0.05))}};
    const Eigen::Matrix3d r =
        Eigen::AngleAxisd(uniform(-0.1, 0.1), Eigen::Vector3d(uniform(-1, 1), uniform(-1, 1), 1).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d t(uniform(-60, 60), uniform(-5, 5), uniform(-5, 5));
    // The single-precision records the primitives take; the reference uses the same values.
    float rf[9], tf[3];
    Eigen::Matrix3d rr;
    Eigen::Vector3d tr;
    for (int k = 0; k < 9; ++k) rf[k] = static_cast<float>(r(k / 3, k % 3)), rr(k / 3, k % 3) = rf[k];
    for (int k = 0; k < 3; ++k) tf[k] = static_cast<float>(t(k)), tr(k) = tf[k];

    const ZpkRoiSize size{61, 13};
    const int n = size.width * size.height;
    std::vector<uint16_t> depth(n);
    std::vector<float> pts(3 * n);
    for (int k = 0; k < n; ++k) {
      depth[k] = static_cast<uint16_t>(uniform(300, 6000));
      pts[3 * k] = float(k % size.width * 10);
      pts[3 * k + 1] = float(k / size.width * 30);
      pts[3 * k + 2] = depth[k];
    }
    std::vector<float> pix(2 * n), xyz(3 * n);
    ASSERT_EQ(zpkProjMapPoints(pts.data(), pix.data(), n, &src.in, &src.dist, rf, tf, &dst.dist, &dst.in), ZPK_OK);
    ASSERT_EQ(zpkProjMapPoints(pts.data(), xyz.data(), n, &src.in, &src.dist, rf, tf, nullptr, nullptr), ZPK_OK);
    for (int k = 0; k < n; ++k) {
      Eigen::Vector3d p;
      const Eigen::Vector2d q = reference(src, rr, tr, dst, pts[3 * k], pts[3 * k + 1], pts[3 * k + 2], &p);
      for (int c = 0; c < 2; ++c)
        ASSERT_LT(pixelError(pix[2 * k + c], q(c), c ? dst.in.cy : dst.in.cx), 1e-4) << trial << " " << k;
      for (int c = 0; c < 3; ++c)
        ASSERT_LT(std::fabs(xyz[3 * k + c] - p(c)) / std::max(p.norm(), 1.0), 1e-4) << trial << " " << k;
    }

    // A plane of a source camera whose field of view is the plane's: pixel (j, i) with its depth.
    const ZpkRoiSize planeSize{163, 121};
    const int m = planeSize.width * planeSize.height;
    Camera cam = src;
    cam.in = {float(uniform(120, 250)), float(uniform(70, 90)), float(uniform(120, 250)), float(uniform(50, 70))};
    std::vector<uint16_t> planeDepth(m);
    for (auto& d : planeDepth) d = static_cast<uint16_t>(uniform(300, 6000));
    projtest::SpecBuffer spec(planeSize);
    ASSERT_EQ(zpkProjSpecInit(planeSize, &cam.in, &cam.dist, spec.get()), ZPK_OK);
    std::vector<float> plane(2 * m);
    ASSERT_EQ(zpkProjMapPlane(planeDepth.data(), planeSize, 2 * planeSize.width, plane.data(), 8 * planeSize.width,
                              rf, tf, &dst.dist, &dst.in, spec.get()),
              ZPK_OK);
    for (int k = 0; k < m; ++k) {
      const Eigen::Vector2d q =
          reference(cam, rr, tr, dst, k % planeSize.width, k / planeSize.width, planeDepth[k], nullptr);
      for (int c = 0; c < 2; ++c)
        ASSERT_LT(pixelError(plane[2 * k + c], q(c), c ? dst.in.cy : dst.in.cx), 1e-4) << trial << " " << k;
    }
  }
}

}  // namespace
