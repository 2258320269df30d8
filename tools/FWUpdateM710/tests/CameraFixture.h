#pragma once
// A simulated camera attached to the host with the tool's flash access over it, a signing key the
// tool trusts through HX_FIRMWARE_KEY, and firmware files built from images.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FirmwareSignature.h"
#include "FirmwareUpdater.h"
#include "TestKey.h"
#include "device/HXUVC.h"
#include "flash/HXFlash.h"
#include "platform/clock.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Wire.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the plain RSA calls are the clearest here

namespace fwtest {

using Bytes = std::vector<uint8_t>;

inline Bytes sha256(const uint8_t* data, size_t n) {
  Bytes d(32);
  SHA256(data, n, d.data());
  return d;
}

// The file `name` in `dir` holding `content`; returns its path.
inline std::string writeFileIn(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Keys are slow to make: the tool's and a stranger's, once per program.
inline const Key& toolKey() {
  static const Key k = Key::generate();
  return k;
}
inline const Key& otherKey() {
  static const Key k = Key::generate();
  return k;
}

// The two images of a firmware file; the 64 KB image names its version as the camera expects.
struct Firmware {
  std::string version;
  Bytes image64, image256;

  static Firmware make(const std::string& version, uint32_t size64, uint32_t size256, uint32_t seed) {
    Firmware f{version, Bytes(size64), Bytes(size256)};
    uint32_t x = seed;
    for (auto* image : {&f.image64, &f.image256})
      for (auto& b : *image) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    std::memcpy(f.image64.data(), simcam::kFirmwareVersionTag, 8);
    std::memset(f.image64.data() + 8, 0, 16);
    std::memcpy(f.image64.data() + 8, version.data(), std::min<size_t>(16, version.size()));
    return f;
  }
  Bytes digest64() const { return sha256(image64.data(), image64.size()); }
  Bytes digest256() const { return sha256(image256.data(), image256.size()); }

  enum class Signing { None, Good, WrongDigests, OtherKey, CutShort };

  // The ".qhex" text: version line (with the signature blocks), address and data records.
  std::string hexText(Signing signing) const {
    std::string out = version;
    if (signing != Signing::None) {
      Bytes first, second;
      switch (signing) {
        case Signing::Good: first = toolKey().sign(digest64()), second = toolKey().sign(digest256()); break;
        case Signing::WrongDigests:
          first = toolKey().sign(digest256()), second = toolKey().sign(digest64());
          break;
        default: first = otherKey().sign(digest64()), second = otherKey().sign(digest256()); break;
      }
      out += '.';
      char buf[4];
      const int bytes = signing == Signing::CutShort ? 300 : 512;
      for (int i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", i < 256 ? first[size_t(i)] : second[size_t(i - 256)]);
        out += buf;
      }
    }
    out += '\n';
    auto record = [&](uint32_t type, uint32_t offset, const uint8_t* data, size_t n) {
      char buf[16];
      uint32_t sum = uint32_t(n) + (offset >> 8) + (offset & 0xFF) + type;
      std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(n), unsigned(offset), unsigned(type));
      out += buf;
      for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
        sum += data[i];
      }
      std::snprintf(buf, sizeof buf, "%02X\n", unsigned(-sum & 0xFF));
      out += buf;
    };
    auto images = [&](const Bytes& image, uint32_t base) {
      uint32_t upper = 0xFFFFFFFF;
      for (size_t at = 0; at < image.size(); at += 16) {
        const uint32_t address = base + uint32_t(at);
        if ((address >> 16) != upper) {
          upper = address >> 16;
          const uint8_t u[2] = {uint8_t(upper >> 8), uint8_t(upper)};
          record(4, 0, u, 2);
        }
        record(0, address & 0xFFFF, image.data() + at, std::min<size_t>(16, image.size() - at));
      }
    };
    images(image64, kImage64Base);
    images(image256, kImage256Base);
    out += ":00000001FF\n";
    return out;
  }
};

class CameraFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ::unsetenv("HX_SIMCAM_CONFIG");
    // A parameterised test's name holds a '/': one folder, not a parent left behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = ::testing::TempDir() + "fwcam_" + std::to_string(::getpid()) + "_" + name;
    ::mkdir(dir.c_str(), 0700);
    const std::string key = dir + "/key.bin";
    std::ofstream(key, std::ios::binary)
        .write(reinterpret_cast<const char*>(toolKey().block.data()), std::streamsize(kKeyBlockSize));
    ::setenv("HX_FIRMWARE_KEY", key.c_str(), 1);
    ::setenv("HX_FIRMWARE_STATE_DIR", (dir + "/state").c_str(), 1);
  }
  void TearDown() override {
    flash.reset();
    simcam::CameraRegistry::instance().clear();
    ::unsetenv("HX_FIRMWARE_KEY");
    ::unsetenv("HX_FIRMWARE_STATE_DIR");
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // The firmware key as a run of the tool reads it, from HX_FIRMWARE_KEY as it stands.
  static FirmwareKey runKey() {
    FirmwareKey key;
    std::string why;
    EXPECT_TRUE(LoadFirmwareKey(key, why)) << why;
    return key;
  }

  void makeCamera(uint32_t statusFlags = 0, uint32_t serial = 1000001) {
    flash.reset();
    simcam::CameraRegistry::instance().clear();
    simcam::CameraConfig config;
    config.serial = serial;
    config.statusFlags = statusFlags;
    config.clock = clock;
    camera = simcam::Camera::create(config);
    ASSERT_TRUE(simcam::CameraRegistry::instance().attach(camera));
    openFlash();
  }
  // A new flash access: after a restart the old one's objects answer no more.
  void openFlash() {
    flash.reset();
    flash = std::make_unique<HXFlash>(static_cast<HXUVC*>(nullptr));
    ASSERT_TRUE(flash->isOpened());
    // A failed transfer fails at once: the camera's faults are counted per transfer.
    flash->uvc()->setRetries(1, 0);
  }
  void restartAndReopen() {
    clock->advance(std::chrono::seconds(2));
    openFlash();
  }

  std::string writeFile(const std::string& name, const std::string& text) { return writeFileIn(dir, name, text); }
  std::string writeFile(const std::string& name, const Bytes& bytes) {
    return writeFileIn(dir, name, std::string(bytes.begin(), bytes.end()));
  }
  Bytes flashBytes(uint32_t address = 0, uint32_t length = simcam::kFlashSize) const {
    return camera->readFlash(address, length);
  }
  void setSector(uint32_t address, const Bytes& head) {
    Bytes sector(simcam::kSectorSize, 0xFF);
    std::copy(head.begin(), head.end(), sector.begin());
    camera->writeFlashRaw(address, sector);
  }

  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::shared_ptr<simcam::Camera> camera;
  std::unique_ptr<HXFlash> flash;
  std::string dir;
};

}  // namespace fwtest
