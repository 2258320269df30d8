// Writes every image kind at every round-trip size into a folder, each beside the raw bytes a
// decoder must produce, and lists them in "manifest.txt" for check_corpus.py.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ImageTestSupport.h"
#include "imagefiles/PngIO.h"
#include "imagefiles/PnmIO.h"
#include "imagefiles/shmemIO.h"

namespace {
// Fills gray, RGB, BGRA and 16-bit buffers with patterns for each size, writes them through the
// PNG and PNM writers and passes each result to record, which stores the expected bytes and adds a
// manifest line. The manifest stream, the folder and the failure flag are shared at file scope, so
// main sets the folder and opens the manifest before the first record call. A failed write does
// not stop the run: its image is left out of the manifest and the exit code becomes 1.
std::ofstream manifest;
std::string folder;
bool failed = false;

// The raw bytes are stored as they lie in memory, so 16-bit samples keep the byte order of the
// machine that ran this.
void record(bool ok, const std::string& kind, const std::string& name, const void* raw, size_t bytes,
            const imagetest::Size& size) {
  if (!ok) {
    std::fprintf(stderr, "writing %s failed\n", name.c_str());
    failed = true;
    return;
  }
  imagetest::writeBytes(folder + "/" + name + ".raw", std::string(static_cast<const char*>(raw), bytes));
  // A line reads, for example, "png gray8-mapped-1x37.png gray8-mapped-1x37.png.raw 1 37".
  manifest << kind << ' ' << name << ' ' << name << ".raw " << size.width << ' ' << size.height << '\n';
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  // Everything already in the folder is deleted, so the argument must not name a folder with other
  // content.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  manifest.open(folder + "/manifest.txt");
  PngFileWriter writer;
  unsigned seed = 1;
  for (const imagetest::Size& size : imagetest::roundTripSizes()) {
    const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    // Each buffer gets its own seed, 1 to 4 for the first size and 5 to 8 for the second, so no
    // two images share a pattern.
    const auto gray = imagetest::patternBytes(pixels, seed++);
    const auto rgb = imagetest::patternBytes(pixels * 3, seed++);
    const auto bgra = imagetest::patternBytes(pixels * 4, seed++);
    const auto gray16 = imagetest::patternSamples(pixels, seed++);
    // The BGRA writer's file decodes as RGBA, so the expected bytes have the first and third byte
    // of each pixel swapped.
    auto rgba = bgra;
    for (size_t i = 0; i < pixels; ++i) std::swap(rgba[i * 4], rgba[i * 4 + 2]);
    const auto path = [&](const std::string& name) { return folder + "/" + name; };

    for (bool direct : {false, true}) {
      direct ? directPngWritingOn() : directPngWritingOff();
      const std::string how = direct ? "direct" : "mapped";
      std::string name = "gray8-" + how + "-" + tag + ".png";
      record(writer.writeGray8(path(name).c_str(), size.width, size.height, gray.data(), 0), "png", name, gray.data(),
             gray.size(), size);
      name = "gray16-" + how + "-" + tag + ".png";
      record(writer.writeGray16(path(name).c_str(), size.width, size.height, gray16.data(), 0), "png16", name,
             gray16.data(), gray16.size() * 2, size);
      name = "rgb8-" + how + "-" + tag + ".png";
      record(writer.writeRGB8(path(name).c_str(), size.width, size.height, rgb.data(), 0), "png", name, rgb.data(),
             rgb.size(), size);
    }
    // The loop ends with direct writing on, and BGRA has no direct form.
    directPngWritingOff();
    std::string name = "bgra8-mapped-" + tag + ".png";
    record(writer.writeBGRA8(path(name).c_str(), size.width, size.height, bgra.data(), 0), "png", name, rgba.data(),
           rgba.size(), size);
    // A compressed PNG too, at the level a caller might pick.
    name = "gray8-level6-" + tag + ".png";
    record(writeGray8PngMapped(path(name).c_str(), size.width, size.height, gray.data(), 6), "png", name, gray.data(),
           gray.size(), size);

    name = "stream-" + tag + ".pgm";
    // The PNM writers return 0 on success where the PNG writers return true, hence the comparison.
    record(save_image_to_pgm_file(path(name).c_str(), gray.data(), size.width, size.height) == 0, "pnm", name,
           gray.data(), gray.size(), size);
    name = "stream-" + tag + ".ppm";
    record(save_image_to_ppm_file(path(name).c_str(), rgb.data(), size.width, size.height) == 0, "pnm", name,
           rgb.data(), rgb.size(), size);
    name = "stream-" + tag + ".psm";
    record(save_image_to_psm_file(path(name).c_str(), gray16.data(), size.width, size.height, 65535) == 0, "p9", name,
           gray16.data(), gray16.size() * 2, size);
    name = "mapped-" + tag + ".pgm";
    record(writeGray8PnmMapped(path(name).c_str(), gray.data(), size.width, size.height) == 0, "pnm", name,
           gray.data(), gray.size(), size);
    name = "mapped-" + tag + ".ppm";
    record(writeRGB8PnmMapped(path(name).c_str(), rgb.data(), size.width, size.height) == 0, "pnm", name, rgb.data(),
           rgb.size(), size);
    name = "mapped-" + tag + ".psm";
    record(writeGray16PnmMapped(path(name).c_str(), gray16.data(), size.width, size.height, 4095) == 0, "p9", name,
           gray16.data(), gray16.size() * 2, size);
  }
  manifest.close();
  // The stream is tested after the close, so a failed open or a failed flush of the last lines
  // also gives 1.
  return failed || !manifest ? 1 : 0;
}
