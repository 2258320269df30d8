#pragma once
// Writing one image file in two moves: the complete contents are made in memory (a PNG encoded by
// libpng, or a PNM header and the pixels), then the file is created at exactly that size and
// filled by one copy through a read/write view of a file mapping. The file is opened unshared:
// while one write runs, a second writer of the same path fails.
//
// Threads: no shared state; calls on different files may run on any threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One image for these writers. Sizes are 64-bit so that no product of width, height and pixel
// size can wrap.
struct ImageFileDesc {
  char pnmType = 0;        // '5', '6' or '9'; 0 for the PNG kinds
  int32_t width = 0;
  int32_t height = 0;
  int32_t level = 0;       // zlib compression level of a PNG
  int32_t colourType = 0;  // PNG colour type: 0 gray, 2 RGB, 6 RGBA
  int32_t maxval = 255;
  int64_t byteSize = 0;    // width x height x bytesPerPixel
  int32_t bytesPerSample = 1;
  int32_t channels = 1;
  int32_t bytesPerPixel = 1;
  int64_t encodedSize = 0;  // bytes of encoded PNG, set by writePngThroughMapping
  std::vector<unsigned char*> rows;
  bool bgr = false;  // pixels hold B, G, R (, A); libpng writes them as R, G, B (, A)

  // "P<type>\n<width> <height>\n<maxval>\n".
  std::string pnmHeader() const;
};

// The encoder's output buffer, grown as libpng writes.
struct PngMemorySink {
  unsigned char* buffer = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

struct FreeDeleter {
  void operator()(unsigned char* p) const;
};

// An encoded PNG: `ok` is false when libpng raised an error or memory ran out.
struct EncodedPng {
  std::unique_ptr<unsigned char[], FreeDeleter> buffer;
  size_t used = 0;
  bool ok = false;
};

// Encodes the whole PNG into memory. The buffer starts at twice the raw size and grows when the
// encoding needs more.
EncodedPng encodePngToMemory(const void* pixels, ImageFileDesc& desc);

// 0, or -1 when the pixels are null, a size is below 1, the encoding fails (no file is made) or the
// file cannot be created or mapped.
int writePngThroughMapping(const char* path, const void* pixels, ImageFileDesc& desc);
int writePnmThroughMapping(const char* path, const void* pixels, ImageFileDesc& desc);

// True when writePngThroughMapping returned 0.
bool writeGray8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level);
bool writeRGB8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level);
bool writeBGRA8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level);
bool writeGray16PngMapped(const char* path, int width, int height, const uint16_t* pixels, int level);

// 0; 2 when the pixels are null or the write fails.
int writeGray8PnmMapped(const char* path, const unsigned char* pixels, int width, int height);
int writeRGB8PnmMapped(const char* path, const unsigned char* pixels, int width, int height);
int writeGray16PnmMapped(const char* path, const uint16_t* pixels, int width, int height, int maxval);
