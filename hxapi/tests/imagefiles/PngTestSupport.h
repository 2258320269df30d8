#pragma once
// PNG files taken apart without the code under test: chunks, the IHDR fields and the inflated
// rows, plus files of any kind written by plain libpng.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pngtest {

struct Chunk {
  std::string type;
  size_t offset;  // of the length field
  uint32_t length;
};

inline uint32_t be32(const std::string& bytes, size_t at) {
  return (uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

inline void putBe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

inline std::vector<Chunk> chunks(const std::string& png) {
  std::vector<Chunk> list;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(png, at);
    list.push_back({png.substr(at + 4, 4), at, length});
    at += 12 + length;
  }
  return list;
}

// Recomputes the CRC of the chunk at `offset`, after a test changed its data.
inline void fixCrc(std::string& png, const Chunk& chunk) {
  const auto* data = reinterpret_cast<const Bytef*>(png.data() + chunk.offset + 4);
  putBe32(png, chunk.offset + 8 + chunk.length, static_cast<uint32_t>(crc32(0, data, chunk.length + 4)));
}

struct Ihdr {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
};

inline Ihdr ihdr(const std::string& png) {
  Ihdr h;
  if (png.size() < 33) return h;
  h.width = be32(png, 16);
  h.height = be32(png, 20);
  h.bitDepth = static_cast<unsigned char>(png[24]);
  h.colourType = static_cast<unsigned char>(png[25]);
  h.interlace = static_cast<unsigned char>(png[28]);
  return h;
}

// The concatenated IDAT data inflated: each row is a filter byte and the row's bytes.
inline std::string inflatedRows(const std::string& png, size_t expected) {
  std::string compressed;
  for (const Chunk& c : chunks(png)) {
    if (c.type == "IDAT") compressed += png.substr(c.offset + 8, c.length);
  }
  std::string out(expected, '\0');
  uLongf size = static_cast<uLongf>(expected);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

// Any PNG plain libpng can write: `rows` of packed samples (16-bit ones big-endian), an optional
// palette.
inline bool writePlain(const std::string& path, uint32_t width, uint32_t height, int bitDepth, int colourType,
                       int interlace, std::vector<unsigned char>& pixels) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  const size_t stride = width * static_cast<size_t>(channels) * static_cast<size_t>(bitDepth / 8);
  std::vector<png_bytep> rows(height);
  for (uint32_t i = 0; i < height; ++i) rows[i] = pixels.data() + i * stride;
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, bitDepth, colourType, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return ok;
}

// Decodes any PNG to RGBA through libpng's simplified interface.
inline std::vector<unsigned char> decodeRgba(const std::string& path, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  *width = image.width;
  *height = image.height;
  return pixels;
}

}  // namespace pngtest
