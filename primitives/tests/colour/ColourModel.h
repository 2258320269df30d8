// Plain scalar models of the colour conversions, one per class, written pixel by pixel from the
// arithmetic and row partition each class is given: which recipe a pixel takes is decided per
// pixel from class, position and width, and every recipe is spelled out on plain integers.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zpk::model {

inline int sat(int x) { return x < 0 ? 0 : x > 255 ? 255 : x; }
// Floor of a * c / 65536 and of a / b (b > 0), on integers: the exhaustive tests run them billions
// of times.
inline int hi16(int a, int c) { return static_cast<int>((int64_t{a} * c) >> 16); }
// C++ division truncates toward zero, so a negative remainder means the quotient is one too high:
// floorDiv(-3, 2) starts from -1 and returns -2.
inline int floorDiv(int a, int b) {
  const int q = a / b;
  return a % b < 0 ? q - 1 : q;
}

// ---- YUY2 to BGR(A) ----
enum class Recipe { Q16, Q16Second, Q16Biased, Trunc16, Round16 };

// Writes B, G, R only; the row function adds alpha. The recipes differ in where they drop
// fractions. For Y 235 with neutral chroma, Q16 gives 16738964 / 65536 = 255, while Q16Biased
// lacks the added half and gives 254.
inline void yuv(Recipe rc, int Y, int U, int V, uint8_t* o) {
  const int y = Y - 16, u = U - 128, v = V - 128;
  int b, g, r;
  switch (rc) {
    case Recipe::Q16:
      b = floorDiv(76284 * y + 132186 * u + 32768, 65536);
      g = floorDiv(76284 * y - 25690 * u - 53281 * v + 32768, 65536);
      r = floorDiv(76284 * y + 104595 * v + 32768, 65536);
      break;
    case Recipe::Q16Second:
      b = floorDiv(76282 * y + 132184 * u + 32768, 65536);
      g = floorDiv(76282 * y - 25689 * u - 53279 * v + 32768, 65536);
      r = floorDiv(76282 * y + 104593 * v + 32768, 65536);
      break;
    case Recipe::Q16Biased:
      b = floorDiv(76284 * y + 132186 * u - 13, 65536);
      g = floorDiv(76284 * y - 25690 * u - 53281 * v - 14, 65536);
      r = floorDiv(76284 * y + 104595 * v - 57, 65536);
      break;
    case Recipe::Trunc16: {
      // Each product is floored to eighths of a level before the sum, so the order of floors shows
      // in the result. With Y, U and V all 0, green is (-149 + 402 + 833) / 8 = 135 here; the
      // default recipe gets (-150 + 402 + 833 + 4) / 8 = 136.
      const int L = hi16(128 * y, 4767);
      b = floorDiv(L + hi16(128 * u, 8261), 8);
      g = floorDiv(L - hi16(128 * u, 1605) - hi16(128 * v, 3330), 8);
      r = floorDiv(L + hi16(128 * v, 6537), 8);
      break;
    }
    default: {
      const int L = hi16(128 * y, 4769);
      b = floorDiv(L + hi16(128 * u, 8263) + 4, 8);
      g = floorDiv(L - (hi16(128 * u, 1605) + hi16(128 * v, 3330)) + 4, 8);
      r = floorDiv(L + hi16(128 * v, 6537) + 4, 8);
      break;
    }
  }
  o[0] = uint8_t(sat(b)), o[1] = uint8_t(sat(g)), o[2] = uint8_t(sat(r));
}

// One row of width w; bpp 4 writes alpha.
inline void yuy2ToRgbRow(int cls, int bpp, const uint8_t* s, uint8_t* d, int w, uint8_t alpha) {
  const int P = w / 2;
  const bool bgra = bpp == 4;
  int vecPairs = 0;
  // Class 0, and class 1 for BGR, keep these defaults: no vector pairs, so Q16 serves the whole
  // row.
  Recipe vec = Recipe::Round16, rest = Recipe::Q16;
  if (bgra) {
    // Whole blocks of eight pairs plus one half block. A width of 30 has 15 pairs: 12 take Trunc16
    // and the last 3 take Q16Biased.
    if (cls >= 1 && cls <= 4) vecPairs = 8 * (P / 8) + (P % 8 >= 4 ? 4 : 0), vec = Recipe::Trunc16, rest = Recipe::Q16Biased;
    if (cls >= 5) vecPairs = 16 * (P / 16) + (P % 16 >= 8 ? 8 : 0), rest = Recipe::Q16Second;
  } else {
    if (cls >= 2 && cls <= 4) vecPairs = 8 * (P / 8) + (P % 8 >= 4 ? 4 : 0), rest = Recipe::Q16Second;
    if (cls >= 5) vecPairs = 16 * (P / 16) + (P % 16 >= 8 ? 8 : 0), rest = Recipe::Q16Second;
  }
  for (int i = 0; i < w; ++i) {
    const int pair = i / 2;
    int Y = s[2 * i], U, V;
    Recipe rc = rest;
    if (pair < P) {
      U = s[4 * pair + 1], V = s[4 * pair + 3];
      if (pair < vecPairs) rc = vec;
    } else {  // the odd last pixel
      // The last pixel of an odd row has a U but no V of its own. Where ownU is false, V comes
      // from the byte just before this pixel, so a width of 1 is valid only for BGRA in classes 5
      // and up.
      U = s[2 * i + 1];
      const bool ownU = bgra ? cls >= 5 : (cls >= 2 && w == 3);
      V = ownU ? U : s[2 * i - 1];
    }
    yuv(rc, Y, U, V, d + bpp * i);
    if (bgra) d[4 * i + 3] = alpha;
  }
}

// ---- BGR(A) to YUY2 ----
inline void toYuy2Row(int cls, int bpp, const uint8_t* s, uint8_t* d, int w) {
  // Only the 8 bit of the remainder adds a block; a remainder of 16 does not. Width 60 splits at
  // 40, and width 16 at 0. The split is a multiple of 8, so no pair straddles it.
  const int split = (w & ~31) + ((w & 8) ? 8 : 0);  // classes 1 to 4
  auto px = [&](int i, int c) { return int(s[bpp * i + c]); };
  // 1081344 is 16 * 65536 + 32768, the luma offset and a rounding half in one constant. In lumaVec
  // 2112 does the same at scale 128, but each product is floored first: (2, 95, 25) gives 71 here
  // and 70 there.
  auto lumaRef = [&](int i) { return floorDiv(6423 * px(i, 0) + 33030 * px(i, 1) + 16843 * px(i, 2) + 1081344, 65536); };
  auto lumaVec = [&](int i) {
    return floorDiv(hi16(256 * px(i, 2), 8422) + hi16(256 * px(i, 1), 16515) + hi16(256 * px(i, 0), 3212) + 2112, 128);
  };
  for (int k = 0; k < w / 2; ++k) {
    const int a = 2 * k, b = a + 1;
    // Chroma uses the sum of both pixels, so the divisors below total 131072, twice 65536, to take
    // the average.
    const int sb = px(a, 0) + px(b, 0), sg = px(a, 1) + px(b, 1), sr = px(a, 2) + px(b, 2);
    int y0, y1, u, v;
    if (cls == 0 || (cls <= 4 && a >= split)) {
      y0 = lumaRef(a), y1 = lumaRef(b);
      u = floorDiv(28770 * sb - 9699 * sr - 19071 * sg + 16384, 131072) + 128;
      v = floorDiv(28770 * sr - 4653 * sb - 24117 * sg + 16384, 131072) + 128;
    } else if (cls <= 4) {
      y0 = lumaVec(a), y1 = lumaVec(b);
      u = floorDiv(floorDiv(28770 * sb, 2048) - (floorDiv(9699 * sr, 2048) + floorDiv(19071 * sg, 2048)) + 8200, 64);
      v = floorDiv(floorDiv(28770 * sr, 2048) - (floorDiv(4653 * sb, 2048) + floorDiv(24117 * sg, 2048)) + 8200, 64);
    } else {
      // Rounding the subtracted terms up equals flooring their negatives, so every term moves
      // downward. The constant 16448 is 128 * 128 plus a half, where 8200 above is 128 * 64 plus
      // only an eighth.
      auto ceilDiv = [](int x, int m) { return -floorDiv(-x, m); };
      y0 = lumaVec(a), y1 = lumaVec(b);
      u = floorDiv(floorDiv(28770 * sb, 1024) - ceilDiv(9699 * sr, 1024) - ceilDiv(19071 * sg, 1024) + 16448, 128);
      v = floorDiv(floorDiv(28770 * sr, 1024) - ceilDiv(4653 * sb, 1024) - ceilDiv(24117 * sg, 1024) + 16448, 128);
    }
    // No clamp is needed: the coefficients keep luma within 16 to 235 and chroma within 16 to 240.
    d[4 * k] = uint8_t(y0), d[4 * k + 1] = uint8_t(u), d[4 * k + 2] = uint8_t(y1), d[4 * k + 3] = uint8_t(v);
  }
  if (w % 2) {
    const int i = w - 1;
    // The rounding term decides the level: pure green gives U 53 with 8192 and 54 with 32768. This
    // pixel gets Y and U only, since its row has no room for a V.
    const int half = (bpp == 4 && cls >= 5) ? 32768 : 8192;
    d[2 * i] = uint8_t(lumaRef(i));
    d[2 * i + 1] = uint8_t(floorDiv(28770 * px(i, 0) - 19071 * px(i, 1) - 9699 * px(i, 2) + half, 65536) + 128);
  }
}

// ---- weighted grey ----
inline void greyQ(int cls, const float* w, int q[3]) {
  if (!w) {
    q[0] = 9798, q[1] = 19235, q[2] = 3736;
    return;
  }
  // Weight k applies to byte k of the pixel, in 1/32768 units. The fused form rounds once in
  // single precision, the other works in double, so a caller's weight may land on different
  // integers.
  for (int k = 0; k < 3; ++k)
    q[k] = cls >= 5 ? int(std::fma(w[k], 32768.0f, 0.5f)) : int(double(w[k]) * 32768.0 + 0.5);
}

inline void greyRow(int cls, int bpp, const uint8_t* s, uint8_t* d, int w, const float* weights) {
  int q[3];
  greyQ(cls, weights, q);
  int vec = 0;
  if (cls >= 5) vec = 32 * (w / 32) + (w % 32 >= 16 ? 16 : 0);
  else if (cls >= 1) vec = bpp == 3 ? 8 * (w / 8) + (w % 8 >= 4 ? 4 : 0) : 8 * (w / 8);
  for (int i = 0; i < w; ++i) {
    const uint8_t* p = s + bpp * i;
    int g;
    if (i < vec) {
      // Starts at half of the final divisor 128. Each term is floored on its own, so (5, 5, 0)
      // with weights 3736 and 19235 gives (64 + 72 + 375) / 128 = 3, while the exact tail below
      // gives 4.
      long sum = 64;
      for (int k = 0; k < 3; ++k) sum += (long(p[k]) * 256 * uint16_t(q[k])) / 65536;
      if (sum > 65535) sum = 65535;
      g = int(sum / 128);
    } else {
      g = (p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + 16384) >> 15;
    }
    d[i] = uint8_t(sat(g));
  }
}

// ---- stretch ----
struct StretchStats {
  bool any;
  float mean;
  double scale;
};

inline StretchStats stretchStats(int cls, const uint16_t* const* rows, int w, int h, uint16_t inv) {
  // Invalid samples add zero instead of being skipped, so every sample keeps the lane its position
  // gives it.
  auto val = [&](uint16_t v) { return (v > 0 && v != inv) ? float(v) : 0.0f; };
  // The square is rounded to single precision before widening; squaring in double would change the
  // totals for large samples.
  auto sq = [](float x) { return double(x * x); };
  float S = 0;
  double Q = 0;
  long long n = 0;
  for (int r = 0; r < h; ++r) {
    const uint16_t* p = rows[r];
    for (int x = 0; x < w; ++x) n += (p[x] > 0 && p[x] != inv);
    if (cls == 2 || ((cls == 0 || cls == 1 || cls == 3) && w < 4)) {
      for (int x = 0; x < w; ++x) S += val(p[x]), Q += sq(val(p[x]));
    } else if (cls == 0 || cls == 1 || cls == 3) {
      // Lane 0 carries the running total into the row, so earlier rows take part in the lane
      // additions. Float addition is not associative, so this order must stay as it is.
      float P[4] = {S, 0, 0, 0};
      double PQ[4] = {Q, 0, 0, 0};
      for (int i = 0; i < w / 4; ++i)
        for (int k = 0; k < 4; ++k) P[k] += val(p[4 * i + k]), PQ[k] += sq(val(p[4 * i + k]));
      S = (P[0] + P[2]) + (P[1] + P[3]);
      Q = (PQ[0] + PQ[2]) + (PQ[1] + PQ[3]);
      for (int x = w / 4 * 4; x < w; ++x) S += val(p[x]), Q += sq(val(p[x]));
    } else {
      float L[8] = {};
      double LQ[8] = {};
      for (int b = 0; b < w / 8; ++b)
        for (int k = 0; k < 8; ++k) L[k] += val(p[8 * b + k]), LQ[k] += sq(val(p[8 * b + k]));
      const int t0 = w / 8 * 8;
      // From class 4 up the lanes start at zero in each row, and the tail joins the total before
      // they do. Classes above 5 first fold the tail as a zero-padded block.
      if (cls <= 5) {
        for (int x = t0; x < w; ++x) S += val(p[x]), Q += sq(val(p[x]));
      } else {
        float r[7] = {};
        double rq[7] = {};
        for (int x = t0; x < w; ++x) r[x - t0] = val(p[x]), rq[x - t0] = sq(r[x - t0]);
        S = (((r[0] + r[4]) + (r[2] + r[6])) + ((r[1] + r[5]) + r[3])) + S;
        Q = (((rq[0] + rq[4]) + (rq[2] + rq[6])) + ((rq[1] + rq[5]) + rq[3])) + Q;
      }
      if (cls == 4) {
        for (int k = 0; k < 8; ++k) S += L[k], Q += LQ[k];
      } else {
        S = (((L[0] + L[4]) + (L[2] + L[6])) + ((L[1] + L[5]) + (L[3] + L[7]))) + S;
        Q = (((LQ[0] + LQ[4]) + (LQ[2] + LQ[6])) + ((LQ[1] + LQ[5]) + (LQ[3] + LQ[7]))) + Q;
      }
    }
  }
  if (n == 0) return {false, 0, 0};
  const float mean = S / float(n);
  const double m = mean;
  const double var = cls >= 5 ? std::fma(-m, m, Q / double(n)) : Q / double(n) - m * m;
  // Rounding can push the variance slightly below zero; the absolute value keeps the root from
  // becoming NaN.
  const float sigma = std::sqrt(std::fabs(float(var)));
  // A finite 1e30 stands in for a zero sigma: on a constant plane the difference is 0, and 0 *
  // 1e30 + 128 still gives 128, where infinity would give NaN.
  return {true, mean, sigma == 0 ? 1e30 : 128.0 / double(sigma)};
}

inline uint8_t stretchPixel(int cls, uint16_t v, int x, int w, uint16_t inv, const StretchStats& st) {
  if (!st.any || v == 0 || v == inv) return 0;
  // Mean minus sample, so the scale is inverted: one sigma below the mean reaches 256 and clamps
  // to 255, one sigma above gives 0.
  const float d = st.mean - float(v);
  if (cls >= 4 && x < w / 8 * 8) {
    const float s = float(st.scale);
    float y = cls >= 5 ? std::fma(d, s, 128.0f) : d * s + 128.0f;
    if (y <= 0) y = 0;
    if (y > 255) y = 255;
    const float fl = std::floor(y), fr = y - fl;
    int g = int(fl);
    // Ties go to the even level, so 2.5 becomes 2 and 3.5 becomes 4. The double path below adds
    // the half and truncates, turning 2.5 into 3.
    if (fr > 0.5f || (fr == 0.5f && g % 2 == 1)) ++g;
    return uint8_t(g);
  }
  const double y = cls >= 5 ? std::fma(double(d), st.scale, 128.5) : double(d) * st.scale + 128.5;
  const double t = std::trunc(y);
  return uint8_t(t < 0 ? 0 : t > 255 ? 255 : t);
}

}  // namespace zpk::model
