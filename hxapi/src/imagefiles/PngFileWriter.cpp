/*
 * Writes pixel buffers as PNG files along one of two paths, picked at each call by a process-wide
 * flag: the mapped writers or libpng's own file output. On the direct path a write method stores
 * the size in the state, then writeDirect points rows into the caller's pixels, opens the file and
 * runs libpng behind a setjmp guard. The size must be stored first, because writeDirect takes it
 * from the state.
 */
#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "imagefiles/PngIO.h"
#include "imagefiles/PngOutput.h"
#include "imagefiles/shmemIO.h"

namespace {
// The flag guards no other data, so relaxed order is enough. Each write method here tests it once,
// at its start.
std::atomic<bool> directPngWriting{false};

struct DirectImage {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colourType;
  int level;
  png_bytepp rows;
};

void writeRows(png_structp png, png_infop info, FILE* file, const DirectImage& image) {
  png_init_io(png, file);
  setPngOutput(png, image.level);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // PNG stores 16-bit samples most significant byte first, so little-endian samples are swapped on
  // the way out. libpng expects this transformation after the header has been written.
  if (image.bitDepth == 16) png_set_swap(png);
  png_write_image(png, image.rows);
  png_write_end(png, info);
}

bool writeArmed(png_structp png, png_infop info, FILE* file, const DirectImage& image) {
  // A libpng error in writeRows jumps back here. This function has no locals of its own, and the
  // file and both structs belong to the caller, which can still release them.
  if (setjmp(png_jmpbuf(png))) return false;
  writeRows(png, info, file, image);
  return true;
}
}  // namespace

void setPngOutput(png_structp png, int level) {
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, level);
  if (level == 0) {
    png_set_compression_window_bits(png, 9);
    png_set_compression_buffer_size(png, 64 * 1024);
  }
}

void directPngWritingOn() { directPngWriting.store(true, std::memory_order_relaxed); }
void directPngWritingOff() { directPngWriting.store(false, std::memory_order_relaxed); }
bool isDirectPngWritingOff() { return !directPngWriting.load(std::memory_order_relaxed); }

struct PngFileWriter::State {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<png_bytep> rows;
};

PngFileWriter::PngFileWriter() : state_(std::make_unique<State>()) {}
PngFileWriter::~PngFileWriter() = default;

bool PngFileWriter::writeGray8(const char* path, int width, int height, const unsigned char* pixels, int level) {
  if (isDirectPngWritingOff()) return writeGray8PngMapped(path, width, height, pixels, level);
  state_->width = width;
  state_->height = height;
  return writeDirect(path, pixels, 8, PNG_COLOR_TYPE_GRAY, level);
}

bool PngFileWriter::writeGray16(const char* path, int width, int height, const uint16_t* pixels, int level) {
  if (isDirectPngWritingOff()) return writeGray16PngMapped(path, width, height, pixels, level);
  state_->width = width;
  state_->height = height;
  return writeDirect(path, pixels, 16, PNG_COLOR_TYPE_GRAY, level);
}

bool PngFileWriter::writeRGB8(const char* path, int width, int height, const unsigned char* pixels, int level) {
  if (isDirectPngWritingOff()) return writeRGB8PngMapped(path, width, height, pixels, level);
  state_->width = width;
  state_->height = height;
  return writeDirect(path, pixels, 8, PNG_COLOR_TYPE_RGB, level);
}

bool PngFileWriter::writeBGRA8(const char* path, int width, int height, const unsigned char* pixels, int level) {
  if (isDirectPngWritingOff()) return writeBGRA8PngMapped(path, width, height, pixels, level);
  return false;
}

bool PngFileWriter::writeDirect(const char* path, const void* pixels, int bitDepth, int colourType, int level) {
  if (path == nullptr || pixels == nullptr || state_->width < 1 || state_->height < 1) return false;
  // For 16-bit gray this is 16 / 8 * 1 = 2, so a row 640 pixels wide has a stride of 1280 bytes.
  const size_t bytesPerPixel = static_cast<size_t>(bitDepth / 8) * (colourType == PNG_COLOR_TYPE_RGB ? 3 : 1);
  const size_t stride = static_cast<size_t>(state_->width) * bytesPerPixel;
  state_->rows.resize(static_cast<size_t>(state_->height));
  // The cast only satisfies libpng's row type: libpng transforms its own copy of a row, so the
  // caller's pixels stay unchanged.
  auto* base = static_cast<png_bytep>(const_cast<void*>(pixels));
  for (size_t i = 0; i < state_->rows.size(); ++i) state_->rows[i] = base + i * stride;
  const DirectImage image{static_cast<png_uint_32>(state_->width), static_cast<png_uint_32>(state_->height),
                          bitDepth, colourType, level, state_->rows.data()};

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // The file is opened last, so a failed libpng allocation does not truncate a file already at
  // this path.
  FILE* file = info != nullptr ? std::fopen(path, "wb") : nullptr;
  bool written = file != nullptr && writeArmed(png, info, file, image);
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  if (file == nullptr) return false;
  // fclose stands first so that the file is closed after a failed write too, and an error while
  // flushing buffered data counts as a failure.
  written = std::fclose(file) == 0 && written;
  // A partial file would read as a damaged frame later; none is better.
  if (!written) std::remove(path);
  return written;
}
