// Channel reorders per class at the three sizes: three-channel (2, 1, 0) out of place and in
// place beside libyuv RAWToRGB24 and cv::cvtColor BGR2RGB; keep-alpha (2, 1, 0) beside
// ARGBShuffle and BGRA2RGBA; three to four beside RGB24ToARGB and BGR2BGRA; four to three beside
// ARGBToRGB24 and BGRA2BGR.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <opencv2/imgproc.hpp>
#include <string>

#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

// Reversing three channels is its own inverse, so the table means the same whether read from
// source to destination or back.
const int32_t kSwap[3] = {2, 1, 0};
// Index 3 lies past the source channels 0 to 2; zpkCall passes 255 along with this table.
const int32_t kAppend[4] = {0, 1, 2, 3};
const int32_t kDrop[3] = {0, 1, 2};
// Byte indices for four pixels at a time: each group adds 4 to the one before, so the second pixel
// reads bytes 6, 5, 4, 7 and its alpha stays last.
const uint8_t kShuffleBGRA[16] = {2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15};

// The name is both the label in the results and the key that zpkCall and libyuvCall compare, while
// inPlace is read only by the OpenCV case, so an in-place entry has to set both.
struct Op {
  const char* name;
  int srcPixel, dstPixel;
  int cvCode;
  bool inPlace;
};

// A name without a branch of its own falls to the final else, the four-to-three call, so a new
// entry in the table needs a branch here and in libyuvCall.
void zpkCall(const Op& op, const uint8_t* s, uint8_t* d, int w, int h) {
  const std::string n = op.name;
  const int ss = w * op.srcPixel, ds = w * op.dstPixel;
  if (n == "C3") zpkiReorderChannels_8u_C3(s, ss, d, ds, {w, h}, kSwap);
  else if (n == "C3/in-place") zpkiReorderChannels_8u_C3(d, ds, d, ds, {w, h}, kSwap);
  else if (n == "C4-keep-alpha") zpkiReorderChannelsKeepAlpha_8u_C4(s, ss, d, ds, {w, h}, kSwap);
  else if (n == "C3C4") zpkiReorderChannels_8u_C3C4(s, ss, d, ds, {w, h}, kAppend, 255);
  else zpkiReorderChannels_8u_C4C3(s, ss, d, ds, {w, h}, kDrop);
}

void libyuvCall(const Op& op, const uint8_t* s, uint8_t* d, int w, int h) {
  const std::string n = op.name;
  const int ss = w * op.srcPixel, ds = w * op.dstPixel;
  if (n == "C3") libyuv::RAWToRGB24(s, ss, d, ds, w, h);
  else if (n == "C3/in-place") libyuv::RAWToRGB24(d, ds, d, ds, w, h);
  else if (n == "C4-keep-alpha") libyuv::ARGBShuffle(s, ss, d, ds, kShuffleBGRA, w, h);
  else if (n == "C3C4") libyuv::RGB24ToARGB(s, ss, d, ds, w, h);
  else libyuv::ARGBToRGB24(s, ss, d, ds, w, h);
}

void registerReorders() {
  useOneThreadInAnchors();
  // Static because the registered lambdas keep a pointer into this array and run after this
  // function has returned.
  static const Op ops[] = {{"C3", 3, 3, cv::COLOR_BGR2RGB, false},
                    {"C3/in-place", 3, 3, cv::COLOR_BGR2RGB, true},
                    {"C4-keep-alpha", 4, 4, cv::COLOR_BGRA2RGBA, false},
                    {"C3C4", 3, 4, cv::COLOR_BGR2BGRA, false},
                    {"C4C3", 4, 3, cv::COLOR_BGRA2BGR, false}};
  const Residency r = Residency::Cache;
  for (const FrameSize& s : kFrameSizes) {
    const int64_t pixels = int64_t{s.width} * s.height;
    for (const Op& op : ops) {
      const size_t sb = size_t(pixels) * op.srcPixel, db = size_t(pixels) * op.dstPixel;
      // Counts the destination side, whichever side is larger: at 640x480, C3C4 counts 1228800
      // bytes and C4C3 921600.
      const int64_t bytes = int64_t(db);
      const std::string what = op.name;
      const Op* p = &op;
      add("memcpy/" + what, s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
      add("libyuv/" + what, s, r, [=, &s](benchmark::State& st) {
        BufferSets sets(sb, db, r);
        measure(st, {"libyuv/" + what, &s, r, pixels, bytes}, sets,
                [&](size_t i) { libyuvCall(*p, sets.src(i), sets.dst(i), s.width, s.height); });
      });
      add("cv::cvtColor/" + what, s, r, [=, &s](benchmark::State& st) {
        BufferSets sets(sb, db, r);
        measure(st, {"cv::cvtColor/" + what, &s, r, pixels, bytes}, sets, [&](size_t i) {
          // In place, both headers lie over the destination buffer. b already has the size and
          // type of the result, so cvtColor writes there instead of allocating.
          const cv::Mat a(s.height, s.width, CV_8UC(p->srcPixel), p->inPlace ? sets.dst(i) : sets.src(i));
          cv::Mat b(s.height, s.width, CV_8UC(p->dstPixel), sets.dst(i));
          cv::cvtColor(a, b, p->cvCode);
        });
      });
      for (int cls = 0; cls < 8; ++cls) {
        const std::string key = "zpkiReorderChannels/" + what + "/cpu" + std::to_string(cls);
        add(key, s, r, [=, &s](benchmark::State& st) {
          // Comes before the buffers, so a class that cannot run allocates none, and lives until
          // measure has returned, so the timed calls all run under cls.
          ForcedClass forced(st, cls);
          if (!forced.ok()) return;
          BufferSets sets(sb, db, r);
          measure(st, {key, &s, r, pixels, bytes}, sets,
                  [&](size_t i) { zpkCall(*p, sets.src(i), sets.dst(i), s.width, s.height); });
        });
      }
    }
  }
}

const bool registered = (registerReorders(), true);

}  // namespace
