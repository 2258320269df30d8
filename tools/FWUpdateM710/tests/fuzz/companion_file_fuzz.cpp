// libFuzzer entry for the ".qbin" companion image reader. With the first byte odd, the input patches
// a sound file (three bytes a patch: a 16-bit offset and the byte written there), so that the
// fuzzer reaches the digest comparison instead of growing a 0x60000-byte image by itself; otherwise
// the rest is the file as it stands.
#include <cstring>
#include <vector>

#include "QarlimUpdater.h"
#include "Sha256.h"
#include "FuzzInput.h"

namespace {

std::vector<uint8_t> soundFile() {
  static const char version[] = "3.1.4.15";
  constexpr size_t n = sizeof version - 1;
  std::vector<uint8_t> file(4 + n + 32 + kQarlimImageSize, 0);
  file[0] = uint8_t(n);
  std::memcpy(file.data() + 4, version, n);
  uint8_t* image = file.data() + 4 + n + 32;
  for (size_t i = 0; i < kQarlimImageSize; ++i) image[i] = uint8_t(i * 7 + (i >> 11));
  Sha256(image, kQarlimImageSize, file.data() + 4 + n);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QarlimUpdater qarlim;
  if (data[0] & 1) {
    static const std::vector<uint8_t> sound = soundFile();
    std::vector<uint8_t> file = sound;
    for (size_t i = 1; i + 3 <= size; i += 3) file[(size_t(data[i]) << 8 | data[i + 1]) % file.size()] = data[i + 2];
    // The second byte's low bits also cut the file short now and then.
    if (size > 1 && (data[1] & 0xF0) == 0xF0) file.resize(file.size() - 1 - data[1] % 16);
    qarlim.LoadQarlimFile(writeFuzzInput(file.data(), file.size()));
  } else {
    qarlim.LoadQarlimFile(writeFuzzInput(data + 1, size - 1));
  }
  return 0;
}
