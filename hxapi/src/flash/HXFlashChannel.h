#pragma once
// The part of the camera transport that flash access needs: 256-byte command blocks and the page
// transfers on extension-unit control 1. The device transport provides it; tests may give their own.

#include <cstdint>

class HXFlashChannel {
public:
  virtual ~HXFlashChannel() = default;
  // Writes the block and reads the 256-byte reply; false when a transfer failed or the camera
  // answered that the command failed.
  virtual bool sendCommand(const uint8_t* block, uint8_t* reply) = 0;
  virtual bool xuRead(uint32_t control, void* buffer, uint32_t& length) = 0;
  virtual bool xuWrite(uint32_t control, const void* buffer, uint32_t length) = 0;
  virtual uint32_t nextSequenceNumber() = 0;
};
