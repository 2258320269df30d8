// Fuzzes the image file readers. The first byte picks the reader and the destination size (the
// needed size - 1, the needed size, or far more); the rest is the file, reached through a
// memory file's /proc path so that nothing touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "imagefiles/PngIO.h"
#include "imagefiles/PnmIO.h"

namespace {
// Larger images are read into a one-byte destination: the refusal path only.
constexpr uint64_t kMaxDestination = 16u << 20;

int memoryFile() {
  static const int fd = ::memfd_create("imagefile", MFD_CLOEXEC);
  return fd;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int fd = memoryFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) {
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int reader = data[0] % 6;
  const int sizing = (data[0] / 6) % 3;

  int width = 0;
  int height = 0;
  uint64_t needed = 0;
  PngFileReader png;
  int depth = 0;
  int type = 0;
  if (reader < 3) {
    if (read_pm_dims(path.c_str(), &width, &height) != 0) {
      width = 1;
      height = 1;
    }
    needed = uint64_t(width) * uint64_t(height) * (reader == 0 ? 1 : reader == 1 ? 3 : 2);
  } else {
    if (!png.readInfo(path.c_str(), &width, &height, &depth, &type)) {
      width = 1;
      height = 1;
    }
    needed = uint64_t(width) * uint64_t(height) * (reader == 3 ? 1 : reader == 4 ? 3 : 2);
  }
  uint64_t bytes = sizing == 0 ? needed - 1 : sizing == 1 ? needed : needed + 4096;
  if (bytes > kMaxDestination) bytes = 1;
  // Exactly `bytes` long, so ASan sees any write past the size given.
  std::unique_ptr<unsigned char[]> storage(new unsigned char[bytes > 0 ? bytes : 1]);
  unsigned char* destination = storage.get();
  auto* samples = reinterpret_cast<uint16_t*>(destination);  // new[] memory suits any scalar
  int w = 0;
  int h = 0;
  switch (reader) {
    case 0: read_pgm_image_and_dim(path.c_str(), destination, bytes, &w, &h); break;
    case 1: read_ppm_image_and_dim(path.c_str(), destination, bytes, &w, &h); break;
    case 2: read_psm_image_and_dim(path.c_str(), samples, bytes, &w, &h); break;
    case 3: png.readGray8(path.c_str(), destination, bytes); break;
    case 4: png.readRGB8(path.c_str(), destination, bytes); break;
    default: png.readGray16(path.c_str(), samples, bytes); break;
  }
  return 0;
}
