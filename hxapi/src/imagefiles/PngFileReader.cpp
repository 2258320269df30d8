#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/ImageLog.h"
#include "imagefiles/ImageSize.h"
#include "imagefiles/PngIO.h"

namespace {
constexpr png_uint_32 kMaxDimension = 16384;
// Ancillary chunks are never needed; a few MiB bounds what a hostile one can make libpng allocate.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
};

// Compressed image data a stream may hold besides the last row's: its end and check value take a
// few bytes. libpng inflates whatever follows the last row to its end, so more is refused.
constexpr uint64_t kDataAfterRows = 1024;

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The file as libpng reads it, from any kind of file: every chunk header is checked as it passes,
// before libpng acts on it, so what a read allocates and inflates stays within what the image
// needs whatever the file claims.
struct Stream {
  FILE* file = nullptr;
  uint64_t at = 0;           // bytes handed to libpng, from the second signature half on
  uint64_t nextHeader = 4;   // where the next chunk header starts
  unsigned char head[8]{};   // the header being collected
  uint64_t dataStart = 0;    // the current chunk's data
  uint64_t dataEnd = 0;
  bool imageData = false;    // the current chunk is IDAT
  uint64_t imageBytes = 0;   // IDAT data announced so far
  uint64_t imageLimit = 0;   // 0 until the header is known
  // Rows libpng reads, over every pass when interlaced: once only the last is left, the data that
  // may still come is that row's stored size and the stream's end.
  png_uint_32 rowsLeft = 0;
  uint64_t lastRowLimit = 0;
  bool lastRow = false;
  uint64_t afterRows = 0;    // IDAT data handed out since
  const char* refusal = nullptr;
};

// The rows of an image as it is stored: one pass of `height` rows of `width` pixels, or the seven
// Adam7 passes of an interlaced image (a pass without pixels stores no rows).
struct StoredRows {
  uint64_t rows = 0;             // rows of all passes
  png_uint_32 lastWidth = 0;     // pixels of each row of the last pass that has any
  uint64_t bytes = 0;            // the rows' bytes, a filter byte each
};

StoredRows storedRows(png_uint_32 width, png_uint_32 height, int bitDepth, int channels, bool interlaced) {
  const uint64_t pixelBits = static_cast<uint64_t>(bitDepth) * static_cast<uint64_t>(channels);
  StoredRows stored;
  const auto pass = [&](png_uint_32 passWidth, png_uint_32 passHeight) {
    if (passWidth == 0 || passHeight == 0) return;
    stored.rows += passHeight;
    stored.lastWidth = passWidth;
    stored.bytes += uint64_t{passHeight} * (1 + (uint64_t{passWidth} * pixelBits + 7) / 8);
  };
  if (!interlaced) {
    pass(width, height);
    return stored;
  }
  // Column and row start and step of each pass.
  constexpr png_uint_32 kStart[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  constexpr png_uint_32 kStep[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  const auto count = [](png_uint_32 size, png_uint_32 start, png_uint_32 step) {
    return size > start ? (size - start + step - 1) / step : 0;
  };
  for (int p = 0; p < 7; ++p)
    pass(count(width, kStart[p][0], kStep[p][0]), count(height, kStart[p][1], kStep[p][1]));
  return stored;
}

// The IDAT bytes `rowBytes` of stored rows can need, stored without compression, with every
// block's and the stream's overhead.
uint64_t imageDataLimit(uint64_t rowBytes) { return rowBytes + rowBytes / 1024 * 6 + 4096; }

void checkHeader(png_structp png, Stream& s) {
  const uint64_t length = be32(s.head);
  const bool idat = std::memcmp(s.head + 4, "IDAT", 4) == 0;
  s.dataStart = s.nextHeader + 8;
  s.dataEnd = s.dataStart + length;
  s.nextHeader = s.dataEnd + 4;
  s.imageData = idat;
  if (length > 0x7fffffffu) {
    s.refusal = "a chunk longer than any PNG chunk";
  } else if (!idat && length > kMaxChunkBytes) {
    s.refusal = "a chunk longer than any the image needs";
  } else if (idat) {
    s.imageBytes += length;
    if (s.imageLimit != 0 && s.imageBytes > s.imageLimit) s.refusal = "more image data than the image needs";
  }
  if (s.refusal != nullptr) png_error(png, s.refusal);
}

void rowRead(png_structp png, png_uint_32, int) {
  Stream& s = *static_cast<Stream*>(png_get_io_ptr(png));
  if (s.rowsLeft > 0 && --s.rowsLeft == 1) s.lastRow = true;
}

void readStream(png_structp png, png_bytep out, size_t length) {
  Stream& s = *static_cast<Stream*>(png_get_io_ptr(png));
  if (std::fread(out, 1, length, s.file) != length) png_error(png, "Read Error");
  for (size_t i = 0; i < length;) {
    const uint64_t at = s.at + i;
    if (at >= s.nextHeader && at < s.nextHeader + 8) {
      s.head[at - s.nextHeader] = out[i];
      ++i;
      if (at + 1 == s.nextHeader + 8) checkHeader(png, s);
      continue;
    }
    // Data of the current chunk, up to the next header.
    const uint64_t upTo = std::min<uint64_t>(s.at + length, s.nextHeader);
    if (s.imageData && s.lastRow && at < s.dataEnd) {
      s.afterRows += std::min(upTo, s.dataEnd) - at;
      if (s.afterRows > s.lastRowLimit) png_error(png, "image data goes on past the last row");
    }
    i += static_cast<size_t>(upTo - at);
  }
  s.at += length;
}

// The part of a read that libpng may abandon by its error jump.
struct Session {
  Stream stream;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool bgr = false;  // colour samples handed out in B, G, R order
};

void readHeader(Session& s, Header* header) {
  png_set_sig_bytes(s.png, 4);
  png_set_read_fn(s.png, &s.stream, readStream);
  png_set_user_limits(s.png, kMaxDimension, kMaxDimension);
  png_set_chunk_malloc_max(s.png, kMaxChunkBytes);
  png_read_info(s.png, s.info);
  int interlace = 0;
  png_get_IHDR(s.png, s.info, &header->width, &header->height, &header->bitDepth, &header->colourType, &interlace,
               nullptr, nullptr);
  const StoredRows stored = storedRows(header->width, header->height, header->bitDepth,
                                      png_get_channels(s.png, s.info), interlace != PNG_INTERLACE_NONE);
  s.stream.imageLimit = imageDataLimit(stored.bytes);
  // The first IDAT header passed before the image's size was known.
  if (s.stream.imageBytes > s.stream.imageLimit) png_error(s.png, "more image data than the image needs");
  s.stream.rowsLeft = static_cast<png_uint_32>(stored.rows);
  s.stream.lastRow = stored.rows == 1;
  s.stream.lastRowLimit =
      imageDataLimit(storedRows(stored.lastWidth, 1, header->bitDepth, png_get_channels(s.png, s.info), false).bytes) -
      4096 + kDataAfterRows;
  png_set_read_status_fn(s.png, rowRead);
  if (header->bitDepth == 16) png_set_swap(s.png);
  if (s.bgr) png_set_bgr(s.png);
}

// The image is read only when `accept` agrees with the header; 1 read, 0 refused, -1 libpng error.
template <class Accept>
int readArmed(Session& s, Header* header, const Accept& accept) {
  if (setjmp(png_jmpbuf(s.png))) return -1;
  readHeader(s, header);
  png_bytepp rows = accept(*header);
  if (rows == nullptr) return 0;
  png_read_image(s.png, rows);
  png_read_end(s.png, nullptr);
  return 1;
}

// Walks the chunk headers from just after the first signature half to IEND or the end of a regular
// file, and refuses a chunk longer than what is left of the file: libpng allocates a chunk's
// claimed length before it reads it. The stream is put back where it was.
bool chunksFitTheFile(FILE* file) {
  struct stat status {};
  const long start = std::ftell(file);
  if (start < 0 || ::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  uint64_t at = static_cast<uint64_t>(start) + 4;  // the second signature half
  bool fits = true;
  unsigned char head[8];
  while (at + 8 <= size && std::fseek(file, static_cast<long>(at), SEEK_SET) == 0 &&
         std::fread(head, 1, 8, file) == 8) {
    const uint64_t length = be32(head);
    at += 8;
    if (length + 4 > size - at) {  // data and CRC
      HX_IMAGEFILE_LOG(Error, "PngFileReader",
                       "PNG chunk " + std::string(reinterpret_cast<const char*>(head + 4), 4) + " claims " +
                           std::to_string(length) + " bytes where " + std::to_string(size - at) + " are left");
      fits = false;
      break;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    at += length + 4;
  }
  return std::fseek(file, start, SEEK_SET) == 0 && fits;
}

// Checks the first signature bytes of the open `file` and runs readArmed; frees on every path and
// leaves the file open.
template <class Accept>
int withPngStream(FILE* file, Header* header, const Accept& accept, bool bgr = false) {
  if (file == nullptr) return -1;
  Session s;
  s.stream.file = file;
  s.bgr = bgr;
  unsigned char signature[4];
  int result = -1;
  if (std::fread(signature, 1, 4, file) == 4 && signature[0] == 0x89 && signature[1] == 'P' &&
      signature[2] == 'N' && signature[3] == 'G' && chunksFitTheFile(file)) {
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
    if (s.info != nullptr) result = readArmed(s, header, accept);
    png_destroy_read_struct(s.png != nullptr ? &s.png : nullptr, s.info != nullptr ? &s.info : nullptr, nullptr);
  }
  return result;
}

// The same on the file at `path`, opened and closed here.
template <class Accept>
int withPng(const char* path, Header* header, const Accept& accept) {
  FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) return -1;
  const int result = withPngStream(file, header, accept);
  std::fclose(file);
  return result;
}

struct Layout {
  int bitDepth;
  int colourType;
  int bytesPerPixel;
};

Layout layoutOf(PngPixels pixels) {
  switch (pixels) {
    case PngPixels::Gray8: return {8, PNG_COLOR_TYPE_GRAY, 1};
    case PngPixels::Gray16: return {16, PNG_COLOR_TYPE_GRAY, 2};
    case PngPixels::RGB8: return {8, PNG_COLOR_TYPE_RGB, 3};
    case PngPixels::BGRA8: return {8, PNG_COLOR_TYPE_RGBA, 4};
  }
  return {0, -1, 0};
}
}  // namespace

struct PngFileReader::State {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitDepth = 0;
  int32_t colourType = 0;
  std::vector<png_bytep> rows;
};

PngFileReader::PngFileReader() : state_(std::make_unique<State>()) {}
PngFileReader::~PngFileReader() = default;

bool PngFileReader::readInfo(const char* path, int* width, int* height, int* bitDepth, int* colourType) {
  Header header;
  if (withPng(path, &header, [](const Header&) -> png_bytepp { return nullptr; }) != 0) return false;
  state_->width = static_cast<int32_t>(header.width);
  state_->height = static_cast<int32_t>(header.height);
  state_->bitDepth = header.bitDepth;
  state_->colourType = header.colourType;
  state_->rows.assign(header.height, nullptr);
  *width = state_->width;
  *height = state_->height;
  *bitDepth = state_->bitDepth;
  *colourType = state_->colourType;
  return true;
}

bool PngFileReader::readGray8(const char* path, unsigned char* destination, size_t destinationSize) {
  return read(path, destination, destinationSize, 8, PNG_COLOR_TYPE_GRAY, 1);
}

bool PngFileReader::readRGB8(const char* path, unsigned char* destination, size_t destinationSize) {
  return read(path, destination, destinationSize, 8, PNG_COLOR_TYPE_RGB, 3);
}

bool PngFileReader::readGray16(const char* path, uint16_t* destination, size_t destinationSize) {
  return read(path, destination, destinationSize, 16, PNG_COLOR_TYPE_GRAY, 2);
}

bool PngFileReader::read(const char* path, void* destination, size_t destinationSize, int bitDepth, int colourType,
                         int bytesPerPixel) {
  if (destination == nullptr) return false;
  State& state = *state_;
  Header header;
  const auto accept = [&](const Header& h) -> png_bytepp {
    if (h.width != static_cast<png_uint_32>(state.width) || h.height != static_cast<png_uint_32>(state.height) ||
        h.bitDepth != state.bitDepth || h.colourType != state.colourType || h.bitDepth != bitDepth ||
        h.colourType != colourType || state.rows.size() != h.height) {
      return nullptr;
    }
    const uint64_t stride = uint64_t{h.width} * static_cast<uint64_t>(bytesPerPixel);
    uint64_t bytes = 0;
    if (!imageByteSize(h.width, h.height, static_cast<uint64_t>(bytesPerPixel), &bytes) || bytes > destinationSize)
      return nullptr;
    auto* base = static_cast<png_bytep>(destination);
    for (size_t i = 0; i < state.rows.size(); ++i) state.rows[i] = base + i * stride;
    return state.rows.data();
  };
  return withPng(path, &header, accept) == 1;
}

bool PngFileReader::readExact(FILE* file, PngPixels pixels, int width, int height, void* destination,
                              size_t destinationSize) {
  if (destination == nullptr || width < 1 || height < 1) return false;
  const Layout layout = layoutOf(pixels);
  const uint64_t stride = uint64_t(static_cast<uint32_t>(width)) * static_cast<uint64_t>(layout.bytesPerPixel);
  uint64_t bytes = 0;
  if (!imageByteSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     static_cast<uint64_t>(layout.bytesPerPixel), &bytes) ||
      bytes > destinationSize) {
    return false;
  }
  State& state = *state_;
  state.rows.assign(static_cast<size_t>(height), nullptr);
  auto* base = static_cast<png_bytep>(destination);
  for (size_t i = 0; i < state.rows.size(); ++i) state.rows[i] = base + i * stride;
  Header header;
  const auto accept = [&](const Header& h) -> png_bytepp {
    if (h.width != static_cast<png_uint_32>(width) || h.height != static_cast<png_uint_32>(height) ||
        h.bitDepth != layout.bitDepth || h.colourType != layout.colourType) {
      return nullptr;
    }
    return state.rows.data();
  };
  // B, G, R, A in memory from R, G, B, A in the file.
  const int result = withPngStream(file, &header, accept, pixels == PngPixels::BGRA8);
  return result == 1;
}
