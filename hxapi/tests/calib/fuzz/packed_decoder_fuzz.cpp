// libFuzzer entry for the packed calibration decoder. The first byte chooses between a raw
// block of any length and patches over a sound block of version 0, 1 or 2, so that the fuzzer
// reaches the conversions and the checks at once instead of growing 1664 bytes by itself.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CalibTestSupport.h"
#include "PackedDecoderCheck.h"

namespace {

std::vector<uint8_t> soundBlock(unsigned version) {
  CalibRectParameters c = goodRecord();
  std::vector<uint8_t> block(kCalibRectPackedSizeV0, 0);
  if (version == 0) {
    BlockBuilder b(kCalibRectPackedSizeV0);
    b.u16(4, 1).u16(6, 1).u16(8, 1).u16(10, 1).u32(68, 640).u32(72, 480).f32(12, 600.0f);
    return b.bytes();
  }
  c.versionNumber = version;
  int written = 0;
  saveCalibRectParametersMem(c, block.data(), written);
  block.resize(kCalibRectPackedSize);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    checkPackedBlock(data, size);
    return 0;
  }
  static const std::vector<uint8_t> sound[3] = {soundBlock(0), soundBlock(1), soundBlock(2)};
  std::vector<uint8_t> block = sound[(mode >> 1) % 3];
  for (std::size_t i = 0; i + 3 <= size; i += 3)
    block[((std::size_t{data[i]} << 8) | data[i + 1]) % block.size()] = data[i + 2];
  checkPackedBlock(block.data(), block.size());
  return 0;
}
