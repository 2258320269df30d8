// Every left/right/Z mode the simulated camera offers streams its own picture: one frame of each,
// compared with the camera's scene at the intrinsics the library reports for that mode.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hxdevice/HXDeviceMgr.h"
#include "live/HX7Impl.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoScene.h"

namespace {

constexpr double kEdge = 10.0;  // mm of depth range in a 3 x 3 neighbourhood

simcam::Vec3 rayOf(double x, double y, const HXCalibIntrinsicsRectified& m) {
  const double rx = (x - m.rpx) / m.rfx, ry = (y - m.rpy) / m.rfy, n = std::sqrt(rx * rx + ry * ry + 1);
  return {rx / n, ry / n, 1 / n};
}

// Mean depth error in mm away from depth edges, and the number of pixels it covers.
std::pair<double, int64_t> depthError(const uint16_t* z, int w, int h, const HXCalibIntrinsicsRectified& m,
                                      const simcam::Scene& scene) {
  std::vector<double> truth(size_t(w) * size_t(h));
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u)
      truth[size_t(v) * size_t(w) + size_t(u)] =
          simcam::groundTruthDepth(scene, u, v, {m.rfx, m.rfy, m.rpx, m.rpy, m.rw, m.rh});
  double sum = 0;
  int64_t n = 0;
  for (int v = 1; v + 1 < h; ++v)
    for (int u = 1; u + 1 < w; ++u) {
      double low = 1e9, high = 0;
      for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
          const double t = truth[size_t(v + dv) * size_t(w) + size_t(u + du)];
          low = std::min(low, t), high = std::max(high, t);
        }
      if (low <= 0 || high - low > kEdge) continue;
      sum += std::fabs(z[size_t(v) * size_t(w) + size_t(u)] - truth[size_t(v) * size_t(w) + size_t(u)]);
      ++n;
    }
  return {n ? sum / double(n) : INFINITY, n};
}

// Brightness of one imager's pixel as a fraction of its format's full scale.
double brightness(const uint8_t* image, HXPixelFormat format, int index, bool right) {
  const uint8_t* p = nullptr;
  switch (format) {
    case HX_LUMINANCE8: return image[index] / 255.0;
    case HX_LUMINANCE16: {
      uint16_t v;
      std::memcpy(&v, image + 2 * index, 2);
      return v / 65535.0;
    }
    case HX_NATIVE_RL_LUMINANCE8: return image[2 * index + (right ? 1 : 0)] / 255.0;
    case HX_NATIVE_RL_LUMINANCE12:  // the right sample first
      p = image + 3 * index;
      return (right ? (p[0] | (p[1] & 0xF) << 8) : (p[1] >> 4 | p[2] << 4)) / 4095.0;
    case HX_NATIVE_RL_LUMINANCE16: {
      uint16_t v;
      std::memcpy(&v, image + 4 * index + (right ? 2 : 0), 2);
      return v / 65535.0;
    }
    default: return NAN;
  }
}

// Mean difference, in fractions of full brightness, between the scene's shade along each rectified
// pixel's ray and the image of the left (or right) imager, scaled by the one factor that fits them
// best (formats carry 8, 10, 12 or 16 bits in various places).
double pictureError(const uint8_t* image, HXPixelFormat format, const HXCalibIntrinsicsRectified& m, double baseline,
                    bool right, const simcam::Scene& scene) {
  const simcam::Vec3 centre{right ? -baseline : 0.0, 0, 0};
  std::vector<std::pair<double, double>> seen;  // image, scene
  for (uint32_t y = 0; y < m.rh; y += 3)
    for (uint32_t x = 0; x < m.rw; x += 3) {
      const simcam::Vec3 d = rayOf(x, y, m);
      uint8_t albedo = 0;
      const double t = scene.hit(centre, d, &albedo);
      const double want =
          t < 0 ? 0.0 : scene.shade({centre.x + d.x * t, centre.y + d.y * t, centre.z + d.z * t}, albedo) / 255.0;
      seen.emplace_back(brightness(image, format, int(y * m.rw + x), right), want);
    }
  double cross = 0, square = 0;
  for (const auto& [got, want] : seen) cross += got * want, square += got * got;
  if (!(square > 0)) return INFINITY;
  const double scale = cross / square;
  double sum = 0;
  for (const auto& [got, want] : seen) sum += std::fabs(scale * got - want);
  return sum / double(seen.size());
}

class ModePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    HXDeviceMgr::instance().rescan();
    simcam::CameraRegistry::instance().clear();
    simcam = simcam::Camera::create({});
    ASSERT_TRUE(simcam::CameraRegistry::instance().attach(simcam));
    HXDeviceMgr::instance().rescan();
    ASSERT_TRUE(camera.openDevice(static_cast<int>(simcam->serial()))) << camera.getLastErrorText();
    ASSERT_TRUE(camera.probeConfiguration()) << camera.getLastErrorText();
  }
  void TearDown() override {
    camera.closeDevice();
    simcam::CameraRegistry::instance().clear();
    HXDeviceMgr::instance().rescan();
  }
  std::shared_ptr<simcam::Camera> simcam;
  HX7Impl camera;
};

TEST_F(ModePictures, EveryDepthAndLeftRightModeShowsTheSceneAtItsOwnIntrinsics) {
  const simcam::Scene scene = simcam::Scene::standard();
  std::set<std::tuple<bool, int, int, int>> seen;  // a picture per size and format, whatever the rate
  std::set<std::pair<int, int>> depthSizes;
  for (bool rectified : {false, true}) {
    for (int i = 0; i < camera.getLRZResolutionModeCount(rectified); ++i) {
      int w = 0, h = 0, fps = 0;
      HXPixelFormat format = HX_LUMINANCE8;
      ASSERT_TRUE(camera.getLRZResolutionMode(rectified, i, w, h, fps, format)) << camera.getLastErrorText();
      if (!seen.insert({rectified, w, h, int(format)}).second) continue;
      depthSizes.insert({w, h});
      SCOPED_TRACE(std::string(rectified ? "rectified " : "") + std::to_string(w) + "x" + std::to_string(h) + "@" +
                   std::to_string(fps) + " format " + std::to_string(int(format)));
      ASSERT_TRUE(camera.setLRZResolutionMode(rectified, w, h, fps, format)) << camera.getLastErrorText();
      ASSERT_TRUE(camera.enableZ(true));
      ASSERT_TRUE(camera.enableLeft(true));
      ASSERT_TRUE(camera.enableRight(true));
      ASSERT_TRUE(camera.enableLRCrop(false));
      ASSERT_TRUE(camera.startCapture()) << camera.getLastErrorText();
      ASSERT_TRUE(camera.grab()) << camera.getLastErrorText();

      HXCalibIntrinsicsRectified z{};
      ASSERT_TRUE(camera.getCalibIntrinsicsZ(z)) << camera.getLastErrorText();
      ASSERT_EQ(camera.getZWidth(), w);
      ASSERT_EQ(camera.getZHeight(), h);
      ASSERT_EQ(z.rw, uint32_t(w));
      const auto [error, pixels] =
          depthError(static_cast<const uint16_t*>(camera.getZImage()), w, h, z, scene);
      EXPECT_LT(error, 1.0) << "mean depth error in mm over " << pixels << " pixels";
      EXPECT_GT(pixels, int64_t(w) * h / 2);

      if (rectified) {
        HXCalibIntrinsicsRectified lr{};
        ASSERT_TRUE(camera.getCalibIntrinsicsRectLeftRight(lr)) << camera.getLastErrorText();
        ASSERT_EQ(camera.getLRWidth(), int(lr.rw));
        ASSERT_EQ(camera.getLRHeight(), int(lr.rh));
        double baseline = 0;
        ASSERT_TRUE(camera.getCalibExtrinsicsRectLeftToRectRight(baseline));
        for (bool right : {false, true}) {
          const auto* image = static_cast<const uint8_t*>(right ? camera.getRightImage() : camera.getLeftImage());
          ASSERT_NE(image, nullptr);
          // The scene's speckles are 6 mm: a picture of another geometry differs by about 0.1.
          EXPECT_LT(pictureError(image, camera.getLRPixelFormat(), lr, baseline, right, scene), 0.01)
              << (right ? "right" : "left");
        }
      }
      ASSERT_TRUE(camera.stopCapture()) << camera.getLastErrorText();
    }
  }
  EXPECT_EQ(depthSizes, (std::set<std::pair<int, int>>{{628, 468}, {480, 360}, {320, 240}}));
}

}  // namespace
