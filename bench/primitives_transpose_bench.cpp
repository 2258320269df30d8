// Transposes of every layout per class at the three sizes, aligned (the streamed path where it
// applies), aligned with a cache answer that holds both images (the cached paths), misaligned
// (tiles), and in place at 1024 and 2048 square; beside libyuv
// TransposePlane and RotatePlane90 (8u C1), ARGBRotate by 90 (8u C4), cv::transpose, and for in
// place an out-of-place transpose plus a copy. For 16u C4, 8u C3 and 8u C4, a copy in the tiles'
// access order (what that order costs without the in-register work), and for every layout but
// 8u C1 that copy one byte off, as the misaligned images are. The pairs whose two sides are bound
// by the shared cache are also timed call by call, alternating, on the same buffers ("paired/").
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/Testing.h"
#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

struct Layout {
  const char* name;
  int pixel;
  int cvType;
};
constexpr Layout kLayouts[] = {{"8u_C1", 1, CV_8UC1}, {"8u_C3", 3, CV_8UC3}, {"8u_C4", 4, CV_8UC4},
                               {"16u_C1", 2, CV_16UC1}, {"16u_C4", 8, CV_16UC4}};

ZpkResult transpose(const Layout& l, const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
  switch (l.pixel) {
    case 1: return zpkiTransposeImage_8u_C1(s, ss, d, ds, {w, h});
    case 3: return zpkiTransposeImage_8u_C3(s, ss, d, ds, {w, h});
    case 4: return zpkiTransposeImage_8u_C4(s, ss, d, ds, {w, h});
    case 2:
      return zpkiTransposeImage_16u_C1(reinterpret_cast<const uint16_t*>(s), ss, reinterpret_cast<uint16_t*>(d), ds,
                                       {w, h});
    default:
      return zpkiTransposeImage_16u_C4(reinterpret_cast<const uint16_t*>(s), ss, reinterpret_cast<uint16_t*>(d), ds,
                                       {w, h});
  }
}

// The 16u C4 tiles' accesses without their shuffles: 64 x 64 tiles in strips from the left, and
// in each, blocks of 4 x 4 pixels down the columns, four 32-byte source rows in and four 32-byte
// destination rows out at the addresses the transpose uses. The frame sizes give whole strips
// and tiles whose heights are multiples of 4, so no pixel is left over.
__attribute__((target("avx2"))) void tileOrderCopy8(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
  for (int x0 = 0; x0 + 64 <= w; x0 += 64)
    for (int y0 = 0; y0 < h; y0 += 64)
      for (int c = 0; c < 64; c += 4)
        for (int r = 0; r + 4 <= 64 && y0 + r + 4 <= h; r += 4) {
          __m256i v[4];
          for (int i = 0; i < 4; ++i)
            v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + (y0 + r + i) * ss + (x0 + c) * 8));
          for (int i = 0; i < 4; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + (x0 + c + i) * ds + (y0 + r) * 8), v[i]);
        }
}

// The 16u C1 tiles' accesses without their shuffles: 64 x 64 tiles in strips from the left, and
// in each, blocks of 16 rows by 8 pixels down the columns, sixteen 16-byte source rows in and
// eight 32-byte destination rows out. Rows past the last whole block of 16 are left out.
__attribute__((target("avx2"))) void tileOrderCopy2(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
  for (int x0 = 0; x0 + 64 <= w; x0 += 64)
    for (int y0 = 0; y0 < h; y0 += 64)
      for (int c = 0; c < 64; c += 8)
        for (int r = 0; r < 64 && y0 + r + 16 <= h; r += 16) {
          __m256i v[8];
          for (int i = 0; i < 8; ++i) {
            const uint8_t* p = s + (y0 + r + i) * ss + (x0 + c) * 2;
            v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * ss)), 1);
          }
          for (int j = 0; j < 8; ++j)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + (x0 + c + j) * ds + (y0 + r) * 2), v[j]);
        }
}

// The 8u C3 tiles' accesses without their shuffles: 64 x 64 tiles in strips from the left, and
// in each, blocks of 16 x 16 pixels down the columns; each of a block's 16 source rows is read as
// the tiles read it (four 16-byte loads inside its 48 bytes) and written to the destination row
// of the same index as the tiles write one (32, 16 and 8 bytes, the first two overlapping). Rows
// past the last whole block of 16 are left out (1080p leaves 8 a strip).
__attribute__((target("avx2"))) void tileOrderCopy3(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
  for (int x0 = 0; x0 + 64 <= w; x0 += 64)
    for (int y0 = 0; y0 < h; y0 += 64)
      for (int c = 0; c < 64; c += 16)
        for (int r = 0; r < 64 && y0 + r + 16 <= h; r += 16)
          for (int i = 0; i < 16; ++i) {
            const uint8_t* p = s + (y0 + r + i) * ss + (x0 + c) * 3;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
            const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
            uint8_t* q = d + (x0 + c + i) * ds + (y0 + r) * 3;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 24), _mm_xor_si128(e, f));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 40), f);
          }
}

// The 8u C4 tiles' accesses without their shuffles: 64 x 64 tiles in strips from the left, and
// in each, bands of 16 rows, groups of 4 pixels from the left; each group's 16 rows of 16 bytes
// in, written as 4 destination rows of 64 bytes. Rows past the last whole band of 16 are left out
// (1080p leaves 8 a strip).
__attribute__((target("avx2"))) void tileOrderCopy4(const uint8_t* s, int ss, uint8_t* d, int ds, int w, int h) {
  for (int x0 = 0; x0 + 64 <= w; x0 += 64)
    for (int y0 = 0; y0 < h; y0 += 64)
      for (int y = y0; y < y0 + 64 && y + 16 <= h; y += 16)
        for (int x = x0; x < x0 + 64; x += 4) {
          __m256i v[8];
          for (int i = 0; i < 8; ++i)
            v[i] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + (y + i) * ss + x * 4))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + (y + i + 8) * ss + x * 4)), 1);
          for (int j = 0; j < 4; ++j) {
            uint8_t* q = d + (x + j) * ds + y * 4;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), v[2 * j]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32), v[2 * j + 1]);
          }
        }
}

double medianOf(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The kernel (under the forced class `cls`) and its reference, timed call by call, alternating,
// on the same buffers: both find the cache as the other left it and meet the same neighbours, so
// their ratio does not hang on the window each side's repetition fell in. Reports the median call
// of each side; the reference runs at the class the dispatcher picks, as its own case does.
void measurePair(benchmark::State& st, int cls, const std::function<void()>& ours, const std::function<void()>& ref) {
  const auto timed = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    benchmark::ClobberMemory();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> a, b;
  ours();
  zpk::testing::forceDispatchIndex(-1);
  ref();
  for (auto _ : st) {
    zpk::testing::forceDispatchIndex(cls);
    a.push_back(timed(ours));
    zpk::testing::forceDispatchIndex(-1);
    b.push_back(timed(ref));
  }
  zpk::testing::forceDispatchIndex(cls);  // the ForcedClass guard puts it back to -1
  if (a.empty()) return;
  st.counters["ours_us"] = benchmark::Counter(medianOf(a));
  st.counters["reference_us"] = benchmark::Counter(medianOf(b));
}

void registerTransposes() {
  useOneThreadInAnchors();
  const Residency r = Residency::Cache;
  for (const FrameSize& s : kFrameSizes) {
    const int64_t pixels = int64_t{s.width} * s.height;
    for (const Layout& l : kLayouts) {
      const Layout* lp = &l;
      const int ss = s.width * l.pixel, ds = s.height * l.pixel;
      const int64_t bytes = pixels * l.pixel;
      const size_t plane = size_t(bytes) + 64;
      const std::string n = l.name;
      add("memcpy/" + n, s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
      addTrafficReferences("", "/" + n, s, bytes, bytes);
      for (bool aligned : {true, false}) {
        if (l.pixel == 1 || (aligned && l.pixel == 2)) continue;
        const std::string key = (aligned ? "tile-order/" : "tile-order-misaligned/") + n;
        add(key, s, r, [=, &s](benchmark::State& st) {
          if (!__builtin_cpu_supports("avx2")) return st.SkipWithError("no AVX2");
          BufferSets sets(plane, plane, r);
          const int off = aligned ? 0 : 1;
          measure(st, {key, &s, r, pixels, bytes}, sets, [&](size_t i) {
            const uint8_t* a = sets.src(i) + off;
            uint8_t* b = sets.dst(i) + off;
            if (lp->pixel == 8) tileOrderCopy8(a, ss, b, ds, s.width, s.height);
            else if (lp->pixel == 4) tileOrderCopy4(a, ss, b, ds, s.width, s.height);
            else if (lp->pixel == 3) tileOrderCopy3(a, ss, b, ds, s.width, s.height);
            else tileOrderCopy2(a, ss, b, ds, s.width, s.height);
          });
        });
      }
      add("cv::transpose/" + n, s, r, [=, &s](benchmark::State& st) {
        BufferSets sets(plane, plane, r);
        measure(st, {"cv::transpose/" + n, &s, r, pixels, bytes}, sets, [&](size_t i) {
          const cv::Mat a(s.height, s.width, lp->cvType, sets.src(i));
          cv::Mat b(s.width, s.height, lp->cvType, sets.dst(i));
          cv::transpose(a, b);
        });
      });
      if (l.pixel == 1) {
        add("libyuv::TransposePlane/" + n, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(plane, plane, r);
          measure(st, {"libyuv::TransposePlane/" + n, &s, r, pixels, bytes}, sets, [&](size_t i) {
            libyuv::TransposePlane(sets.src(i), ss, sets.dst(i), ds, s.width, s.height);
          });
        });
        add("libyuv::RotatePlane90/" + n, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(plane, plane, r);
          measure(st, {"libyuv::RotatePlane90/" + n, &s, r, pixels, bytes}, sets, [&](size_t i) {
            libyuv::RotatePlane90(sets.src(i), ss, sets.dst(i), ds, s.width, s.height);
          });
        });
      }
      if (l.pixel == 4) {
        add("libyuv::ARGBRotate90/" + n, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(plane, plane, r);
          measure(st, {"libyuv::ARGBRotate90/" + n, &s, r, pixels, bytes}, sets, [&](size_t i) {
            libyuv::ARGBRotate(sets.src(i), ss, sets.dst(i), ds, s.width, s.height, libyuv::kRotate90);
          });
        });
      }
      for (int cls = 0; cls < 8; ++cls) {
        if (l.pixel != 3) {
          // Aligned as the streamed case, but with a cache answer that holds both images: the
          // path a processor with a large cache takes, so the streamed case can be weighed.
          const std::string key = "zpkiTransposeImage/" + n + "/aligned-cached/cpu" + std::to_string(cls);
          add(key, s, r, [=, &s](benchmark::State& st) {
            zpk::testing::injectCacheAnswer(ZPK_OK, INT32_MAX, 64);
            {
              ForcedClass forced(st, cls);
              if (forced.ok()) {
                BufferSets sets(plane, plane, r);
                measure(st, {key, &s, r, pixels, bytes}, sets,
                        [&](size_t i) { transpose(*lp, sets.src(i), ss, sets.dst(i), ds, s.width, s.height); });
              }
            }
            zpk::testing::resetOnceState();
          });
        }
        for (bool aligned : {true, false}) {
          const std::string key = "zpkiTransposeImage/" + n + (aligned ? "/aligned" : "/misaligned") + "/cpu" +
                                  std::to_string(cls);
          add(key, s, r, [=, &s](benchmark::State& st) {
            ForcedClass forced(st, cls);
            if (!forced.ok()) return;
            BufferSets sets(plane, plane, r);
            const int off = aligned ? 0 : 1;
            measure(st, {key, &s, r, pixels, bytes}, sets, [&](size_t i) {
              transpose(*lp, sets.src(i) + off, ss, sets.dst(i) + off, ds, s.width, s.height);
            });
          });
        }
        // Paired: 8u C4 against its tile-order copy (aligned, aligned-cached, one byte off), and
        // 16u C1 and 8u C3 against cv::transpose (aligned, one byte off).
        for (const char* c : {"aligned", "aligned-cached", "misaligned"}) {
          const std::string cs = c;
          const bool vsCopy = l.pixel == 4, vsCv = l.pixel == 2 || l.pixel == 3;
          if (!vsCopy && !(vsCv && cs != "aligned-cached")) continue;
          const std::string key = "paired/zpkiTransposeImage/" + n + "/" + cs + "/cpu" + std::to_string(cls);
          add(key, s, r, [=, &s](benchmark::State& st) {
            if (vsCopy && !__builtin_cpu_supports("avx2")) return st.SkipWithError("no AVX2");
            if (cs == "aligned-cached") zpk::testing::injectCacheAnswer(ZPK_OK, INT32_MAX, 64);
            {
              ForcedClass forced(st, cls);
              if (forced.ok()) {
                BufferSets sets(plane, plane, r);
                const int off = cs == "misaligned" ? 1 : 0;
                const uint8_t* a = sets.src(0) + off;
                uint8_t* b = sets.dst(0) + off;
                measurePair(
                    st, cls, [&] { transpose(*lp, a, ss, b, ds, s.width, s.height); },
                    [&] {
                      if (vsCopy) return tileOrderCopy4(a, ss, b, ds, s.width, s.height);
                      const cv::Mat x(s.height, s.width, lp->cvType, sets.src(0));
                      cv::Mat y(s.width, s.height, lp->cvType, sets.dst(0));
                      cv::transpose(x, y);
                    });
              }
            }
            zpk::testing::resetOnceState();
          });
        }
      }
    }
  }
  // In place, square.
  static const FrameSize kSquares[] = {{1024, 1024, "1024x1024"}, {2048, 2048, "2048x2048"}};
  for (const FrameSize& s : kSquares) {
    for (const Layout& l : kLayouts) {
      const Layout* lp = &l;
      const int step = s.width * l.pixel;
      const int64_t pixels = int64_t{s.width} * s.height, bytes = pixels * l.pixel;
      const std::string n = l.name;
      add("transpose+copy/" + n, s, r, [=, &s](benchmark::State& st) {
        BufferSets sets(static_cast<size_t>(bytes), static_cast<size_t>(bytes), r);
        measure(st, {"", &s, r, pixels, bytes}, sets, [&](size_t i) {
          transpose(*lp, sets.dst(i), step, sets.src(i), step, s.width, s.height);
          std::memcpy(sets.dst(i), sets.src(i), size_t(bytes));
        });
      });
      for (int cls = 0; cls < 8; ++cls) {
        const std::string key = "zpkiTransposeImage-in-place/" + n + "/cpu" + std::to_string(cls);
        add(key, s, r, [=, &s](benchmark::State& st) {
          ForcedClass forced(st, cls);
          if (!forced.ok()) return;
          BufferSets sets(0, static_cast<size_t>(bytes), r);
          measure(st, {"", &s, r, pixels, bytes}, sets,
                  [&](size_t i) { transpose(*lp, sets.dst(i), step, sets.dst(i), step, s.width, s.height); });
        });
        // Paired: the image is the reference's destination, as in its own case.
        const std::string pkey = "paired/" + key;
        add(pkey, s, r, [=, &s](benchmark::State& st) {
          ForcedClass forced(st, cls);
          if (!forced.ok()) return;
          BufferSets sets(static_cast<size_t>(bytes), static_cast<size_t>(bytes), r);
          uint8_t* img = sets.dst(0);
          uint8_t* scratch = sets.src(0);
          measurePair(
              st, cls, [&] { transpose(*lp, img, step, img, step, s.width, s.height); },
              [&] {
                transpose(*lp, img, step, scratch, step, s.width, s.height);
                std::memcpy(img, scratch, size_t(bytes));
              });
        });
      }
    }
  }
}

const bool registered = (registerTransposes(), true);

}  // namespace
