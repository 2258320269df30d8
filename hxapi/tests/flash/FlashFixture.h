/*
 * Gives each test a fresh simulated camera with a logging channel and the flash access stacked on
 * it. Tests check results through the camera's raw flash, past the code under test.
 */
#pragma once
// A simulated camera, a flash channel to it and the flash access over that channel.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimChannel.h"
#include "flash/HXFlash.h"
#include "platform/clock.h"
#include "simcam/Camera.h"

namespace flashtest {

inline uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class FlashFixture : public ::testing::Test {
protected:
  void SetUp() override { makeCamera(false); }

  void makeCamera(bool blank) {
    // Torn down from the top: the flash was built on the channel, the channel on the old camera.
    flash.reset();
    channel.reset();
    simcam::CameraConfig config;
    config.clock = std::make_shared<platform::FakeClock>();
    config.blankFlash = blank;
    camera = simcam::Camera::create(config);
    channel = std::make_unique<SimChannel>(*camera);
    flash = std::make_unique<HXFlash>(*channel);
    // Log indexes and counts in a test start after the set-up.
    channel->log.clear();
  }

  uint32_t flashWord(uint32_t address) const { return le32(camera->readFlash(address, 4), 0); }

  std::shared_ptr<simcam::Camera> camera;
  std::unique_ptr<SimChannel> channel;
  std::unique_ptr<HXFlash> flash;
};

}  // namespace flashtest
