// Image files of recordings at level 0, each beside the plain library call it stands in for:
// gray 8 at 640x480, gray 16 at 628x468, RGB8 and BGRA8 at 1920x1080. Pairs: encodePngToMemory
// and plain libpng into memory; the mapped PNG write and libpng to a FILE* (and fwrite of the raw
// bytes); the PNM writers and fwrite; the PNG reader and png_read_image; the PNM readers and fread.
// Files go to a scratch folder (bench_support.h: /dev/shm unless TMPDIR names another), removed at
// exit; a write never lands on a file that is still there from the iteration before.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imagefiles/PngIO.h"
#include "imagefiles/PngOutput.h"
#include "imagefiles/PnmIO.h"
#include "imagefiles/shmemIO.h"

namespace {

// Times image writes and reads in pairs, a library call against a plain equivalent, on four
// generated noise images. The benchmark argument is an index into the list that images() builds
// once, so both halves of a pair work on the same pixels. The write benchmarks create a file,
// close it and remove it untimed through removeUntimed(). The read benchmarks first make their
// file with mappedWrite() or pnmWrite() and then read it repeatedly into one buffer. counters()
// reports raw pixel bytes, which makes PNG, PNM and raw throughput comparable.
struct Image {
  const char* name;
  int width;
  int height;
  int channels;
  int bytesPerSample;
  int colourType;
  bool bgr;
  std::vector<unsigned char> pixels;
  size_t bytes() const { return pixels.size(); }
};

// The list is built on the first call and shared by the benchmarks afterwards. Its order is part
// of the interface: the DenseRange arguments at the end are indices into it, and a range ending at
// 2 leaves out bgra8 because that entry is last.
std::vector<Image>& images() {
  static std::vector<Image> list = [] {
    std::vector<Image> l = {{"gray8", 640, 480, 1, 1, 0, false, {}},
                            {"gray16", 628, 468, 1, 2, 0, false, {}},
                            {"rgb8", 1920, 1080, 3, 1, 2, false, {}},
                            {"bgra8", 1920, 1080, 4, 1, 6, true, {}}};
    for (Image& image : l) {
      // The width is widened to size_t first, so the product is computed in that type. For gray16
      // it gives 628 * 468 * 1 * 2 = 587808 bytes.
      image.pixels.resize(size_t(image.width) * image.height * image.channels * image.bytesPerSample);
      // The generator restarts from the same seed for each image, so the pixels are the same in
      // every run and timings can be compared. The top byte of the state is taken because the low
      // bits of such a generator repeat with short periods.
      uint32_t x = 12345;
      for (auto& b : image.pixels) b = static_cast<unsigned char>((x = x * 1664525u + 1013904223u) >> 24);
    }
    return l;
  }();
  return list;
}

struct Folder {
  bench::ScratchFolder scratch{"hx-imagefiles-bench"};
  // The benchmarks put their own prefix before the image name, such as "mapped-" or "read-", so a
  // file kept for reading is not overwritten or removed by another benchmark.
  std::string file(const std::string& name) const { return (scratch.path() / name).string(); }
};
const Folder& folder() {
  // Built at the first request for a path and destroyed at normal process exit, so files made for
  // the read benchmarks stay available for the whole run.
  static Folder f;
  return f;
}

// Every write makes a new file: the one of the last iteration is removed untimed, the same way for
// each side of a pair.
void removeUntimed(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  // The result is ignored, so an iteration whose write failed and left no file passes through here
  // without a second error.
  std::remove(path.c_str());
  state.ResumeTiming();
}

// Translates an image into the encoder's description. The sizes are in bytes: gray16 has 1 * 2 = 2
// bytes per pixel, bgra8 has 4 * 1 = 4.
ImageFileDesc describe(const Image& image) {
  ImageFileDesc desc;
  desc.width = image.width;
  desc.height = image.height;
  desc.colourType = image.colourType;
  desc.bytesPerSample = image.bytesPerSample;
  desc.channels = image.channels;
  desc.bytesPerPixel = image.channels * image.bytesPerSample;
  desc.byteSize = static_cast<int64_t>(image.bytes());
  desc.bgr = image.bgr;
  return desc;
}

// Plain libpng with the same settings, to a FILE* or (file null) into `memory`.
void vectorWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
bool plainEncode(const Image& image, FILE* file, std::vector<unsigned char>* memory) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);
  const size_t stride = size_t(image.width) * image.channels * image.bytesPerSample;
  // One pointer per row, a stride apart; for gray16 the stride is 628 * 2 = 1256 bytes. The cast
  // only meets libpng's parameter type: the writer copies a row into its own buffer before it
  // transforms it.
  for (int i = 0; i < image.height; ++i) rows[i] = const_cast<png_bytep>(image.pixels.data()) + i * stride;
  // A libpng error in the calls below jumps back here, and the function returns false. The vector
  // of rows is created before this point, so the jump skips no destructor. The file stays open in
  // both outcomes and is the caller's to close.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (file != nullptr) {
    png_init_io(png, file);
  } else {
    png_set_write_fn(png, memory, vectorWrite, nullptr);
  }
  setPngOutput(png, 0);  // the writers' settings
  png_set_IHDR(png, info, image.width, image.height, image.bytesPerSample * 8, image.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The pixels lie in memory as blue, green, red, while PNG stores red first. libpng swaps the two
  // while writing, so the source stays unchanged.
  if (image.bgr) png_set_bgr(png);
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so samples from a little-endian host must be
  // swapped. This has to follow png_write_info: before it the write struct does not know the bit
  // depth yet, and the request would have no effect.
  if (image.bytesPerSample == 2) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Picks the writer by PNG colour type, and for grey by sample size as well. True means success,
// the opposite convention to pnmWrite(), where 0 does.
bool mappedWrite(const Image& image, const std::string& path) {
  const unsigned char* p = image.pixels.data();
  switch (image.colourType) {
    case 0:
      return image.bytesPerSample == 2
                 ? writeGray16PngMapped(path.c_str(), image.width, image.height,
                                        reinterpret_cast<const uint16_t*>(p), 0)
                 : writeGray8PngMapped(path.c_str(), image.width, image.height, p, 0);
    case 2: return writeRGB8PngMapped(path.c_str(), image.width, image.height, p, 0);
    default: return writeBGRA8PngMapped(path.c_str(), image.width, image.height, p, 0);
  }
}

void counters(benchmark::State& state, const Image& image) {
  // Counts the pixel bytes and not the size of the file. Ten iterations of gray8 count as 10 *
  // 307200 = 3072000 bytes, whatever the PNG came to.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.bytes()));
  state.SetLabel(image.name);
}

void BM_EncodePngToMemory(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  for (auto _ : state) {
    ImageFileDesc desc = describe(image);
    EncodedPng encoded = encodePngToMemory(image.pixels.data(), desc);
    if (!encoded.ok) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(encoded.used);
  }
  counters(state, image);
}

void BM_PlainLibpngToMemory(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  std::vector<unsigned char> memory;
  for (auto _ : state) {
    // Needed because vectorWrite() appends. Clearing keeps the capacity, so the reserve below
    // allocates in the first iteration and later ones reuse that memory.
    memory.clear();
    memory.reserve(image.bytes() * 2);  // as the encoder sizes its buffer
    if (!plainEncode(image, nullptr, &memory)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(memory.data());
  }
  counters(state, image);
}

void BM_MappedPngFileWrite(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("mapped-") + image.name + ".png");
  for (auto _ : state) {
    if (!mappedWrite(image, path)) state.SkipWithError("write failed");
    removeUntimed(state, path);
  }
  counters(state, image);
}

void BM_PlainLibpngToFile(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("plain-") + image.name + ".png");
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    // The null test must come first: plainEncode() takes a null file as a request to write to
    // memory, and no vector is given here.
    const bool ok = file != nullptr && plainEncode(image, file, nullptr);
    // Closing stays inside the timed part because it writes out what the stream still buffers. It
    // also comes before the removal of the file.
    if (file != nullptr) std::fclose(file);
    if (!ok) state.SkipWithError("write failed");
    removeUntimed(state, path);
  }
  counters(state, image);
}

void BM_FwriteRaw(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("raw-") + image.name);
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(image.pixels.data(), 1, image.bytes(), file) != image.bytes()) {
      state.SkipWithError("write failed");
    }
    if (file != nullptr) std::fclose(file);
    removeUntimed(state, path);
  }
  counters(state, image);
}

// The PNM type and maximum value the writers use for an image.
const char* pnmType(const Image& image) {
  // The sample size is tested first because gray16 also has one channel and would otherwise be
  // taken for P5. Four channels would fall through to P6, which is why the PNM benchmarks stop at
  // index 2.
  return image.bytesPerSample == 2 ? "P9" : image.channels == 1 ? "P5" : "P6";
}
unsigned long pnmMaxval(const Image& image) { return image.bytesPerSample == 2 ? 65535 : 255; }

int pnmWrite(const Image& image, const std::string& path) {
  const unsigned char* p = image.pixels.data();
  if (image.bytesPerSample == 2) {
    return save_image_to_psm_file(path.c_str(), reinterpret_cast<const uint16_t*>(p), image.width, image.height,
                                  65535);
  }
  return image.channels == 1 ? save_image_to_pgm_file(path.c_str(), p, image.width, image.height)
                             : save_image_to_ppm_file(path.c_str(), p, image.width, image.height);
}

void BM_PnmWrite(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("stream-") + image.name + ".pnm");
  for (auto _ : state) {
    if (pnmWrite(image, path) != 0) state.SkipWithError("write failed");
    removeUntimed(state, path);
  }
  counters(state, image);
}

// The same header and pixel bytes as the writer's, by the plain stream calls.
void BM_FwritePnm(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("fwrite-") + image.name + ".pnm");
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      state.SkipWithError("open failed");
      // SkipWithError does not leave a range-based loop by itself. Without the break the null
      // stream would reach fprintf.
      break;
    }
    // For gray16 this prints "P9", "628 468" and "65535" on three lines, 17 bytes in all. They are
    // written in the timed part but not counted by counters().
    std::fprintf(file, "%s\n%d %d\n%lu\n", pnmType(image), image.width, image.height, pnmMaxval(image));
    if (std::fwrite(image.pixels.data(), 1, image.bytes(), file) != image.bytes()) state.SkipWithError("short");
    std::fclose(file);
    removeUntimed(state, path);
  }
  counters(state, image);
}

void BM_PngRead(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("read-") + image.name + ".png");
  mappedWrite(image, path);
  std::vector<unsigned char> out(image.bytes());
  PngFileReader reader;
  int w, h, depth, type;
  // An error reported before the loop makes it run zero iterations, so a missing or unreadable
  // file ends the benchmark here.
  if (!reader.readInfo(path.c_str(), &w, &h, &depth, &type)) state.SkipWithError("readInfo failed");
  for (auto _ : state) {
    const bool ok = image.bytesPerSample == 2
                        ? reader.readGray16(path.c_str(), reinterpret_cast<uint16_t*>(out.data()), out.size())
                    : image.channels == 1 ? reader.readGray8(path.c_str(), out.data(), out.size())
                                          : reader.readRGB8(path.c_str(), out.data(), out.size());
    if (!ok) state.SkipWithError("read failed");
  }
  counters(state, image);
}

void BM_PlainPngReadImage(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("plainread-") + image.name + ".png");
  mappedWrite(image, path);
  std::vector<unsigned char> out(image.bytes());
  const size_t stride = size_t(image.width) * image.channels * image.bytesPerSample;
  std::vector<png_bytep> rows(image.height);
  for (int i = 0; i < image.height; ++i) rows[i] = out.data() + i * stride;
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Set again in each iteration because the jump target belongs to the png struct just created.
    // Success and failure both continue to the clean-up below, so the struct and the stream are
    // released either way.
    if (setjmp(png_jmpbuf(png))) {
      state.SkipWithError("read failed");
    } else {
      png_init_io(png, file);
      png_read_info(png, info);
      // Placed after png_read_info because the bit depth is known only once the header has been
      // read.
      if (image.bytesPerSample == 2) png_set_swap(png);
      png_read_image(png, rows.data());
      png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
  }
  counters(state, image);
}

void BM_PnmRead(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("readpnm-") + image.name);
  pnmWrite(image, path);
  std::vector<unsigned char> out(image.bytes());
  for (auto _ : state) {
    int w, h;
    const int code = image.bytesPerSample == 2
                         ? read_psm_image_and_dim(path.c_str(), reinterpret_cast<uint16_t*>(out.data()), out.size(),
                                                  &w, &h)
                     : image.channels == 1 ? read_pgm_image_and_dim(path.c_str(), out.data(), out.size(), &w, &h)
                                           : read_ppm_image_and_dim(path.c_str(), out.data(), out.size(), &w, &h);
    if (code != 0) state.SkipWithError("read failed");
  }
  counters(state, image);
}

void BM_Fread(benchmark::State& state) {
  const Image& image = images()[state.range(0)];
  const std::string path = folder().file(std::string("fread-") + image.name);
  pnmWrite(image, path);
  std::vector<unsigned char> out(image.bytes());
  char header[64];
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    // The same three header lines, then the pixels in one read.
    for (int i = 0; i < 3; ++i) std::fgets(header, sizeof header, file);
    if (std::fread(out.data(), 1, out.size(), file) != out.size()) state.SkipWithError("short");
    std::fclose(file);
  }
  counters(state, image);
}

// All four kinds for the PNG cases; the PNM forms exist for gray 8, gray 16 and RGB8.
BENCHMARK(BM_EncodePngToMemory)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLibpngToMemory)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MappedPngFileWrite)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLibpngToFile)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwriteRaw)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PnmWrite)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FwritePnm)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
// The read benchmarks have no branch for four channels: bgra8 would be sent to readRGB8.
BENCHMARK(BM_PngRead)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainPngReadImage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PnmRead)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fread)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
