// The exported conversions: argument checks, then the kernel table of the processor class.
#include "hxapi/HXConvert.h"

#include <atomic>
#include <cstdint>

#include "core/HXPlatform.h"
#include "image/ConvertKernels.h"

namespace hx::image {
namespace {

// -1: no class forced; otherwise a ProcessorClass value set by a test.
std::atomic<int> forcedClass{-1};

// Starts from a copy of the AVX-512 table and replaces four entries, so the other conversions run
// the plain AVX-512 kernels. The table is built on the first call, once even when several threads
// arrive together, and the returned reference stays valid afterwards.
const ConvertKernels& avx512vbmiKernels() {
  static const ConvertKernels k = [] {
    ConvertKernels t = avx512::kKernels;
    t.rl12To8 = avx512vbmi::rl12To8;
    t.rl16To8 = avx512vbmi::rl16To8;
    t.raw10ToLuminance16 = avx512vbmi::raw10ToLuminance16;
    t.raw10ToRGB8 = avx512vbmi::raw10ToRGB8;
    return t;
  }();
  return k;
}

}  // namespace

// Does not ask whether the processor supports the class, so callers must have checked with canRun;
// running a kernel the processor lacks would fault. Scalar, and a value outside the enumeration,
// gives the scalar table.
const ConvertKernels& kernelsOf(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return ssse3::kKernels;
    case ProcessorClass::AVX2: return avx2::kKernels;
    case ProcessorClass::AVX512: return avx512::kKernels;
    case ProcessorClass::AVX512VBMI: return avx512vbmiKernels();
    case ProcessorClass::Scalar: break;
  }
  return scalar::kKernels;
}

// Each vector class also requires SSSE3, and AVX512VBMI requires AVX512 as well, since its table
// is mostly AVX-512 kernels. Scalar runs everywhere.
bool canRun(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return cpuHasSSSE3();
    case ProcessorClass::AVX2: return cpuHasSSSE3() && cpuHasAVX2();
    case ProcessorClass::AVX512: return cpuHasSSSE3() && cpuHasAVX512();
    case ProcessorClass::AVX512VBMI: return cpuHasSSSE3() && cpuHasAVX512() && cpuHasAVX512VBMI();
    case ProcessorClass::Scalar: break;
  }
  return true;
}

// Returns string literals, so the caller must not free them.
const char* processorClassName(ProcessorClass c) {
  switch (c) {
    case ProcessorClass::SSSE3: return "SSSE3";
    case ProcessorClass::AVX2: return "AVX2";
    case ProcessorClass::AVX512: return "AVX512";
    case ProcessorClass::AVX512VBMI: return "AVX512VBMI";
    case ProcessorClass::Scalar: break;
  }
  return "Scalar";
}

// Runs on every conversion, so forcing or clearing a class takes effect from the next call, while
// a conversion already under way keeps its table. Without a forced class the tests go from the
// widest class to the narrowest, and the first match wins. Relaxed order is enough because the
// atomic guards no other data.
const ConvertKernels& activeKernels() {
  const int forced = forcedClass.load(std::memory_order_relaxed);
  if (forced >= 0) return kernelsOf(static_cast<ProcessorClass>(forced));
  if (canRun(ProcessorClass::AVX512VBMI)) return avx512vbmiKernels();
  if (canRun(ProcessorClass::AVX512)) return avx512::kKernels;
  if (canRun(ProcessorClass::AVX2)) return avx2::kKernels;
  return cpuHasSSSE3() ? ssse3::kKernels : scalar::kKernels;
}

// A class the processor cannot run is refused and the earlier setting stays. This check is what
// allows activeKernels to use the forced value without testing it again.
bool forceProcessorClassForTesting(ProcessorClass c) {
  if (!canRun(c)) return false;
  forcedClass.store(static_cast<int>(c), std::memory_order_relaxed);
  return true;
}

void clearForcedProcessorClassForTesting() { forcedClass.store(-1, std::memory_order_relaxed); }

}  // namespace hx::image

namespace {

using hx::image::activeKernels;
using hx::image::kRaw10MaxWidth;
using std::ptrdiff_t;

const uint8_t* bytesOf(const void* p) { return static_cast<const uint8_t*>(p); }

// Sizes the kernels can handle without reading or writing outside the caller's buffers.
bool validSize(int width, int height) { return width > 0 && height > 0; }
// Both ends are accepted; any other shift makes the conversion return without writing.
bool validShift(int shift) { return shift >= 0 && shift <= 16; }
// Tests for null alone; the buffers' sizes are unknown here, so making them large enough is up to
// the caller.
bool validPointers(const void* a, const void* b) { return a != nullptr && b != nullptr; }
bool validPointers(const void* a, const void* b, const void* c) { return validPointers(a, b) && c != nullptr; }
// Widens before multiplying: 50000 x 50000 is 2,500,000,000, which would overflow a 32-bit int.
ptrdiff_t pixelCount(int width, int height) { return static_cast<ptrdiff_t>(width) * height; }

// YUY2 colour needs whole pixel pairs in every row.
bool validYuy2Colour(int width, int height) { return validSize(width, height) && width % 2 == 0; }

// RAW10: whole 4-pixel groups; the colour conversions also need row pairs and fit their row
// buffers to kRaw10MaxWidth.
bool validRaw10(int width, int height) { return width > 0 && width % 4 == 0 && height >= 2; }
// Stricter than the luminance check: 8 x 3 passes validRaw10 but is refused here for its odd
// height.
bool validRaw10Colour(int width, int height) {
  return validRaw10(width, height) && width <= kRaw10MaxWidth && height % 2 == 0;
}

}  // namespace

// Bad arguments return silently and leave both destinations untouched, as in all the conversions
// below. The stride counts bytes and is passed on unchecked, so it must match the real row
// distance.
void HXConvertRLLuminance8ToLuminance8(const void* src, int width, int height, int srcStride, unsigned char* dst0,
                                       unsigned char* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  activeKernels().rl8To8(bytesOf(src), width, height, srcStride, dst0, dst1);
}

void HXConvertRLLuminance8ToLuminance8(const void* src, int width, int height, unsigned char* dst0,
                                       unsigned char* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  // Without a stride the rows must follow each other unpadded, so the image is handled as one row
  // of n pixels. For 640 x 480, n is 307200 and the stride 614400 bytes, two 8-bit samples per
  // pixel.
  const ptrdiff_t n = pixelCount(width, height);
  activeKernels().rl8To8(bytesOf(src), n, 1, 2 * n, dst0, dst1);
}

void HXConvertRLLuminance16ToLuminance16(const void* src, int width, int height, int srcStride,
                                         unsigned short* dst0, unsigned short* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  activeKernels().rl16To16(bytesOf(src), width, height, srcStride, dst0, dst1);
}

void HXConvertRLLuminance16ToLuminance16(const void* src, int width, int height, unsigned short* dst0,
                                         unsigned short* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  const ptrdiff_t n = pixelCount(width, height);
  // Two 16-bit samples per pixel make 4 bytes, so 640 x 480 gives a row of 1,228,800 bytes.
  activeKernels().rl16To16(bytesOf(src), n, 1, 4 * n, dst0, dst1);
}

void HXConvertRLLuminance12ToLuminance16(const void* src, int width, int height, int srcStride,
                                         unsigned short* dst0, unsigned short* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  activeKernels().rl12To16(bytesOf(src), width, height, srcStride, dst0, dst1);
}

void HXConvertRLLuminance12ToLuminance16(const void* src, int width, int height, unsigned short* dst0,
                                         unsigned short* dst1) {
  if (!validSize(width, height) || !validPointers(src, dst0, dst1)) return;
  const ptrdiff_t n = pixelCount(width, height);
  // Two 12-bit samples pack into 3 bytes, so 640 x 480 gives a row of 921,600 bytes.
  activeKernels().rl12To16(bytesOf(src), n, 1, 3 * n, dst0, dst1);
}

void HXConvertRLLuminance12ToLuminance8(const void* src, int width, int height, int srcStride, int shift,
                                        unsigned char* dst0, unsigned char* dst1) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst0, dst1)) return;
  activeKernels().rl12To8(bytesOf(src), width, height, srcStride, shift, dst0, dst1);
}

void HXConvertRLLuminance12ToLuminance8(const void* src, int width, int height, int shift, unsigned char* dst0,
                                        unsigned char* dst1) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst0, dst1)) return;
  const ptrdiff_t n = pixelCount(width, height);
  // The source layout is that of the 16-bit output above, 3 bytes per pixel; the shift is the one
  // extra argument.
  activeKernels().rl12To8(bytesOf(src), n, 1, 3 * n, shift, dst0, dst1);
}

void HXConvertRLLuminance16ToLuminance8(const void* src, int width, int height, int srcStride, int shift,
                                        unsigned char* dst0, unsigned char* dst1) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst0, dst1)) return;
  activeKernels().rl16To8(bytesOf(src), width, height, srcStride, shift, dst0, dst1);
}

void HXConvertRLLuminance16ToLuminance8(const void* src, int width, int height, int shift, unsigned char* dst0,
                                        unsigned char* dst1) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst0, dst1)) return;
  const ptrdiff_t n = pixelCount(width, height);
  activeKernels().rl16To8(bytesOf(src), n, 1, 4 * n, shift, dst0, dst1);
}

// Luminance sits in every other byte whatever the row, so a plain pixel count is enough and an odd
// width is accepted. The rows must be unpadded.
void HXConvertYUY2ToLuminance8(const void* src, int width, int height, unsigned char* dst) {
  if (!validSize(width, height) || !validPointers(src, dst)) return;
  activeKernels().yuy2ToLuminance8(bytesOf(src), pixelCount(width, height), dst);
}

void HXConvertYUY2ToLuminance16(const void* src, int width, int height, int shift, unsigned short* dst) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst)) return;
  activeKernels().yuy2ToLuminance16(bytesOf(src), pixelCount(width, height), shift, dst);
}

// NV12 begins with its full luminance plane, one byte per pixel, so the count covers that plane
// and not the interleaved colour after it.
void HXConvertNV12ToLuminance16(const void* src, int width, int height, int shift, unsigned short* dst) {
  if (!validSize(width, height) || !validShift(shift) || !validPointers(src, dst)) return;
  activeKernels().nv12ToLuminance16(bytesOf(src), pixelCount(width, height), shift, dst);
}

// Two neighbouring pixels share one U and one V in 4 bytes. With an even width no pair straddles
// two rows, so the image can be passed as one run of pixels.
void HXConvertYUY2ToRGB8(const void* src, int width, int height, unsigned char* dst) {
  if (!validYuy2Colour(width, height) || !validPointers(src, dst)) return;
  activeKernels().yuy2ToRGB8(bytesOf(src), pixelCount(width, height), dst);
}

// Needs 4 destination bytes per pixel instead of 3: 1,228,800 rather than 921,600 for 640 x 480.
void HXConvertYUY2ToBGRA8(const void* src, int width, int height, unsigned char* dst) {
  if (!validYuy2Colour(width, height) || !validPointers(src, dst)) return;
  activeKernels().yuy2ToBGRA8(bytesOf(src), pixelCount(width, height), dst);
}

// Width and height go to the kernel separately instead of as a count. Four pixels share one packed
// group, hence the multiple of 4; an odd height from 3 up is accepted here, and kRaw10MaxWidth
// does not apply.
void HXConvertRaw10ToLuminance16(const void* src, int width, int height, int shift, unsigned short* dst) {
  if (!validRaw10(width, height) || !validShift(shift) || !validPointers(src, dst)) return;
  activeKernels().raw10ToLuminance16(bytesOf(src), width, height, shift, dst);
}

// Uses the colour check, because a width above kRaw10MaxWidth would overrun the kernels' row
// buffers.
void HXConvertRaw10ToRGB8(const void* src, int width, int height, unsigned char* dst) {
  if (!validRaw10Colour(width, height) || !validPointers(src, dst)) return;
  activeKernels().raw10ToRGB8(bytesOf(src), width, height, dst);
}

// This entry is not among those avx512vbmiKernels replaces, so that class runs the AVX-512 kernel
// here, unlike for RGB8.
void HXConvertRaw10ToBGRA8(const void* src, int width, int height, unsigned char* dst) {
  if (!validRaw10Colour(width, height) || !validPointers(src, dst)) return;
  activeKernels().raw10ToBGRA8(bytesOf(src), width, height, dst);
}
