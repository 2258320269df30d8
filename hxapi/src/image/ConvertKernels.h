#pragma once
// Pixel-conversion kernels behind the exported HXConvert... and HXRectify... functions. Each
// processor class has its own translation unit built with its own flags; the exported functions
// pick a table per call. Callers of the kernels have already checked sizes (see Convert.cpp).
#include <cstddef>
#include <cstdint>

namespace hx::image {

// In order of preference: a class can run only where every class before it can.
enum class ProcessorClass { Scalar, SSSE3, AVX2, AVX512, AVX512VBMI };
inline constexpr ProcessorClass kProcessorClasses[] = {ProcessorClass::Scalar, ProcessorClass::SSSE3,
                                                       ProcessorClass::AVX2, ProcessorClass::AVX512,
                                                       ProcessorClass::AVX512VBMI};

struct ConvertKernels {
  // Interleaved left/right splits; srcStride in bytes between rows of width pairs.
  void (*rl8To8)(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride,
                 uint8_t* dst0, uint8_t* dst1);
  void (*rl16To16)(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride,
                   uint16_t* dst0, uint16_t* dst1);
  void (*rl12To16)(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride,
                   uint16_t* dst0, uint16_t* dst1);
  void (*rl12To8)(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride,
                  int shift, uint8_t* dst0, uint8_t* dst1);
  void (*rl16To8)(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride,
                  int shift, uint8_t* dst0, uint8_t* dst1);
  // YUY2 and NV12 luminance over one run of pixels.
  void (*yuy2ToLuminance8)(const uint8_t* src, std::ptrdiff_t pixels, uint8_t* dst);
  void (*yuy2ToLuminance16)(const uint8_t* src, std::ptrdiff_t pixels, int shift, uint16_t* dst);
  void (*nv12ToLuminance16)(const uint8_t* src, std::ptrdiff_t pixels, int shift, uint16_t* dst);
  // YUY2 colour over one run of an even number of pixels.
  void (*yuy2ToRGB8)(const uint8_t* src, std::ptrdiff_t pixels, uint8_t* dst);
  void (*yuy2ToBGRA8)(const uint8_t* src, std::ptrdiff_t pixels, uint8_t* dst);
  // RAW10 luminance: width a multiple of 4, height at least 2. False (nothing written) when its
  // work rows cannot be allocated.
  bool (*raw10ToLuminance16)(const uint8_t* src, int width, int height, int shift, uint16_t* dst);
  // RAW10 demosaic: width a multiple of 4 and at most kRaw10MaxWidth, height even and at least 2.
  void (*raw10ToRGB8)(const uint8_t* src, int width, int height, uint8_t* dst);
  void (*raw10ToBGRA8)(const uint8_t* src, int width, int height, uint8_t* dst);
  // Bilinear application of a rectification table to `pixels` target pixels; srcWidth at least 1.
  void (*rectifyRGB8)(const uint32_t* table, const uint8_t* src, int srcWidth, std::ptrdiff_t pixels, uint8_t* dst);
  void (*rectifyBGRA8)(const uint32_t* table, const uint8_t* src, int srcWidth, std::ptrdiff_t pixels,
                       uint8_t* dst);
};

// Row buffers of the RAW10 colour kernels are this wide; wider images are refused.
inline constexpr int kRaw10MaxWidth = 2048;

namespace scalar {
extern const ConvertKernels kKernels;
}
namespace ssse3 {
extern const ConvertKernels kKernels;
}
namespace avx2 {
extern const ConvertKernels kKernels;
}
namespace avx512 {
extern const ConvertKernels kKernels;
}
// The AVX-512 table with the kernels that gain from VBMI; kernelsOf puts it together.
namespace avx512vbmi {
bool raw10ToLuminance16(const uint8_t* src, int width, int height, int shift, uint16_t* dst);
void rl12To8(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride, int shift,
             uint8_t* dst0, uint8_t* dst1);
void rl16To8(const uint8_t* src, std::ptrdiff_t width, std::ptrdiff_t height, std::ptrdiff_t srcStride, int shift,
             uint8_t* dst0, uint8_t* dst1);
void raw10ToRGB8(const uint8_t* src, int width, int height, uint8_t* dst);
}  // namespace avx512vbmi

const ConvertKernels& kernelsOf(ProcessorClass c);

// True when this machine can execute the class's kernels.
bool canRun(ProcessorClass c);
const char* processorClassName(ProcessorClass c);

// The table the exported functions use now: the forced class if any, else the best one the
// processor supports (asked on every call).
const ConvertKernels& activeKernels();

// Test-only: make activeKernels() return this class's table. False (and nothing changed) when
// the machine cannot execute it.
bool forceProcessorClassForTesting(ProcessorClass c);
void clearForcedProcessorClassForTesting();

}  // namespace hx::image
