// Image sharing, copies, conversions, crops, splits and rectification through the process-wide
// holder.
#include "rectify/HXImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RectifyTestSupport.h"
#include "core/HXError.h"
#include "hxapi/HXConvert.h"
#include "rectify/HXRectifier.h"

namespace {

using namespace rectify_test;

// The principal point sits half a pixel past the centre, so an 8 x 4 shape gets (4.5, 2.5). Two
// calls with the same size give equal principal points, hence a crop offset of zero between them.
HXImageShape rawShape(HXPixelFormat f, uint32_t w, uint32_t h, int bits = 8) {
  return HXImageShape(f, bits, rawIntrinsics(w, h, 50, 50, w / 2.0f + 0.5f, h / 2.0f + 0.5f));
}

// Copies whole strides, so row padding is part of the result. Two images compare equal here only
// if their strides match too; the tests that compare padded with flat rows use memcmp on the pixel
// bytes instead.
std::vector<uint8_t> bytesOf(HXImage& im) {
  const HXImageShape& s = im.getShape();
  const int rowBytes = s.getStrideInBytes();
  std::vector<uint8_t> v;
  for (int y = 0; y < s.getHeight(); ++y) v.insert(v.end(), im.getRowPointer(y), im.getRowPointer(y) + rowBytes);
  return v;
}

// The second argument of allocate must be 0 here: a nonzero one yields a shape without pixels, and
// fillRandom would then write through a null pointer. The fill covers the padding bytes as well,
// and the same seed repeats the same bytes.
HXImage filled(const HXImageShape& shape, unsigned seed) {
  HXImage im = HXImage::allocate(shape, 0);
  fillRandom(im.getData(), static_cast<std::size_t>(shape.getSizeInBytes()), seed);
  return im;
}

// An image without pixels must answer null for row and pixel addresses too, not null plus an
// offset, since callers test the returned pointer.
TEST(RectifyImage, EmptyPlaceholderAndAllocated) {
  HXImage empty;
  EXPECT_EQ(empty.getData(), nullptr);
  EXPECT_EQ(empty.getConstData(), nullptr);
  EXPECT_EQ(empty.getRowPointer(1), nullptr);
  EXPECT_EQ(empty.getPixelPointer(1, 1), nullptr);
  EXPECT_EQ(empty.getShape().getWidth(), 0);

  // A nonzero second argument records the shape but gives no memory, so width 8 is known while the
  // data pointer stays null.
  HXImage placeholder = HXImage::allocate(rawShape(HX_BGRA8, 8, 4), 5);
  EXPECT_EQ(placeholder.getData(), nullptr);
  EXPECT_EQ(placeholder.getShape().getWidth(), 8);

  // A row of 8 RGB8 pixels takes 24 bytes, so row 2 starts at byte 48 and pixel (3, 2) at 48 + 3 *
  // 3 = 57. The x coordinate comes first in getPixelPointer.
  HXImage own = HXImage::allocate(rawShape(HX_RGB8, 8, 4), 0);
  ASSERT_NE(own.getData(), nullptr);
  EXPECT_EQ(own.getRowPointer(2), own.getData() + 2 * 24);
  EXPECT_EQ(own.getPixelPointer(3, 2), own.getData() + 2 * 24 + 9);

  std::vector<uint8_t> frame(4 * 16 * 5);
  // A foreign buffer is used in place. At two bytes per pixel a row of 16 takes 32 bytes, so pixel
  // (3, 1) lies at byte 38.
  HXImage foreign = HXImage::fromForeignBuffer(rawShape(HX_NATIVE_YUY2, 16, 5), frame.data(), 2);
  EXPECT_EQ(foreign.getData(), frame.data());
  EXPECT_EQ(foreign.getPixelPointer(3, 1), frame.data() + 32 + 6);  // two pixels per four bytes
}

// Copy construction, assign and operator= hand over a reference to the same pixels, so a write
// through one image is seen through the others. Equal data pointers are the proof; comparing
// contents would also pass for a deep copy.
TEST(RectifyImage, CopiesShareTheBuffer) {
  HXImage a = filled(rawShape(HX_BGRA8, 8, 4), 1);
  HXImage b(a);
  EXPECT_EQ(b.getData(), a.getData());
  HXImage c;
  c.assign(a);
  EXPECT_EQ(c.getData(), a.getData());
  // Assigning an image to itself must not release the buffer before taking it again.
  c.assign(c);
  EXPECT_EQ(c.getData(), a.getData());
  HXImage d;
  d = b;
  EXPECT_EQ(d.getData(), a.getData());

  // A move takes the buffer and leaves the source as an empty image, with null data and zero
  // width, so the moved-from object can still be queried.
  HXImage moved;
  moved = std::move(b);
  EXPECT_EQ(moved.getData(), a.getData());
  EXPECT_EQ(b.getData(), nullptr);
  EXPECT_EQ(b.getShape().getWidth(), 0);
  // Moving an image onto itself must keep its pixels, although a move otherwise empties its
  // source.
  HXImage& self = moved;
  moved = std::move(self);
  EXPECT_EQ(moved.getData(), a.getData());
}

// A crop must keep its parent's buffer alive by itself. The parent is destroyed at the end of the
// inner block, so the last comparison reads memory that only the view still refers to.
TEST(RectifyImage, BufferLivesWhileAnImageRefersToIt) {
  HXImage view;
  std::vector<uint8_t> expected;
  {
    HXImage a = filled(rawShape(HX_LUMINANCE8, 16, 8), 2);
    expected = bytesOf(a);
    // The parent's own shape gives offset zero and the full size, so the view covers exactly the
    // bytes saved in expected.
    view = a.cropToShape(a.getShape());
  }
  EXPECT_EQ(bytesOf(view), expected);
}

// Whether copyInto shares or copies depends on the owner numbers of both images, the force flag
// and the row layout. The data pointer afterwards tells which happened: the source's address means
// shared, the target's own address means copied.
TEST(RectifyImage, CopyIntoSharesOrCopiesRows) {
  std::vector<uint8_t> frame(4 * 8 * 4);
  fillRandom(frame.data(), frame.size(), 3);
  const HXImageShape shape = rawShape(HX_BGRA8, 8, 4);
  HXImage camera = HXImage::fromForeignBuffer(shape, frame.data(), 2);

  // Both sides carry owner 2 and no copy is forced, so the target, which has no pixels yet, simply
  // takes over the camera's pointer.
  HXImage sameOwner = HXImage::allocate(shape, 2);
  camera.copyInto(sameOwner, false);
  EXPECT_EQ(sameOwner.getData(), frame.data());

  // Owner 0 differs from the camera's owner 2, so the pixels go into the target's own memory,
  // which stays valid independently of the frame.
  HXImage own = HXImage::allocate(shape, 0);
  camera.copyInto(own, false);
  EXPECT_NE(own.getData(), frame.data());
  EXPECT_EQ(bytesOf(own), frame);

  // The owners match again, but the true flag demands a copy: the target keeps its address and
  // receives the bytes.
  std::vector<uint8_t> other(frame.size());
  HXImage forced = HXImage::fromForeignBuffer(shape, other.data(), 2);
  camera.copyInto(forced, true);
  EXPECT_EQ(forced.getData(), other.data());
  EXPECT_EQ(other, frame);

  // Row padding: the rows are copied, never shared.
  const HXImageShape padded(HX_BGRA8, 8, rawIntrinsics(6, 4, 50, 50, 3, 2), 32);
  // Six BGRA8 pixels use 24 of the 32 bytes in a row, so four rows fill the 128-byte frame
  // exactly. The flat target needs only 96 bytes.
  HXImage strided = HXImage::fromForeignBuffer(padded, frame.data(), 2);
  std::vector<uint8_t> flatBytes(24 * 4);
  HXImage flat = HXImage::fromForeignBuffer(padded.flattenShape(), flatBytes.data(), 2);
  // Owners match and no copy is forced, yet sharing would give the flat shape a buffer with the
  // wrong row step: row 1 would be read at byte 24 instead of 32.
  strided.copyInto(flat, false);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(std::memcmp(flatBytes.data() + 24 * y, frame.data() + 32 * y, 24), 0);
}

// The flag forces a copy. Without it, an image whose rows are already packed hands back its own
// buffer, so the caller must not assume the result is independent.
TEST(RectifyImage, Flattened) {
  HXImage a = filled(rawShape(HX_BGRA8, 8, 4), 4);
  EXPECT_EQ(a.flattened(false).getData(), a.getData());
  HXImage copy = a.flattened(true);
  EXPECT_NE(copy.getData(), a.getData());
  EXPECT_EQ(bytesOf(copy), bytesOf(a));

  // Six one-byte pixels in a 10-byte row leave four bytes of padding, so even the unforced call
  // has to build new storage with a stride of 6.
  const HXImageShape padded(HX_LUMINANCE8, 8, rawIntrinsics(6, 3, 50, 50, 3, 2), 10);
  HXImage strided = filled(padded, 5);
  HXImage flat = strided.flattened(false);
  EXPECT_NE(flat.getData(), strided.getData());
  EXPECT_EQ(flat.getShape().getStrideInBytes(), 6);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(flat.getRowPointer(y), strided.getRowPointer(y), 6), 0);
}

// The expected bytes come from calling the converters directly, so this checks that the image
// picks the right one and passes its size and buffers properly, not the colour arithmetic itself.
TEST(RectifyImage, Conversions) {
  // Native luminance: the same bytes under the plain format.
  HXImage native = filled(rawShape(HX_NATIVE_L_LUMINANCE8, 16, 4), 6);
  HXImage lum = native.getConverted(HX_LUMINANCE8);
  EXPECT_EQ(lum.getShape().getPixelFormat(), HX_LUMINANCE8);
  EXPECT_EQ(bytesOf(lum), bytesOf(native));

  HXImage yuy2 = filled(rawShape(HX_NATIVE_YUY2, 16, 4), 7);
  HXImage bgra = yuy2.getConverted(HX_BGRA8);
  std::vector<uint8_t> expected(4 * 16 * 4);
  HXConvertYUY2ToBGRA8(yuy2.getConstData(), 16, 4, expected.data());
  EXPECT_EQ(bytesOf(bgra), expected);
  HXImage rgb = yuy2.getConverted(HX_RGB8);
  // Three bytes per pixel make 192 bytes instead of 256; without the shrink, the comparison would
  // fail on length alone.
  expected.resize(3 * 16 * 4);
  HXConvertYUY2ToRGB8(yuy2.getConstData(), 16, 4, expected.data());
  EXPECT_EQ(bytesOf(rgb), expected);

  // No conversion for the pair, or a target that cannot hold the result: left as it was.
  const struct {
    const char* name;
    HXPixelFormat format;
    HXImageShape targetShape;
  } untouched[] = {{"YUY2 to LUMINANCE16", HX_LUMINANCE16, rawShape(HX_LUMINANCE16, 16, 4)},
                   {"smaller target", HX_BGRA8, rawShape(HX_BGRA8, 8, 4)},
                   {"target of another format", HX_BGRA8, rawShape(HX_RGB8, 16, 4)}};
  // convertInto does not report a refusal through a return value checked here, so the target is
  // filled with a known byte and compared before and after.
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    HXImage target = HXImage::allocate(c.targetShape, 0);
    std::memset(target.getData(), 0x5A, static_cast<std::size_t>(c.targetShape.getSizeInBytes()));
    const std::vector<uint8_t> before = bytesOf(target);
    yuy2.convertInto(c.format, target);
    EXPECT_EQ(bytesOf(target), before);
  }
}

// The crop position is not passed explicitly; it follows from the principal points, as parent
// minus target. Here that is 320.5 - 220.5 = 100 columns and 240.5 - 190.5 = 50 rows.
TEST(RectifyImage, CropToShape) {
  const HXImageShape parentShape(HX_BGRA8, 8, rawIntrinsics(640, 480, 500, 500, 320.5f, 240.5f));
  HXImage parent = filled(parentShape, 8);
  const HXImageShape target(HX_BGRA8, 8, rawIntrinsics(320, 240, 500, 500, 220.5f, 190.5f));
  HXImage crop = parent.cropToShape(target);
  EXPECT_EQ(crop.getShape().getWidth(), 320);
  EXPECT_EQ(crop.getShape().getHeight(), 240);
  // The crop keeps the parent's row step of 640 * 4 = 2560 bytes, although its own pixels fill
  // only 1280. That is why it counts as strided and why its rows must be reached through the
  // stride.
  EXPECT_EQ(crop.getShape().getStrideInBytes(), 2560);
  EXPECT_FLOAT_EQ(crop.getShape().getPrincipalPoint().x, 220.5f);
  EXPECT_FLOAT_EQ(crop.getShape().getPrincipalPoint().y, 190.5f);
  EXPECT_EQ(crop.getData(), parent.getData() + 50 * 2560 + 100 * 4);
  EXPECT_TRUE(crop.isStrided());
  // A crop of the crop adds up the offsets.
  const HXImageShape inner(HX_BGRA8, 8, rawIntrinsics(8, 8, 500, 500, 218.5f, 189.5f));
  EXPECT_EQ(crop.cropToShape(inner).getData(), parent.getData() + 51 * 2560 + 102 * 4);

  // The first two offsets are -10. The third crop starts at column 320 and would end at 650 of
  // 640; the fourth starts at row 220 and would end at 700 of 480. NaN compares false with
  // everything, so a check that only rejects values below or above a limit would let it through.
  const struct {
    const char* name;
    float px, py;
    uint32_t w, h;
  } outside[] = {{"left of the image", 330.5f, 240.5f, 8, 8},
                 {"above the image", 320.5f, 250.5f, 8, 8},
                 {"past the right edge", 0.5f, 240.5f, 330, 8},
                 {"past the bottom", 320.5f, 20.5f, 8, 480},
                 {"not a number", std::nanf(""), 0, 8, 8}};
  // The library's own error, saying what lies where.
  for (const auto& c : outside) {
    SCOPED_TRACE(c.name);
    try {
      parent.cropToShape(HXImageShape(HX_BGRA8, 8, rawIntrinsics(c.w, c.h, 500, 500, c.px, c.py)));
      ADD_FAILURE() << "no error";
    } catch (const HXError& e) {
      EXPECT_EQ(e.status, HX_INVALID_ARG);
      const std::string text = e.message;
      const std::string start = "cropToShape: a " + std::to_string(c.w) + " x " + std::to_string(c.h);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(text.rfind(start + " crop at offset (", 0), 0u) << text;
      EXPECT_NE(text.find("outside the 640 x 480 image"), std::string::npos) << text;
    }
  }
}

// The first image of the pair must hold what the converter writes to its first output and the
// second image the other; swapping them would exchange the two views.
TEST(RectifyImage, Split) {
  HXImage rl8 = filled(rawShape(HX_NATIVE_RL_LUMINANCE8, 16, 4), 9);
  auto pair = rl8.split(HX_LUMINANCE8);
  std::vector<uint8_t> a(64), b(64);
  HXConvertRLLuminance8ToLuminance8(rl8.getConstData(), 16, 4, a.data(), b.data());
  EXPECT_EQ(bytesOf(pair.first), a);
  EXPECT_EQ(bytesOf(pair.second), b);

  // The source shape declares 12 significant bits, and the narrowing to 8 bits has to take that
  // depth into account.
  HXImage rl16 = filled(rawShape(HX_NATIVE_RL_LUMINANCE16, 16, 4, 12), 10);
  auto narrowed = rl16.split(HX_LUMINANCE8);
  HXConvertRLLuminance16ToLuminance8(rl16.getConstData(), 16, 4, 4, a.data(), b.data());
  EXPECT_EQ(bytesOf(narrowed.first), a);
  EXPECT_EQ(bytesOf(narrowed.second), b);

  // Padded rows go through the strided form.
  const HXImageShape padded(HX_NATIVE_RL_LUMINANCE12, 12, rawIntrinsics(8, 3, 50, 50, 4, 1.5f), 30);
  // Each output holds 8 * 3 = 24 samples, or 48 bytes. The stride of 30 has to reach the
  // converter, or the second and third rows would be read from the wrong place.
  HXImage rl12 = filled(padded, 11);
  auto wide = rl12.split(HX_LUMINANCE16);
  std::vector<unsigned short> w0(24), w1(24);
  HXConvertRLLuminance12ToLuminance16(rl12.getConstData(), 8, 3, 30, w0.data(), w1.data());
  EXPECT_EQ(std::memcmp(wide.first.getConstData(), w0.data(), 48), 0);
  EXPECT_EQ(std::memcmp(wide.second.getConstData(), w1.data(), 48), 0);

  // A pair without a conversion leaves the images alone.
  auto none = rl8.split(HX_RGB8);
  // The pair is still allocated when no conversion exists; its contents are not checked, so
  // callers cannot tell from a null pointer that nothing was converted.
  ASSERT_NE(none.first.getData(), nullptr);
}

// The source has lens distortion and the target has none, so the table really moves pixels. Source
// and target formats differ as well, which brings in the channel swap and the dropped alpha.
class RectifyImageRectification : public testing::Test {
protected:
  const HXImageShape source{HX_BGRA8, 8,
                            rawIntrinsics(96, 64, 70, 71, 47.5f, 31.5f, -0.2f, 0.04f, 0.001f, 0.002f)};
  const HXImageShape target{HX_RGB8, 8, rectIntrinsics(96, 64, 62, 62, 48, 32)};
};

// The image calls go through one shared holder that keeps its engine between calls. An unchanged
// configuration must reuse it, and a changed one must not leave stale tables behind.
TEST_F(RectifyImageRectification, MatchesTheEngineAndConfiguresOnce) {
  HXImage raw = filled(source, 12);
  HXImage out = raw.rectified(nullptr, target, kTilt);
  EXPECT_EQ(bytesOf(out), referenceRectify(packedTable(source.getIntrinsicsNonRect(), kTilt, target.getIntrinsicsRect()),
                                           raw.getConstData(), 96, 3));
  HXRectifier& holder = HXRectifier::instance();
  const RectifyOpt* engine = holder.getEngine();
  EXPECT_EQ(engine->getNumThreads(), 128);
  // Same calibration, rotation, target and formats as before, so the engine pointer must be
  // unchanged.
  raw.rectifyInto(nullptr, target, kTilt, out);
  EXPECT_EQ(holder.getEngine(), engine);

  // Another output format, size or calibration builds a new engine.
  const HXImageShape bgraTarget = target.getConvertedShape(HX_BGRA8);
  // The rebuild is judged by format and pixels rather than by pointer, since a new engine could be
  // given the address of a freed one.
  HXImage bgra = raw.rectified(nullptr, bgraTarget, kTilt);
  EXPECT_EQ(holder.getOutFormat(), HX_BGRA8);
  HXImage again = raw.rectified(nullptr, target, kIdentity);
  EXPECT_EQ(bytesOf(again),
            referenceRectify(packedTable(source.getIntrinsicsNonRect(), kIdentity, target.getIntrinsicsRect()),
                             raw.getConstData(), 96, 3));
  const HXImageShape smallerSource(HX_BGRA8, 8, rawIntrinsics(48, 32, 35, 35, 24, 16));
  HXImage small = filled(smallerSource, 13);
  // The reference now steps rows by 48 * 4 = 192 bytes. A table kept from the 96 x 64 source would
  // address pixels beyond this image.
  HXImage fromSmall = small.rectified(nullptr, target, kIdentity);
  EXPECT_EQ(bytesOf(fromSmall),
            referenceRectify(packedTable(smallerSource.getIntrinsicsNonRect(), kIdentity, target.getIntrinsicsRect()),
                             small.getConstData(), 48, 3));
}

// The first valid call sets up an engine; the refused calls after it must throw without replacing
// that engine, which the pointer comparisons confirm.
TEST_F(RectifyImageRectification, RefusesWhatItWouldReadOrWriteOutsideOf) {
  HXImage raw = filled(source, 14);
  HXImage out = raw.rectified(nullptr, target, kTilt);
  const RectifyOpt* engine = HXRectifier::instance().getEngine();

  // A source that is not BGRA8 is refused by the holder, which keeps its configuration.
  HXImage rgb = filled(source.getConvertedShape(HX_RGB8), 15);
  try {
    rgb.rectifyInto(nullptr, target, kTilt, out);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "inImageType == HXPixelFormat::HX_BGRA8");
  }
  EXPECT_EQ(HXRectifier::instance().getEngine(), engine);

  // Rows of 400 bytes instead of 384: the table lookup assumes packed rows, so a padded source
  // would be sampled at drifting positions and is refused.
  const HXImageShape paddedSource(HX_BGRA8, 8, source.getIntrinsicsNonRect(), 96 * 4 + 16);
  HXImage padded = filled(paddedSource, 16);
  EXPECT_THROW(padded.rectifyInto(nullptr, target, kTilt, out), std::invalid_argument);
  EXPECT_THROW(out.rectifyInto(nullptr, target, kTilt, out), std::invalid_argument);  // already rectified
  EXPECT_THROW(raw.rectifyInto(nullptr, source, kTilt, out), std::invalid_argument);   // raw target shape
  HXImage wrongSize = HXImage::allocate(HXImageShape(HX_RGB8, 8, rectIntrinsics(48, 32, 31, 31, 24, 16)), 0);
  EXPECT_THROW(raw.rectifyInto(nullptr, target, kTilt, wrongSize), std::invalid_argument);
  // This buffer is larger than the RGB8 result needs, so the refusal depends on the format
  // matching, not on there being enough room.
  HXImage wrongFormat = HXImage::allocate(target.getConvertedShape(HX_BGRA8), 0);
  EXPECT_THROW(raw.rectifyInto(nullptr, target, kTilt, wrongFormat), std::invalid_argument);
  // Shape and format fit here, but a nonzero owner means there are no pixels to write to.
  HXImage noPixels = HXImage::allocate(target, 7);
  EXPECT_THROW(raw.rectifyInto(nullptr, target, kTilt, noPixels), std::invalid_argument);
  EXPECT_EQ(HXRectifier::instance().getEngine(), engine);
}

// The two threads ask for different targets, so the shared holder has to be reconfigured whenever
// they alternate. Configuring and rectifying must happen as one step; otherwise one thread could
// run with the other's table and output format, writing wrong pixels or past the end of its
// buffer.
TEST_F(RectifyImageRectification, ConcurrentCallersAreSerialised) {
  const HXImageShape otherTarget(HX_BGRA8, 8, rectIntrinsics(64, 40, 40, 40, 32, 20));
  HXImage raw = filled(source, 17);
  const auto expectA =
      referenceRectify(packedTable(source.getIntrinsicsNonRect(), kTilt, target.getIntrinsicsRect()), raw.getConstData(), 96, 3);
  const auto expectB = referenceRectify(
      packedTable(source.getIntrinsicsNonRect(), kTilt, otherTarget.getIntrinsicsRect()), raw.getConstData(), 96, 4);
  // Each flag is written by one thread and read after both joins, so neither needs a lock. The
  // expected images are computed beforehand and only read inside the threads.
  bool okA = true, okB = true;
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) {
      HXImage out = raw.rectified(nullptr, target, kTilt);
      okA = okA && bytesOf(out) == expectA;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      HXImage out = raw.rectified(nullptr, otherTarget, kTilt);
      okB = okB && bytesOf(out) == expectB;
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
}

}  // namespace
