// Mirrors about axis 1 and axis 2 of 8u C1, 8u C3, 8u C4 and 16u C1 frames at the three sizes,
// out of place and in place, per class, and the YUY2 mirror; beside libyuv MirrorPlane,
// RGB24Mirror, ARGBMirror, RotatePlane180 / ARGBRotate (180) and cv::flip on the same frames.
// The YUY2 mirror runs with the streaming hint the SDK passes and without it.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <opencv2/core.hpp>
#include <string>

#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

struct Format {
  const char* name;
  int bytesPerPixel;
  int cvType;
};
constexpr Format kFormats[] = {{"8u_C1", 1, CV_8UC1}, {"8u_C3", 3, CV_8UC3}, {"8u_C4", 4, CV_8UC4}, {"16u_C1", 2, CV_16UC1}};

// One step serves both images, which works because mirroring keeps the row length. The default
// branch takes the 2-byte layout; a format added with another pixel size would also land there and
// be treated as 16-bit samples, so give it its own case.
ZpkResult flipOut(const Format& f, const uint8_t* s, uint8_t* d, int step, ZpkRoiSize r, ZpkFlipAxis a) {
  switch (f.bytesPerPixel) {
    case 1: return zpkiFlip_8u_C1(s, step, d, step, r, a);
    case 3: return zpkiFlip_8u_C3(s, step, d, step, r, a);
    case 4: return zpkiFlip_8u_C4(s, step, d, step, r, a);
    default:
      return zpkiFlip_16u_C1(reinterpret_cast<const uint16_t*>(s), step, reinterpret_cast<uint16_t*>(d), step, r, a);
  }
}

// Chooses by pixel size as flipOut does, with 16u C1 again in the default branch, so the two
// switches have to change together.
ZpkResult flipIn(const Format& f, uint8_t* d, int step, ZpkRoiSize r, ZpkFlipAxis a) {
  switch (f.bytesPerPixel) {
    case 1: return zpkiFlipInPlace_8u_C1(d, step, r, a);
    case 3: return zpkiFlipInPlace_8u_C3(d, step, r, a);
    case 4: return zpkiFlipInPlace_8u_C4(d, step, r, a);
    default: return zpkiFlipInPlace_16u_C1(reinterpret_cast<uint16_t*>(d), step, r, a);
  }
}

// libyuv's mirror of the layout, where it has one (axis 1 or 180 degrees for axis 2).
bool libyuvFlip(const Format& f, const uint8_t* s, uint8_t* d, int step, int w, int h, int axis) {
  if (f.bytesPerPixel == 1) {
    if (axis == 1) libyuv::MirrorPlane(s, step, d, step, w, h);
    else libyuv::RotatePlane180(s, step, d, step, w, h);
    return true;
  }
  // The comma operator runs the void libyuv call first and then yields true. Three-byte pixels
  // with axis 2 fail this test and drop through to the final false.
  if (f.bytesPerPixel == 3 && axis == 1) return libyuv::RGB24Mirror(s, step, d, step, w, h), true;
  if (f.bytesPerPixel == 4) {
    if (axis == 1) libyuv::ARGBMirror(s, step, d, step, w, h);
    else libyuv::ARGBRotate(s, step, d, step, w, h, libyuv::kRotate180);
    return true;
  }
  // Reached by 8u C3 with axis 2 and by 16u C1 with both axes. Nothing has been written to d by
  // then.
  return false;
}

void registerMirrors() {
  useOneThreadInAnchors();
  const Residency r = Residency::Cache;
  for (const FrameSize& s : kFrameSizes) {
    const int64_t pixels = int64_t{s.width} * s.height;
    for (const Format& f : kFormats) {
      const int step = s.width * f.bytesPerPixel;
      const int64_t bytes = int64_t{step} * s.height;
      const size_t plane = size_t(bytes);
      add("memcpy/" + std::string(f.name), s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
      addTrafficReferences("", "/" + std::string(f.name), s, bytes, bytes);
      for (int axis : {1, 2}) {
        const std::string what = std::string(f.name) + "/axis" + std::to_string(axis);
        {
          // kFormats has static storage, so the pointer is still valid when the benchmark runs,
          // long after this loop has ended.
          const Format* fp = &f;
          add("libyuv/" + what, s, r, [=, &s](benchmark::State& st) {
            BufferSets sets(plane, plane, r);
            // A trial call outside the measurement finds out whether libyuv has this mirror. The
            // case is registered either way, so a missing one shows up in the results as skipped
            // with a reason, and the timed lambda below can ignore the return value.
            if (!libyuvFlip(*fp, sets.src(0), sets.dst(0), step, s.width, s.height, axis)) {
              st.SkipWithError("libyuv has no such mirror");
              return;
            }
            measure(st, {"libyuv/" + what, &s, r, pixels, bytes}, sets,
                    [&](size_t i) { libyuvFlip(*fp, sets.src(i), sets.dst(i), step, s.width, s.height, axis); });
          });
        }
        add("cv::flip/" + what, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(plane, plane, r);
          measure(st, {"cv::flip/" + what, &s, r, pixels, bytes}, sets, [&](size_t i) {
            // Both headers wrap the benchmark's buffers without copying. b already has the size
            // and type cv::flip produces, so the result goes into sets.dst(i) and no allocation is
            // timed.
            const cv::Mat a(s.height, s.width, f.cvType, sets.src(i));
            cv::Mat b(s.height, s.width, f.cvType, sets.dst(i));
            // OpenCV's code 1 reverses the columns and -1 reverses columns and rows. For rows "a
            // b" and "c d", axis 1 gives "b a" and "d c", while axis 2 gives "d c" and "b a", the
            // same as a turn by 180 degrees.
            cv::flip(a, b, axis == 1 ? 1 : -1);
          });
        });
        for (int cls = 0; cls < 8; ++cls) {
          const std::string c = "/cpu" + std::to_string(cls);
          const Format* fp = &f;
          add("zpkiFlip/" + what + c, s, r, [=, &s](benchmark::State& st) {
            // Declared first, so the forced class outlives the buffers and covers the whole
            // measurement. When the class cannot be forced, the benchmark returns before
            // allocating.
            ForcedClass forced(st, cls);
            if (!forced.ok()) return;
            BufferSets sets(plane, plane, r);
            measure(st, {"zpkiFlip/" + what + c, &s, r, pixels, bytes}, sets, [&](size_t i) {
              flipOut(*fp, sets.src(i), sets.dst(i), step, {s.width, s.height}, ZpkFlipAxis(axis));
            });
          });
          add("zpkiFlipInPlace/" + what + c, s, r, [=, &s](benchmark::State& st) {
            ForcedClass forced(st, cls);
            if (!forced.ok()) return;
            // No source plane is requested. Repeated calls on one buffer flip the previous result
            // back, so its content alternates between two states.
            BufferSets sets(0, plane, r);
            measure(st, {"zpkiFlipInPlace/" + what + c, &s, r, pixels, bytes}, sets,
                    [&](size_t i) { flipIn(*fp, sets.dst(i), step, {s.width, s.height}, ZpkFlipAxis(axis)); });
          });
        }
      }
    }
    // YUY2 stores two pixels in four bytes (Y0 U Y1 V), hence 2 bytes per pixel. A mirror has to
    // swap the two Y of a pair but leave U and V in place, giving Y1 U Y0 V, so it cannot be timed
    // as a plain 2-byte flip.
    const int yStep = 2 * s.width;
    const int64_t yBytes = int64_t{yStep} * s.height;
    add("memcpy/YUY2", s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, yBytes, r); });
    addTrafficReferences("", "/YUY2", s, yBytes, yBytes);
    // Hint 1 as the SDK passes it (streaming stores on the aligned rows), and hint 0.
    for (int hint : {1, 0}) {
      for (int cls = 0; cls < 8; ++cls) {
        // The hint is part of the name, so the two runs of a class stay apart: hint 1 keeps the
        // plain function name and hint 0 gets "-cached".
        const std::string key =
            std::string(hint ? "zpkiFlipYUY2_8u_C2" : "zpkiFlipYUY2_8u_C2-cached") + "/cpu" + std::to_string(cls);
        add(key, s, r, [=, &s](benchmark::State& st) {
          ForcedClass forced(st, cls);
          if (!forced.ok()) return;
          BufferSets sets(static_cast<size_t>(yBytes), static_cast<size_t>(yBytes), r);
          measure(st, {key, &s, r, pixels, yBytes}, sets, [&](size_t i) {
            zpkiFlipYUY2_8u_C2(sets.src(i), yStep, sets.dst(i), yStep, {s.width, s.height}, 1, hint);
          });
        });
      }
    }
  }
}

// Initialising this constant registers the benchmarks before main starts. The comma expression
// discards the void result and supplies the value true.
const bool registered = (registerMirrors(), true);

}  // namespace
