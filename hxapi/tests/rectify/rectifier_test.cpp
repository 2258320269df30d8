// The holder's configuration state machine. Each case uses a holder of its own.
#include "rectify/HXRectifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "RectifyTestSupport.h"

namespace {

using namespace rectify_test;

const auto kRaw = rawIntrinsics(64, 48, 50, 50, 32, 24, -0.1f);
const auto kRect = rectIntrinsics(64, 48, 45, 45, 32, 24);

// E has to be named by the caller because the arguments do not reveal it. Classes derived from E
// are accepted too, while an unrelated exception leaves the helper and fails the test. The text is
// compared in full, so rewording a check in the holder or engine breaks these tests.
template <typename E, typename F>
void expectThrows(F&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(RectifyHolder, RectifyBeforeConfigure) {
  HXRectifier holder;
  EXPECT_FALSE(holder.isConfigured());
  EXPECT_EQ(holder.getEngine(), nullptr);
  // This holds a single pixel, so the refusal has to come before image data is touched.
  uint8_t px[4] = {};
  expectThrows<std::invalid_argument>([&] { holder.rectify(px, px); }, "this->initialized");
}

TEST(RectifyHolder, ConfigureRecordsTheConfiguration) {
  HXRectifier holder;
  // No engine exists yet; the holder keeps the 3 and passes it to the engine that configure
  // creates.
  holder.setThreadCount(3);
  holder.configure(kRaw, kIdentity, kRect, HX_BGRA8, HX_RGB8);
  EXPECT_TRUE(holder.isConfigured());
  EXPECT_EQ(holder.getHeight(), 48);
  EXPECT_EQ(holder.getWidth(), 64);
  EXPECT_EQ(holder.getInFormat(), HX_BGRA8);
  EXPECT_EQ(holder.getOutFormat(), HX_RGB8);
  ASSERT_NE(holder.getEngine(), nullptr);
  EXPECT_EQ(holder.getEngine()->getNumThreads(), 3);

  std::vector<uint8_t> src(4 * 64 * 48), out(3 * 64 * 48);
  fillRandom(src.data(), src.size(), 1);
  holder.rectify(src.data(), out.data());
  EXPECT_EQ(out, referenceRectify(packedTable(kRaw, kIdentity, kRect), src.data(), 64, 3));
}

TEST(RectifyHolder, ThreadCounts) {
  HXRectifier holder;
  EXPECT_EQ(holder.getThreadCount(), 1);
  holder.configure(kRaw, kIdentity, kRect, HX_BGRA8, HX_BGRA8);
  EXPECT_EQ(holder.getEngine()->getNumThreads(), 1);
  holder.setThreadCount(0);
  EXPECT_EQ(holder.getThreadCount(), 128);
  EXPECT_EQ(holder.getEngine()->getNumThreads(), 128);
  // The holder keeps a negative count as given while the engine reads 128. For 0 both report 128.
  holder.setThreadCount(-3);
  EXPECT_EQ(holder.getThreadCount(), -3);
  EXPECT_EQ(holder.getEngine()->getNumThreads(), 128);
}

TEST(RectifyHolder, RefusedFormatsKeepThePreviousConfiguration) {
  HXRectifier holder;
  holder.configure(kRaw, kIdentity, kRect, HX_BGRA8, HX_BGRA8);
  // A borrowed pointer, used for comparison: the unchanged address shows that formats are checked
  // before the old engine is released.
  const RectifyOpt* engine = holder.getEngine();
  expectThrows<std::invalid_argument>(
      [&] { holder.configure(kRaw, kIdentity, kRect, HX_BGRA8, HX_LUMINANCE8); },
      "outImageType == HXPixelFormat::HX_BGRA8 || outImageType == HXPixelFormat::HX_RGB8");
  expectThrows<std::invalid_argument>([&] { holder.configure(kRaw, kIdentity, kRect, HX_RGB8, HX_BGRA8); },
                                      "inImageType == HXPixelFormat::HX_BGRA8");
  EXPECT_TRUE(holder.isConfigured());
  EXPECT_EQ(holder.getEngine(), engine);
  // Each source byte is 5, so blending neighbours gives 5 wherever the lens map points, and the
  // output can be compared with the source itself.
  std::vector<uint8_t> src(4 * 64 * 48, 5), out(4 * 64 * 48);
  holder.rectify(src.data(), out.data());
  EXPECT_EQ(out, src);
}

TEST(RectifyHolder, FailuresAfterReleaseLeaveItUnconfigured) {
  const struct {
    const char* name;
    HXCalibIntrinsicsNonRectified raw;
    HXCalibIntrinsicsRectified rect;
    // The exception type is a template argument of expectThrows, so the table carries a flag to
    // choose it. 636 leaves 4 when divided by 8 and ends in runtime_error; a source one row high
    // ends in invalid_argument.
    bool runtime;
    const char* message;
  } cases[] = {
      {"width 636", kRaw, rectIntrinsics(636, 48, 45, 45, 32, 24), true, "unsupported rectification configuration"},
      {"one-row source", rawIntrinsics(64, 1, 50, 50, 32, 0), kRect, false,
       "nonRect.w >= 2 && nonRect.w <= 2048 && nonRect.h >= 2 && nonRect.h <= 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HXRectifier holder;
    holder.setThreadCount(5);
    holder.configure(kRaw, kIdentity, kRect, HX_BGRA8, HX_BGRA8);
    if (c.runtime) {
      expectThrows<std::runtime_error>([&] { holder.configure(c.raw, kIdentity, c.rect, HX_BGRA8, HX_BGRA8); },
                                       c.message);
    } else {
      expectThrows<std::invalid_argument>([&] { holder.configure(c.raw, kIdentity, c.rect, HX_BGRA8, HX_BGRA8); },
                                          c.message);
    }
    EXPECT_FALSE(holder.isConfigured());
    EXPECT_EQ(holder.getEngine(), nullptr);
    // The sizes go back to 0 with the engine, but the thread count belongs to the holder and
    // outlasts the failed configure.
    EXPECT_EQ(holder.getHeight(), 0);
    EXPECT_EQ(holder.getWidth(), 0);
    EXPECT_EQ(holder.getThreadCount(), 5);
    uint8_t px[4] = {};
    expectThrows<std::invalid_argument>([&] { holder.rectify(px, px); }, "this->initialized");
  }
  // 640 is 80 times 8 and all else matches the refused case, so the width alone made the
  // difference.
  HXRectifier holder;
  holder.configure(kRaw, kIdentity, rectIntrinsics(640, 48, 45, 45, 32, 24), HX_BGRA8, HX_BGRA8);
  EXPECT_TRUE(holder.isConfigured());
}

TEST(RectifyHolder, ProcessWideHolderIsOne) { EXPECT_EQ(&HXRectifier::instance(), &HXRectifier::instance()); }

}  // namespace
