/*
 * Builds the complete bytes of a PNG or PNM image first and only then creates the file and copies
 * them in. The small writers at the end fill an ImageFileDesc through describe and pass it down
 * one of two paths: the PNG path encodes into a growing heap buffer, the PNM path pairs a text
 * header with the caller's own pixels. Both meet in writeThroughMapping, which must know the exact
 * total size beforehand. A failed encoding therefore leaves a file already at the path as it was.
 */
#include "imagefiles/shmemIO.h"

#include <png.h>
#include <sys/mman.h>

#include <cassert>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "imagefiles/PngOutput.h"
#include "platform/file.h"
#include "platform/shm.h"
#include "platform/strings.h"

// The buffer comes from malloc and realloc in this file, so it must go back through free, not
// delete[].
void FreeDeleter::operator()(unsigned char* p) const { std::free(p); }

std::string ImageFileDesc::pnmHeader() const {
  return std::string("P") + pnmType + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
         std::to_string(maxval) + "\n";
}

namespace {

// Called by libpng for each piece of output; appends it to the sink, so the pieces lie in file
// order without gaps.
void pngMemoryWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* p = static_cast<PngMemorySink*>(png_get_io_ptr(png));
  assert(p != 0);
  assert(p->buffer != 0);
  // Subtracting is sound because used never exceeds capacity, and unlike used + length it cannot
  // wrap.
  if (length > p->capacity - p->used) {
    // Doubling keeps the number of reallocations low; the exact need wins when doubling falls
    // short. A 1 x 1 gray image starts with capacity 2: a first write of 8 bytes doubles it to 4,
    // still too little, so it becomes 8.
    size_t capacity = p->capacity * 2;
    if (capacity < p->used + length) capacity = p->used + length;
    auto* grown = static_cast<unsigned char*>(std::realloc(p->buffer, capacity));
    // png_error does not return. A failed realloc leaves the old block in the sink, and
    // encodePngToMemory still takes ownership of it.
    if (grown == nullptr) png_error(png, "out of memory for the encoded image");
    p->buffer = grown;
    p->capacity = capacity;
  }
  std::memcpy(p->buffer + p->used, data, length);
  p->used += length;
}

// Every libpng call of the encoding; an error jumps back to encodeArmed.
void encodeRows(png_structp png, png_infop info, const ImageFileDesc& desc, PngMemorySink* sink) {
  setPngOutput(png, desc.level);
  png_set_IHDR(png, info, static_cast<png_uint_32>(desc.width), static_cast<png_uint_32>(desc.height),
               desc.bytesPerSample == 2 ? 16 : 8, desc.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (desc.bgr) png_set_bgr(png);
  png_set_write_fn(png, sink, pngMemoryWrite, nullptr);
  png_write_info(png, info);
  // PNG stores 16-bit samples most significant byte first, memory here holds them the other way:
  // 0x1234 lies as 34 12 and is written as 12 34.
  if (desc.bytesPerSample == 2) png_set_swap(png);
  png_write_image(png, const_cast<png_bytepp>(desc.rows.data()));
  png_write_end(png, info);
}

// Kept apart so that the frame holding setjmp has no object with a destructor; the strings,
// vectors and buffers live in callers that the jump does not skip.
bool encodeArmed(png_structp png, png_infop info, const ImageFileDesc& desc, PngMemorySink* sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  encodeRows(png, info, desc, sink);
  return true;
}

// Creates the file anew at `size` bytes and fills it from `parts` through one read/write view.
int writeThroughMapping(const char* path, uint64_t size, const void* first, size_t firstBytes, const void* second,
                        size_t secondBytes) {
  // Tested before CREATE_ALWAYS can empty an existing file; a mapping of zero bytes could not be
  // made anyway.
  if (path == nullptr || size == 0) return -1;
  const std::optional<std::u16string> widePath = platform::utf8ToUtf16(path);
  if (!widePath) return -1;
  HANDLE file = CreateFileW(widePath->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // The mapping size also extends the new file to its final length. It travels as two 32-bit
  // halves: 5000000000 bytes become high 1 and low 705032704.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) {
    CloseHandle(file);
    return -1;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  // The view keeps the mapping alive, so its handle can go now and the later exits have one less
  // to close.
  CloseHandle(mapping);
  if (view == nullptr) {
    CloseHandle(file);
    return -1;
  }
  // One fault for the whole view instead of one per page; an older kernel just takes the faults.
  ::madvise(view, static_cast<size_t>(size), MADV_POPULATE_WRITE);
  std::memcpy(view, first, firstBytes);
  // The PNG path passes a null second range with length 0, and memcpy must not be given a null
  // pointer.
  if (secondBytes != 0) std::memcpy(static_cast<unsigned char*>(view) + firstBytes, second, secondBytes);
  UnmapViewOfFile(view);
  CloseHandle(file);
  return 0;
}

// byteSize is computed before any size check, so it means nothing until validSize has accepted the
// description.
ImageFileDesc describe(char pnmType, int width, int height, int level, int colourType, int maxval,
                       int bytesPerSample, int channels, bool bgr) {
  ImageFileDesc desc;
  desc.pnmType = pnmType;
  desc.width = width;
  desc.height = height;
  desc.level = level;
  desc.colourType = colourType;
  desc.maxval = maxval;
  desc.bytesPerSample = bytesPerSample;
  desc.channels = channels;
  desc.bytesPerPixel = channels * bytesPerSample;
  // Widening the first factor makes the whole product 64-bit: 50000 x 50000 x 3 gives 7500000000,
  // where int would overflow at the first multiplication.
  desc.byteSize = int64_t{width} * height * desc.bytesPerPixel;
  desc.bgr = bgr;
  return desc;
}

bool validSize(const ImageFileDesc& desc) { return desc.width >= 1 && desc.height >= 1 && desc.bytesPerSample >= 1; }

}  // namespace

EncodedPng encodePngToMemory(const void* pixels, ImageFileDesc& desc) {
  EncodedPng result;
  if (pixels == nullptr || !validSize(desc)) return result;
  PngMemorySink sink;
  sink.capacity = static_cast<size_t>(desc.byteSize) * 2;
  sink.buffer = static_cast<unsigned char*>(std::malloc(sink.capacity));
  if (sink.buffer == nullptr) return result;
  desc.rows.resize(static_cast<size_t>(desc.height));
  const size_t stride = static_cast<size_t>(desc.bytesPerPixel) * static_cast<size_t>(desc.width);
  auto* base = static_cast<unsigned char*>(const_cast<void*>(pixels));
  // Rows are packed without padding: for RGB at width 640 the stride is 1920 and row 2 starts at
  // byte 3840. The pointers stay in desc after the return and are valid only as long as the
  // pixels.
  for (size_t i = 0; i < desc.rows.size(); ++i) desc.rows[i] = base + i * stride;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // If either create call failed, ok stays false and the cleanup below still runs.
  if (info != nullptr) result.ok = encodeArmed(png, info, desc, &sink);
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  // Taken from the sink only now, since growth may have moved the block; done on failure too, so
  // that it is freed.
  result.buffer.reset(sink.buffer);
  result.used = sink.used;
  return result;
}

int writePngThroughMapping(const char* path, const void* pixels, ImageFileDesc& desc) {
  if (pixels == nullptr || !validSize(desc)) return -1;
  const EncodedPng encoded = encodePngToMemory(pixels, desc);
  if (!encoded.ok || encoded.used == 0) return -1;
  desc.encodedSize = static_cast<int64_t>(encoded.used);
  return writeThroughMapping(path, encoded.used, encoded.buffer.get(), encoded.used, nullptr, 0);
}

int writePnmThroughMapping(const char* path, const void* pixels, ImageFileDesc& desc) {
  if (pixels == nullptr || !validSize(desc)) return -1;
  // For '9' the samples are copied unswapped, because that kind stores the least significant byte
  // first, as memory does.
  if (desc.pnmType != '5' && desc.pnmType != '6' && desc.pnmType != '9') return -1;
  const std::string header = desc.pnmHeader();
  // A 640 x 480 '5' image has a header of 15 bytes and 307200 pixel bytes, so the file is created
  // at 307215.
  return writeThroughMapping(path, header.size() + static_cast<uint64_t>(desc.byteSize), header.data(), header.size(),
                             pixels, static_cast<size_t>(desc.byteSize));
}

bool writeGray8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level) {
  ImageFileDesc desc = describe(0, width, height, level, 0, 255, 1, 1, false);
  return writePngThroughMapping(path, pixels, desc) == 0;
}

bool writeRGB8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level) {
  ImageFileDesc desc = describe(0, width, height, level, 2, 255, 1, 3, false);
  return writePngThroughMapping(path, pixels, desc) == 0;
}

bool writeBGRA8PngMapped(const char* path, int width, int height, const unsigned char* pixels, int level) {
  ImageFileDesc desc = describe(0, width, height, level, 6, 255, 1, 4, true);
  return writePngThroughMapping(path, pixels, desc) == 0;
}

bool writeGray16PngMapped(const char* path, int width, int height, const uint16_t* pixels, int level) {
  ImageFileDesc desc = describe(0, width, height, level, 0, 65535, 2, 1, false);
  return writePngThroughMapping(path, pixels, desc) == 0;
}

int writeGray8PnmMapped(const char* path, const unsigned char* pixels, int width, int height) {
  // The PNM path does not read level or colour type; the zeros only fill the arguments.
  ImageFileDesc desc = describe('5', width, height, 0, 0, 255, 1, 1, false);
  return writePnmThroughMapping(path, pixels, desc) == 0 ? 0 : 2;
}

int writeRGB8PnmMapped(const char* path, const unsigned char* pixels, int width, int height) {
  ImageFileDesc desc = describe('6', width, height, 0, 2, 255, 1, 3, false);
  return writePnmThroughMapping(path, pixels, desc) == 0 ? 0 : 2;
}

int writeGray16PnmMapped(const char* path, const uint16_t* pixels, int width, int height, int maxval) {
  // maxval goes into the header text alone; samples are neither scaled nor clamped to it.
  ImageFileDesc desc = describe('9', width, height, 0, 0, maxval, 2, 1, false);
  return writePnmThroughMapping(path, pixels, desc) == 0 ? 0 : 2;
}
