// Scalar reference of every conversion kernel. Built with the baseline flags only.
#include <cstring>
#include <new>
#include <vector>

#include "image/ConvertKernels.h"

namespace hx::image::scalar {
namespace {

using std::ptrdiff_t;

// Built from single bytes, low byte first, so p may be unaligned: bytes 34 12 (hex) give 0x1234.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// srcStride counts bytes and may include padding, while output rows are exactly width elements
// apart. The SSSE3 version calls this with height 1 for the pixels left after its last full
// vector, so the sample order here must match the one there or a row would change sides near its
// end.
void rl8To8Impl(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint8_t* dst0,
                uint8_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    for (ptrdiff_t i = 0; i < width; ++i) {
      d0[i] = s[2 * i];
      d1[i] = s[2 * i + 1];
    }
  }
}

void rl16To16Impl(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
                  uint16_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    for (ptrdiff_t i = 0; i < width; ++i) {
      d0[i] = load16(s + 4 * i);
      d1[i] = load16(s + 4 * i + 2);
    }
  }
}

// The 12-bit layout: sample 0 = ((b1 & 0x0F) << 8) | b0, sample 1 = (b2 << 4) | (b1 >> 4).
int rl12Sample0(const uint8_t* p) { return ((p[1] & 0x0F) << 8) | p[0]; }
// Bytes 34 52 AB (hex) give sample 0 = 0x234 and sample 1 = 0xAB5, the middle byte being split
// between them.
int rl12Sample1(const uint8_t* p) { return (p[2] << 4) | (p[1] >> 4); }

// Sample 1 goes to dst0 and sample 0 to dst1, the reverse of their order in the bytes; the SSSE3
// kernel does the same.
void rl12To16Impl(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
                  uint16_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    for (ptrdiff_t i = 0; i < width; ++i) {
      d0[i] = static_cast<uint16_t>(rl12Sample1(s + 3 * i));
      d1[i] = static_cast<uint16_t>(rl12Sample0(s + 3 * i));
    }
  }
}

// A shift of 4 keeps the top 8 of the 12 bits, 0xAB5 becoming 0xAB; a shift of 2 gives 0x2AD,
// stored as 0xAD.
void rl12To8Impl(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift,
                 uint8_t* dst0, uint8_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    for (ptrdiff_t i = 0; i < width; ++i) {
      // Narrowing keeps the low 8 bits, without saturation.
      d0[i] = static_cast<uint8_t>(rl12Sample1(s + 3 * i) >> shift);
      d1[i] = static_cast<uint8_t>(rl12Sample0(s + 3 * i) >> shift);
    }
  }
}

// BT.601 limited range in 8-bit fixed point.
template <bool kBGRA>
void yuy2ToColour(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  constexpr int kSize = kBGRA ? 4 : 3;
  // Two pixels share one U and one V, so the loop takes whole pairs; with an odd count the last
  // pixel is left unwritten.
  for (ptrdiff_t p = 0; p + 1 < pixels; p += 2) {
    const uint8_t* s = src + 2 * p;
    const int d = s[1] - 128;
    const int e = s[3] - 128;
    for (int k = 0; k < 2; ++k) {
      const int c = s[2 * k] - 16;
      // The factors are scaled by 256, and 128 makes the shift round to nearest. With neutral
      // chroma Y = 235 gives c = 219 and (298 * 219 + 128) >> 8 = 255, while Y = 16 gives 0.
      // Strong chroma can leave 0 to 255, hence the clamp.
      const uint8_t r = clamp255((298 * c + 409 * e + 128) >> 8);
      const uint8_t g = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
      const uint8_t b = clamp255((298 * c + 516 * d + 128) >> 8);
      uint8_t* o = dst + (p + k) * kSize;
      if (kBGRA) {
        o[0] = b;
        o[1] = g;
        o[2] = r;
        o[3] = 255;
      } else {
        o[0] = r;
        o[1] = g;
        o[2] = b;
      }
    }
  }
}

// Demosaic of the red-first Bayer mosaic, working in the destination: pixels hold R, G, B at
// offsets 0, 1, 2 until the last step, which turns BGRA pixels around and sets alpha.
template <int kSize>
void raw10ToColour(const uint8_t* src, int width, int height, uint8_t* dst) {
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  auto px = [&](ptrdiff_t y, ptrdiff_t x, int c) -> uint8_t& { return dst[(y * W + x) * kSize + c]; };
  // Each group of four pixels takes five bytes, and the fifth, holding the low bits, is skipped
  // here. For x = 6 the offset in the row is 5 + 2 = 7.
  auto high8 = [&](ptrdiff_t y, ptrdiff_t x) { return src[y * rowBytes + (x >> 2) * 5 + (x & 3)]; };
  auto avg = [](int a, int b) { return static_cast<uint8_t>((a + b) >> 1); };
  enum { R = 0, G = 1, B = 2 };

  // Rows are taken in pairs and row y + 1 is used without a check, so height must be even. Each
  // row is first completed sideways in the two colours it samples; the vertical step needs that
  // done.
  for (ptrdiff_t y = 0; y < height; y += 2) {
    // Even row: R G R G ...
    for (ptrdiff_t x = 0; x < W; ++x) px(y, x, (x & 1) ? G : R) = high8(y, x);
    px(y, 0, G) = px(y, 1, G);
    for (ptrdiff_t x = 2; x <= W - 2; x += 2) px(y, x, G) = avg(px(y, x - 1, G), px(y, x + 1, G));
    for (ptrdiff_t x = 1; x <= W - 3; x += 2) px(y, x, R) = avg(px(y, x - 1, R), px(y, x + 1, R));
    px(y, W - 1, R) = px(y, W - 2, R);
    // Odd row: G B G B ...
    const ptrdiff_t y1 = y + 1;
    for (ptrdiff_t x = 0; x < W; ++x) px(y1, x, (x & 1) ? B : G) = high8(y1, x);
    px(y1, 0, B) = px(y1, 1, B);
    for (ptrdiff_t x = 2; x <= W - 2; x += 2) px(y1, x, B) = avg(px(y1, x - 1, B), px(y1, x + 1, B));
    for (ptrdiff_t x = 1; x <= W - 3; x += 2) px(y1, x, G) = avg(px(y1, x - 1, G), px(y1, x + 1, G));
    px(y1, W - 1, G) = px(y1, W - 2, G);
    // Row y - 1 lies between red rows y - 2 and y, and row y between blue rows y - 1 and y + 1, so
    // both gaps can be filled only once this pair is complete. The first and last rows have just
    // one such neighbour and are copied after the loop.
    if (y > 0) {
      for (ptrdiff_t x = 0; x < W; ++x) {
        px(y - 1, x, R) = avg(px(y - 2, x, R), px(y, x, R));
        px(y, x, B) = avg(px(y - 1, x, B), px(y + 1, x, B));
      }
    }
  }
  for (ptrdiff_t x = 0; x < W; ++x) {
    px(0, x, B) = px(1, x, B);
    px(height - 1, x, R) = px(height - 2, x, R);
  }
  // Vertical 1 2 1 smoothing of G from the unsmoothed values; row 0 is its own upper neighbour
  // and the last row keeps its G.
  uint8_t above[kRaw10MaxWidth];
  // The buffer has kRaw10MaxWidth entries, so width must not exceed that.
  for (ptrdiff_t x = 0; x < W; ++x) above[x] = px(0, x, G);
  for (ptrdiff_t y = 0; y + 1 < height; ++y) {
    for (ptrdiff_t x = 0; x < W; ++x) {
      const uint8_t here = px(y, x, G);
      // The weights add up to 4: above 10, here 20 and below 30 give 80 >> 2 = 20. Going downwards
      // keeps row y + 1 unsmoothed until it is read.
      px(y, x, G) = static_cast<uint8_t>((above[x] + 2 * here + px(y + 1, x, G)) >> 2);
      above[x] = here;
    }
  }
  if (kSize == 4) {
    for (ptrdiff_t i = 0; i < W * height; ++i) {
      uint8_t* o = dst + i * 4;
      const uint8_t r = o[0];
      o[0] = o[2];
      o[2] = r;
      o[3] = 255;
    }
  }
}

void yuy2ToRGB8Impl(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) { yuy2ToColour<false>(src, pixels, dst); }
void yuy2ToBGRA8Impl(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) { yuy2ToColour<true>(src, pixels, dst); }
void raw10ToRGB8Impl(const uint8_t* src, int width, int height, uint8_t* dst) {
  raw10ToColour<3>(src, width, height, dst);
}
void raw10ToBGRA8Impl(const uint8_t* src, int width, int height, uint8_t* dst) {
  raw10ToColour<4>(src, width, height, dst);
}


// As in the 12-bit kernels, dst0 gets the second sample of the pair, here at byte offset 2.
void rl16To8Impl(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    for (ptrdiff_t i = 0; i < width; ++i) {
      d0[i] = static_cast<uint8_t>(load16(s + 4 * i + 2) >> shift);
      d1[i] = static_cast<uint8_t>(load16(s + 4 * i) >> shift);
    }
  }
}

void yuy2ToLuminance8Impl(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  for (ptrdiff_t i = 0; i < pixels; ++i) dst[i] = src[2 * i];
}

// A shift of up to 8 keeps every bit, 255 << 8 being 65280; beyond that the cast drops the top
// bits.
void yuy2ToLuminance16Impl(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  for (ptrdiff_t i = 0; i < pixels; ++i) dst[i] = static_cast<uint16_t>(uint32_t{src[2 * i]} << shift);
}

void nv12ToLuminance16Impl(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  for (ptrdiff_t i = 0; i < pixels; ++i) dst[i] = static_cast<uint16_t>(uint32_t{src[i]} << shift);
}

// Needs a height of at least 2, since rows 0 and 1 are summed before the loop, and a width that is
// a multiple of 4. Returns false with dst untouched if the work memory cannot be allocated.
bool raw10ToLuminance16Impl(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  // Horizontal 1 2 1 sums of three consecutive rows, kept in a ring; the filter is separable, so
  // this gives the same sums as a full-image array.
  std::vector<uint32_t> work;
  try {
    work.resize(static_cast<size_t>(4 * W));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t* samples = work.data();
  auto horizontalSums = [&](ptrdiff_t y, uint32_t* t) {
    const uint8_t* s = src + y * rowBytes;
    for (ptrdiff_t g = 0; g < W / 4; ++g) {
      const uint8_t* p = s + 5 * g;
      for (int j = 0; j < 4; ++j) {
        const uint32_t v = (uint32_t{p[j]} << 2) | ((p[4] >> (6 - 2 * j)) & 3u);
        samples[4 * g + j] = v << shift;
      }
    }
    // The edge mirrors: with sample 1 standing in for sample -1, s1 + 2 * s0 + s1 becomes 2 * (s0
    // + s1), so the weights still total 4.
    t[0] = 2 * (samples[0] + samples[1]);
    for (ptrdiff_t x = 1; x + 1 < W; ++x) t[x] = samples[x - 1] + 2 * samples[x] + samples[x + 1];
    t[W - 1] = 2 * (samples[W - 1] + samples[W - 2]);
  };
  uint32_t* ring[3] = {work.data() + W, work.data() + 2 * W, work.data() + 3 * W};
  horizontalSums(0, ring[0]);
  horizontalSums(1, ring[1]);
  for (ptrdiff_t y = 0; y < height; ++y) {
    uint16_t* out = dst + y * W;
    const uint32_t* here = ring[y % 3];
    if (y == 0) {
      const uint32_t* below = ring[1];
      for (ptrdiff_t x = 0; x < W; ++x) out[x] = static_cast<uint16_t>((here[x] + below[x]) >> 3);
    } else if (y == height - 1) {
      const uint32_t* above = ring[(y - 1) % 3];
      for (ptrdiff_t x = 0; x < W; ++x) out[x] = static_cast<uint16_t>((above[x] + here[x]) >> 3);
    } else {
      uint32_t* below = ring[(y + 1) % 3];
      // Row y + 1 takes the slot of row y - 2, which is no longer needed, while rows y - 1 and y
      // stay intact in the other two.
      horizontalSums(y + 1, below);
      const uint32_t* above = ring[(y - 1) % 3];
      for (ptrdiff_t x = 0; x < W; ++x) {
        // The weights total 16: a flat area of 1000 with shift 0 has row sums of 4000, and 16000
        // >> 4 = 1000. The border rows mirror their neighbour, which reduces to a plain sum
        // shifted by 3.
        out[x] = static_cast<uint16_t>((above[x] + 2 * here[x] + below[x]) >> 4);
      }
    }
  }
  return true;
}

// Bilinear lookup. Each table entry holds x in its low half and y in its high half, both with 5
// fraction bits: lo = 80 means x0 = 2 and ax = 16, midway between columns 2 and 3. Source rows
// must be packed, and the table must keep y inside the image, as no height is passed to check it.
template <int kChannels>
void rectifyImpl(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(srcWidth) * kChannels;
  for (ptrdiff_t i = 0; i < pixels; ++i) {
    const uint32_t e = table[i];
    const uint32_t lo = e & 0xFFFFu, hi = e >> 16;
    ptrdiff_t x0 = lo >> 5, y0 = hi >> 5;
    const int ax = static_cast<int>(lo & 31), ay = static_cast<int>(hi & 31);
    if (x0 >= srcWidth) x0 = srcWidth - 1;
    // A neighbour is read only when it has weight; right of the last column the edge repeats.
    const ptrdiff_t x1 = (ax == 0 || x0 + 1 >= srcWidth) ? x0 : x0 + 1;
    const uint8_t* r0 = src + y0 * rowBytes;
    const uint8_t* r1 = ay == 0 ? r0 : r0 + rowBytes;
    const uint8_t* p00 = r0 + x0 * kChannels;
    const uint8_t* p01 = r0 + x1 * kChannels;
    const uint8_t* p10 = r1 + x0 * kChannels;
    const uint8_t* p11 = r1 + x1 * kChannels;
    uint8_t* o = dst + i * kChannels;
    for (int c = 0; c < kChannels; ++c) {
      const int top = p00[c] * (32 - ax) + p01[c] * ax;
      const int bottom = p10[c] * (32 - ax) + p11[c] * ax;
      // Each pair of weights sums to 32, so the total weight is 1024 and the shift by 10 returns
      // to 0 to 255, rounding down.
      o[c] = static_cast<uint8_t>(((32 - ay) * top + ay * bottom) >> 10);
    }
  }
}

void rectifyRGB8Impl(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  rectifyImpl<3>(table, src, srcWidth, pixels, dst);
}
void rectifyBGRA8Impl(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  rectifyImpl<4>(table, src, srcWidth, pixels, dst);
}

}  // namespace

// Entries match the fields of ConvertKernels by position, and some share a signature, so swapping
// the RGB and BGRA ones would still compile. The SSSE3 kernels call through this table for
// leftovers and for conversions they do not vectorise.
const ConvertKernels kKernels = {
    rl8To8Impl,         rl16To16Impl,         rl12To16Impl,     rl12To8Impl,     rl16To8Impl,
    yuy2ToLuminance8Impl, yuy2ToLuminance16Impl, nv12ToLuminance16Impl, yuy2ToRGB8Impl, yuy2ToBGRA8Impl,
    raw10ToLuminance16Impl, raw10ToRGB8Impl, raw10ToBGRA8Impl, rectifyRGB8Impl, rectifyBGRA8Impl,
};

}  // namespace hx::image::scalar
