#pragma once
// Shared helpers of the image file tests: patterned pixels and whole-file reads.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imagetest {

// Bytes that differ from row to row and column to column, so a shifted or swapped copy shows.
inline std::vector<unsigned char> patternBytes(size_t count, unsigned seed = 1) {
  std::vector<unsigned char> bytes(count);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<unsigned char>(x >> 24);
  }
  return bytes;
}

inline std::vector<uint16_t> patternSamples(size_t count, unsigned seed = 1) {
  std::vector<uint16_t> samples(count);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    samples[i] = static_cast<uint16_t>(x >> 16);
  }
  return samples;
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Size {
  int width;
  int height;
};

// The round-trip sizes: a single pixel, a row, a column and the two recording sizes.
inline const std::vector<Size>& roundTripSizes() {
  static const std::vector<Size> sizes = {{1, 1}, {1, 37}, {53, 1}, {640, 480}, {1920, 1080}};
  return sizes;
}

}  // namespace imagetest
