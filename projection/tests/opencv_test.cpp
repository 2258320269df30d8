// The point and plane mappings of every class on the simulated camera's factory calibration
// (depth imager to the colour imager), against OpenCV's projection and undistortion and against a
// brute-force per-pixel loop over a 640 x 480 depth plane; the remap against cv::remap.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "PerClass.h"
#include "ProjPrimitives.h"
#include "ProjTestSupport.h"
#include "simcam/FactoryImage.h"

namespace {

using zpk::test::PerClassTest;

// The factory calibration in the form the primitives take. r is row-major, and r and t carry a
// point from the depth camera's space into the colour camera's. The colour size is kept for
// turning pixels into fractions of the image.
struct Rig {
  ZpkProjIntrinsics depthIn, colourIn;
  ZpkProjDistortion depthDist, colourDist;
  float r[9], t[3];
  int colourWidth, colourHeight;
};

Rig factoryRig() {
  const simcam::CalibrationValues v = simcam::factoryCalibration();
  Rig rig{};
  const auto& d = v.intrinsicsLeft;
  const auto& c = v.intrinsicsThird[0];
  // The record holds focal length and centre axis by axis: fx, cx, fy, cy. Swapping the middle two
  // would still compile.
  rig.depthIn = {d.fx, d.px, d.fy, d.py};
  rig.colourIn = {c.fx, c.px, c.fy, c.py};
  // The five coefficients are in the order k1, k2, p1, p2, k3, so the third radial term comes
  // last, after the tangential pair.
  rig.depthDist = {d.k[0], d.k[1], d.k[2], d.k[3], d.k[4]};
  rig.colourDist = {c.k[0], c.k[1], c.k[2], c.k[3], c.k[4]};
  for (int k = 0; k < 9; ++k) rig.r[k] = v.Rthird[0][k];
  for (int k = 0; k < 3; ++k) rig.t[k] = v.T[0][k];
  rig.colourWidth = static_cast<int>(c.w);
  rig.colourHeight = static_cast<int>(c.h);
  return rig;
}

cv::Matx33d cameraMatrix(const ZpkProjIntrinsics& in) { return {in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1}; }
// OpenCV reads a five-element vector as k1, k2, p1, p2, k3, the same order as the record.
std::vector<double> coefficients(const ZpkProjDistortion& d) { return {d.k1, d.k2, d.p1, d.p2, d.k3}; }

class ProjOpenCvTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjOpenCvTest);

TEST_P(ProjOpenCvTest, PointsMatchProjectPointsAndUndistortPointsGivesTheirRays) {
  const Rig rig = factoryRig();
  // Pins two of the values the test leans on. With k3 at zero the highest radial term would drop
  // out of the comparison unnoticed.
  ASSERT_FLOAT_EQ(rig.colourIn.fx, 1390.0f);
  ASSERT_FLOAT_EQ(rig.colourDist.k3, 0.05f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> lateral(-0.6f, 0.6f), depth(400, 6000);
  // 1001 is 8 * 125 + 1, so a kernel that works in groups of eight is left with a single point at
  // the end.
  const int n = 1001;
  std::vector<float> pts(3 * n);
  std::vector<cv::Point3d> objects(n);
  for (int k = 0; k < n; ++k) {
    const float z = depth(rng);
    // Scaling by z bounds the ray instead of the position: x / z stays within 0.6 and y / z within
    // 0.36 at any depth.
    pts[3 * k] = lateral(rng) * z, pts[3 * k + 1] = lateral(rng) * z * 0.6f, pts[3 * k + 2] = z;
    // Taken from the stored floats, so that both sides start from identical coordinates and input
    // rounding does not count as error.
    objects[k] = {pts[3 * k], pts[3 * k + 1], pts[3 * k + 2]};
  }
  std::vector<float> pix(2 * n);
  // There are no source intrinsics because the points are already in camera space. The call
  // transforms, distorts and projects them, writing two floats per point.
  ASSERT_EQ(zpkProjMapPoints(pts.data(), pix.data(), n, nullptr, nullptr, rig.r, rig.t, &rig.colourDist,
                             &rig.colourIn),
            ZPK_OK);

  cv::Matx33d r;
  for (int k = 0; k < 9; ++k) r(k / 3, k % 3) = rig.r[k];
  cv::Vec3d rvec;
  // projectPoints takes the rotation as a vector, so the matrix is converted first.
  cv::Rodrigues(r, rvec);
  const cv::Vec3d tvec(rig.t[0], rig.t[1], rig.t[2]);
  std::vector<cv::Point2d> expected;
  cv::projectPoints(objects, rvec, tvec, cameraMatrix(rig.colourIn), coefficients(rig.colourDist), expected);
  for (int k = 0; k < n; ++k) {
    ASSERT_NEAR(pix[2 * k], expected[k].x, 2e-3) << k;
    ASSERT_NEAR(pix[2 * k + 1], expected[k].y, 2e-3) << k;
  }

  // Undistorting the mapped pixels gives back the normalised rays of the transformed points.
  std::vector<cv::Point2d> mapped(n), rays;
  for (int k = 0; k < n; ++k) mapped[k] = {pix[2 * k], pix[2 * k + 1]};
  // Undistortion is iterative. The tight criteria let it converge well below the tolerance used
  // afterwards, and with no rectification or new camera matrix the results stay normalised rays.
  cv::undistortPoints(mapped, rays, cameraMatrix(rig.colourIn), coefficients(rig.colourDist), cv::noArray(),
                          cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-14));
  for (int k = 0; k < n; ++k) {
    const cv::Vec3d p = r * cv::Vec3d(objects[k].x, objects[k].y, objects[k].z) + tvec;
    // The bound fits the one on pixels: 2e-3 of a pixel divided by the focal length of 1390 is
    // about 1.4e-6.
    ASSERT_NEAR(rays[k].x, p[0] / p[2], 2e-6) << k;
    ASSERT_NEAR(rays[k].y, p[1] / p[2], 2e-6) << k;
  }
}

TEST_P(ProjOpenCvTest, UvMapAndVerticesOfA640x480PlaneMatchAPerPixelLoop) {
  const Rig rig = factoryRig();
  const ZpkRoiSize size{640, 480};
  projtest::SpecBuffer spec(size);
  ASSERT_EQ(zpkProjSpecInit(size, &rig.depthIn, &rig.depthDist, spec.get()), ZPK_OK);
  // A slanted wall with holes.
  std::vector<uint16_t> depth(size.width * size.height);
  // Depth is 0 where 7 i + 3 j is a multiple of 97, which includes pixel (0, 0). Elsewhere it runs
  // from just above 800 up to at most 800 + 2 * 639 + 3 * 479 = 3515.
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j)
      depth[i * size.width + j] = (i * 7 + j * 3) % 97 == 0 ? 0 : static_cast<uint16_t>(800 + 2 * j + 3 * i);
  // Target intrinsics in fractions of the colour image: the UV map's form.
  const ZpkProjIntrinsics uvIn{rig.colourIn.fx / rig.colourWidth, rig.colourIn.cx / rig.colourWidth,
                               rig.colourIn.fy / rig.colourHeight, rig.colourIn.cy / rig.colourHeight};
  std::vector<float> uv(2 * size.width * size.height), xyz(3 * size.width * size.height);
  ASSERT_EQ(zpkProjMapPlane(depth.data(), size, 2 * size.width, uv.data(), 8 * size.width, rig.r, rig.t,
                            &rig.colourDist, &uvIn, spec.get()),
            ZPK_OK);
  // Without target intrinsics the plane call writes vertices, three floats or 12 bytes per pixel,
  // where the call above wrote two floats or 8 bytes.
  ASSERT_EQ(zpkProjMapPlane(depth.data(), size, 2 * size.width, xyz.data(), 12 * size.width, nullptr, nullptr,
                            nullptr, nullptr, spec.get()),
            ZPK_OK);
  const projtest::Model toColour{&rig.depthIn, &rig.depthDist, rig.r, rig.t, &rig.colourDist, &uvIn};
  const projtest::Model toVertex{&rig.depthIn, &rig.depthDist, nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j) {
      const int k = i * size.width + j;
      const double d = depth[k];
      if (d == 0) {
        // A hole has a different mark in each output: (-1, -1) in the UV map, which no valid
        // fraction can equal, and zeros in the vertices.
        ASSERT_EQ(uv[2 * k], -1.0f);
        ASSERT_EQ(uv[2 * k + 1], -1.0f);
        ASSERT_EQ(xyz[3 * k], 0.0f);
        ASSERT_EQ(xyz[3 * k + 2], 0.0f);
        continue;
      }
      const double p[3] = {double(j), double(i), d};
      double q[2], v[3];
      projtest::mapPointD(toColour, p, q);
      projtest::mapPointD(toVertex, p, v);
      ASSERT_NEAR(uv[2 * k], q[0], 2e-6) << j << "," << i;
      ASSERT_NEAR(uv[2 * k + 1], q[1], 2e-6) << j << "," << i;
      // The tolerance grows with depth, because a ray's relative error is multiplied by it: 2e-3
      // at depth 1000.
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(xyz[3 * k + c], v[c], 2e-6 * d) << j << "," << i;
    }
}

TEST_P(ProjOpenCvTest, RemapMatchesNearestNeighbourRemapAwayFromHalfwayPoints) {
  // A 640 x 480 depth plane into 1280 x 720 and 1920 x 1080 maps reaching past every edge.
  const cv::Size srcSize(640, 480);
  // Source values run from 1 to 65521 and are never 0, so a pixel filled from outside the source
  // cannot be mistaken for a sampled one.
  cv::Mat src(srcSize, CV_16UC1);
  for (int i = 0; i < src.rows; ++i)
    for (int j = 0; j < src.cols; ++j) src.at<uint16_t>(i, j) = static_cast<uint16_t>(1 + (i * 640 + j) % 65521);
  std::mt19937 rng(74);
  // Four pixels past each edge, so that both maps also hold coordinates outside the source on all
  // sides.
  std::uniform_real_distribution<float> ux(-4.0f, 644.0f), uy(-4.0f, 484.0f);
  for (const cv::Size dstSize : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    cv::Mat map(dstSize, CV_32FC2);
    for (int i = 0; i < map.rows; ++i)
      for (int j = 0; j < map.cols; ++j) {
        cv::Vec2f& m = map.at<cv::Vec2f>(i, j);
        for (int c = 0; c < 2; ++c) {
          // A value is nudged when v + 0.5 lies within 0.001 of a whole number. For example
          // 10.4995 becomes 10.5095, which both roundings take to 11.
          float v = c == 0 ? ux(rng) : uy(rng);
          // Half-way points round to even in OpenCV and up here.
          if (std::fabs(v + 0.5f - std::round(v + 0.5f)) < 1e-3f) v += 0.01f;
          m[c] = v;
        }
        if ((i + j) % 53 == 0) m = cv::Vec2f(-1.0f, -1.0f);  // no depth pixel
      }
    // Prefilled with 12345, so that an outside pixel left unwritten differs from the reference's
    // 0.
    cv::Mat ref, out(dstSize, CV_16UC1, cv::Scalar(12345));
    cv::remap(src, ref, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    ASSERT_EQ(zpkProjRemap(src.ptr<uint16_t>(), {src.cols, src.rows}, int32_t(src.step), map.ptr<float>(),
                           int32_t(map.step), out.ptr<uint16_t>(), {out.cols, out.rows}, int32_t(out.step), 1, 0),
              ZPK_OK);
    // Nearest-neighbour sampling copies values, so the comparison is exact and has no tolerance.
    ASSERT_EQ(cv::countNonZero(ref != out), 0) << dstSize;
  }
}

}  // namespace
