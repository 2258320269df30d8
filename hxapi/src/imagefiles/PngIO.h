#pragma once
// PNG files of recordings over libpng (its default handlers print "libpng warning: %s" and
// "libpng error: %s" on standard error). Nothing is logged here.
//
// Threads: an object keeps per-call state, so it serves one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// One process-wide switch, off at load: while off every PngFileWriter write goes through the
// mapped writers (shmemIO.h); while on, gray and RGB go through libpng's file output.
void directPngWritingOn();
void directPngWritingOff();
bool isDirectPngWritingOff();

// Each write returns true on success; `level` is the zlib level (recordings use 0). Rows are
// unfiltered (filter type 0). Gray 16 samples are in host order in memory.
class PngFileWriter {
 public:
  PngFileWriter();
  ~PngFileWriter();
  PngFileWriter(const PngFileWriter&) = delete;
  PngFileWriter& operator=(const PngFileWriter&) = delete;

  bool writeGray8(const char* path, int width, int height, const unsigned char* pixels, int level);
  bool writeGray16(const char* path, int width, int height, const uint16_t* pixels, int level);
  bool writeRGB8(const char* path, int width, int height, const unsigned char* pixels, int level);
  // B, G, R, A pixels written as RGBA; no direct form (false while direct writing is on).
  bool writeBGRA8(const char* path, int width, int height, const unsigned char* pixels, int level);

  struct State;

 private:
  // libpng's file output; a file it began and could not finish is removed.
  bool writeDirect(const char* path, const void* pixels, int bitDepth, int colourType, int level);

  std::unique_ptr<State> state_;
};

// The pixel layouts a recorded frame is read back into; 16-bit samples in host order, BGRA8 from
// an RGBA file.
enum class PngPixels { Gray8, Gray16, RGB8, BGRA8 };

// readInfo first, then the read of the expected pixel format on the same path; a read fails,
// leaving the destination untouched, unless the file's header still matches what readInfo saw
// and the image fits the destination. Images above 16384 x 16384 are refused.
class PngFileReader {
 public:
  PngFileReader();
  ~PngFileReader();
  PngFileReader(const PngFileReader&) = delete;
  PngFileReader& operator=(const PngFileReader&) = delete;

  // True when the file opens and its header reads; the values are kept for the read.
  bool readInfo(const char* path, int* width, int* height, int* bitDepth, int* colourType);
  bool readGray8(const char* path, unsigned char* destination, size_t destinationSize);  // depth 8, type 0
  bool readRGB8(const char* path, unsigned char* destination, size_t destinationSize);   // depth 8, type 2
  bool readGray16(const char* path, uint16_t* destination, size_t destinationSize);      // depth 16, type 0
  // One pass over an open file (left open, read to its end): true when its header shows exactly
  // width x height in the layout of `pixels` and every row was decoded into the packed rows of
  // `destination`. Any other size, depth or colour type writes nothing; a damaged file may leave
  // some rows written.
  bool readExact(FILE* file, PngPixels pixels, int width, int height, void* destination, size_t destinationSize);

  struct State;

 private:
  bool read(const char* path, void* destination, size_t destinationSize, int bitDepth, int colourType,
            int bytesPerPixel);

  std::unique_ptr<State> state_;
};
