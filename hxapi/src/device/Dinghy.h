#pragma once
// Frame trailer check of one stream: validates the words the camera appends to a frame, or derives
// the frame number of a Third frame, and watches the frame numbers for drops and repeats.
//
// Threads: checkup runs on the stream's Media Foundation worker thread, one frame at a time;
// configure runs on the caller's thread while the stream is not delivering. No lock.

#include <cstddef>
#include <cstdint>

class CDinghy {
 public:
  static constexpr uint32_t kDepthMagic = 0x04030201;
  static constexpr uint32_t kLRMagic = 0x08070605;
  static constexpr uint32_t kThirdMagic = 0x8A8B8C8D;
  static constexpr size_t kTrailerBytes = 15 * 4;  // words 0 to 14
  static constexpr size_t kEmbeddedCountBytes = 63;  // bit 0 of bytes 0, 2, ... 62

  // stream: 0 depth, 1 left/right, 2 Third.
  explicit CDinghy(int stream);

  // Restarts the sequence: the next accepted frame is a first frame; the local count becomes 0.
  // trailerOffset counts 16-bit pixels on the depth stream and bytes on the others.
  void configure(int trailerOffset, bool embeddedCount, bool localCount, int step);

  // The frame number, or -1 for a bad frame (logged). `length` is the number of image bytes at
  // `data`: a trailer or embedded count that does not lie inside them makes the frame bad.
  // Throws std::runtime_error "Invalid device number" for a stream outside 0 to 2.
  int Checkup(const uint8_t* data, size_t length);

  int stream() const { return stream_; }
  int trailerOffset() const { return trailerOffset_; }

  // The number embedded in a Third image: bit 0 of 32 bytes at a stride of 2 from `at`, most
  // significant pairs first (bytes 0 and 2 carry bits 30 and 31, bytes 60 and 62 bits 0 and 1).
  static uint32_t embeddedNumber(const uint8_t* at);
  // The friendly name used in the sequence messages.
  static const char* streamName(int stream);

 private:
  int stream_;
  int trailerOffset_ = 0;
  bool embeddedCount_ = false;
  bool localCount_ = false;
  int localCounter_ = 0;
  bool firstFrame_ = true;
  int lastFrameNumber_ = 0;
  int step_ = 1;
};
