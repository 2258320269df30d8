/*
 * Judges the frames of one stream and tracks their numbering. configure sets where to look and
 * restarts the sequence; Checkup then takes the number from the appended words, from bits carried
 * in the image or from a local counter, and rejects the frame when a tested word is wrong. Only
 * frames that pass go on to the comparison with the previous number, so the sequence state skips
 * over bad ones. Gaps and repeats are logged and do not reject a frame.
 */
#include "device/Dinghy.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/HXLog.h"

namespace {

// Builds the little-endian word byte by byte, so the trailer needs no alignment: bytes 01 02 03 04
// give 0x04030201.
uint32_t wordAt(const uint8_t* trailer, int index) {
  const uint8_t* p = trailer + 4 * index;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Formats only when the error level is on: this runs for every frame.
template <size_t N, class... Args>
void logError(const char* format, Args... args) {
  const auto& logger = hxLogger();
  if (!logger->isErrorEnabled()) return;
  char text[N];
  std::snprintf(text, sizeof text, format, args...);
  LOG4CXX_ERROR(logger, text);
}

// The trailer's start, or null when its words do not all lie inside the image.
const uint8_t* trailerAt(const uint8_t* data, size_t length, long long offset) {
  // The offset is compared with the length first, so the subtraction cannot wrap. With 100 bytes,
  // offset 40 leaves exactly the 60 needed and 41 gives null.
  if (data == nullptr || offset < 0 || size_t(offset) > length || length - size_t(offset) < CDinghy::kTrailerBytes)
    return nullptr;
  return data + offset;
}

}  // namespace

CDinghy::CDinghy(int stream) : stream_(stream) {}

void CDinghy::configure(int trailerOffset, bool embeddedCount, bool localCount, int step) {
  trailerOffset_ = trailerOffset;
  embeddedCount_ = embeddedCount;
  localCount_ = localCount;
  step_ = step;
  localCounter_ = 0;
  // lastFrameNumber_ keeps its old value; this flag stops Checkup from comparing with it.
  firstFrame_ = true;
}

const char* CDinghy::streamName(int stream) {
  switch (stream) {
    case 0: return "Quorin(R) Tavrix(TM) 3D Camera (M710) Depth";
    case 1: return "Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right";
    case 2: return "Quorin(R) Tavrix(TM) 3D Camera (M710) RGB";
    default: return "";
  }
}

uint32_t CDinghy::embeddedNumber(const uint8_t* at) {
  uint32_t number = 0;
  for (int i = 0; i < 32; ++i) {
    // Each pair is swapped: i = 2 gives bit 28 and i = 3 gives bit 29. The last byte read is
    // at[62], and the caller must have checked that it exists.
    const int bit = (i % 2 == 0) ? 30 - i : 32 - i;
    number |= uint32_t(at[2 * i] & 1) << bit;
  }
  return number;
}

int CDinghy::Checkup(const uint8_t* data, size_t length) {
  bool problem = false;
  int frameNumber = -1;
  const uint8_t* trailer = nullptr;

  switch (stream_) {
    case 0:
    case 1: {
      const bool depth = stream_ == 0;
      const char* tag = depth ? "Z" : "LR";
      trailer = trailerAt(data, length, depth ? 2LL * trailerOffset_ : trailerOffset_);
      if (trailer == nullptr) {
        logError<256>("%s frame too short for its trailer: %zu bytes, trailer at %d\n", tag, length,
                      depth ? 2 * trailerOffset_ : trailerOffset_);
        return -1;
      }
      // Later checks still run after a failure, so one bad frame logs each fault found.
      if (wordAt(trailer, 0) != (depth ? kDepthMagic : kLRMagic)) {
        logError<256>("%s bad magic: frameNumber %d, REC magic 0x%x, cam 0x%x frame 0x%x\n", tag,
                      int(wordAt(trailer, 1)), wordAt(trailer, 0), wordAt(trailer, 9), wordAt(trailer, 2));
        problem = true;
      }
      if (wordAt(trailer, 2) != 0) {
        logError<256>("%s frame status 0x%x\n", tag, wordAt(trailer, 2));
        problem = true;
      }
      if (wordAt(trailer, 14) != 0) {
        logError<256>("%s VDF status 0x%x\n", tag, wordAt(trailer, 14));
        problem = true;
      }
      if (!depth && wordAt(trailer, 9) != 0) {
        logError<256>("LR CAM Module status 0x%x\n", wordAt(trailer, 9));
        problem = true;
      }
      break;
    }
    case 2:
      // The local count wins over the embedded one and reads no image bytes, so even null data
      // gets a number, starting at 1 after configure.
      if (localCount_) {
        frameNumber = ++localCounter_;
      } else if (embeddedCount_) {
        if (data == nullptr || trailerOffset_ < 0 || size_t(trailerOffset_) > length ||
            length - size_t(trailerOffset_) < kEmbeddedCountBytes) {
          logError<256>("Web frame too short for its embedded count: %zu bytes, count at %d\n", length,
                        trailerOffset_);
          return -1;
        }
        frameNumber = int(embeddedNumber(data + trailerOffset_));
      } else {
        trailer = trailerAt(data, length, trailerOffset_);
        if (trailer == nullptr) {
          logError<256>("Web frame too short for its trailer: %zu bytes, trailer at %d\n", length, trailerOffset_);
          return -1;
        }
        if (wordAt(trailer, 0) != kThirdMagic) {
          logError<256>("Web bad magic: frameNumber %d, REC magic 0x%x, cam 0x%x frame 0x%x\n",
                        int(wordAt(trailer, 1)), wordAt(trailer, 0), wordAt(trailer, 9), wordAt(trailer, 2));
          problem = true;
        }
        if (wordAt(trailer, 14) != 0) {
          logError<256>("Web VDF status 0x%x\n", wordAt(trailer, 14));
          problem = true;
        }
      }
      break;
    default:
      throw std::runtime_error("Invalid device number");
  }

  if (problem) return -1;
  // trailer is still null when the number came from a count, which must not be overwritten.
  if (trailer != nullptr) frameNumber = int(wordAt(trailer, 1));

  if (firstFrame_) {
    firstFrame_ = false;
    lastFrameNumber_ = frameNumber;
    return frameNumber;
  }
  // A counter word of 0xFFFFFFFF also converts to -1, the bad-frame result, so it cannot pass as a
  // number here.
  if (frameNumber == -1) {
    logError<128>("Bad Frame Count for %s", streamName(stream_));
    return -1;
  }
  // With step 2 after frame 10, 12 is silent, 10 is logged as a repeat and 13 as a drop.
  if (frameNumber == lastFrameNumber_) {
    logError<128>("Repeated frame %d", frameNumber);
  } else if (uint32_t(frameNumber) != uint32_t(lastFrameNumber_) + uint32_t(step_)) {
    // Unsigned arithmetic: the camera's counter wraps.
    logError<128>("%d frame(s) dropped for %s after frame %d", int(uint32_t(frameNumber) - uint32_t(lastFrameNumber_)),
                  streamName(stream_), lastFrameNumber_);
  }
  lastFrameNumber_ = frameNumber;
  return frameNumber;
}
