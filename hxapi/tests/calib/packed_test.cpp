// The packed big-endian form: byte layout, round trips per version, version dispatch and
// refusal of blocks that cannot be decoded.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "CalibTestSupport.h"
#include "PackedDecoderCheck.h"
#include "calib/CalibRectParametersIO.h"
#include "calib/CalibRectValidation.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A version-2 block written by hand at the documented offsets.
BlockBuilder goldenV2() {
  // Bytes that none of the calls below write stay zero. The decoding test relies on this when it
  // expects intrinsicsThird[0].px to be 0.
  BlockBuilder b(kCalibRectPackedSize);
  // The header is the 32-bit version followed by six 16-bit counts in the order right, Third,
  // platform, then LR, Third and platform modes. It ends at 16, where intrinsicsLeft starts.
  b.u32(0, 2).u16(4, 1).u16(6, 2).u16(8, 1).u16(10, 3).u16(12, 1).u16(14, 1);
  b.f32(16, 600.5f).f32(20, 601.25f).f32(24, 319.5f).f32(28, 239.5f);  // intrinsicsLeft
  // One raw intrinsics entry takes 44 bytes: four floats, five distortion floats and two 32-bit
  // sizes. Hence k[0] is at 16 + 16 = 32, k[4] at 48, w at 52 and h at 56, and the next entry
  // starts at 60.
  b.f32(32, 0.1f).f32(48, -0.25f).u32(52, 640).u32(56, 480);
  // Two right entries fill 60 to 148, so the second one starts at 60 + 44 = 104. Its w follows
  // nine floats, at + 36.
  b.f32(60 + 44, 598.0f).u32(60 + 44 + 36, 1280);                      // intrinsicsRight[1]
  b.f32(148, 1400.0f).u32(148 + 36, 1920).u32(148 + 40, 1080);         // intrinsicsThird[0]
  // Three Third entries end at 148 + 3 * 44 = 280, where four platform entries begin. Writing to
  // the last of them shows that the decoder steps through the array with the right stride.
  b.f32(280 + 3 * 44 + 12, 77.0f);                                     // intrinsicsPlatform[3].py
  b.f32(456, 620.0f).u32(456 + 16, 640).u32(456 + 20, 480);            // modesLR[0][0]
  // A rectified mode takes 24 bytes: four floats and two 32-bit sizes. The LR modes are stored set
  // by set, four to a set, so [1][3] is entry 1 * 4 + 3 = 7.
  b.f32(456 + 7 * 24 + 8, 12.5f);                                      // modesLR[1][3].rpx
  // Indexed as set, camera, mode with three cameras and three modes: (1 * 3 + 2) * 3 + 2 = 17, the
  // last entry. 18 entries of 24 bytes lead from 648 to 1080.
  b.f32(648 + 17 * 24 + 4, 33.0f);                                     // modesThird[1][2][2].rfy
  b.u32(1080 + 7 * 24 + 20, 99);                                       // modesPlatform[1][3][0].rh
  // A rotation is nine floats, 36 bytes, and there are two per array. Element [1][8] is therefore
  // at 36 + 32 = 68, and the next array starts 72 bytes on, at 1344.
  b.f32(1272, 1.0f).f32(1272 + 68, -0.5f);                             // Rleft[0][0], Rleft[1][8]
  b.f32(1344 + 36, 2.0f).f32(1416 + 4, 3.0f).f32(1488 + 68, 4.0f);     // Rright[1][0], Rthird[0][1], Rplatform[1][8]
  b.f32(1560, 55.5f).f32(1564, -55.5f);                                // B
  // T[1][2], Tplatform[0][0], Rworld[8] and Tworld[2], in that order. Tworld[2] is the last field:
  // 1652 + 8 + 4 gives the packed size of 1664.
  b.f32(1568 + 20, 7.0f).f32(1592, 8.0f).f32(1616 + 32, 9.0f).f32(1652 + 8, 10.0f);
  return b;
}

TEST(CalibPackedForm, GoldenVersion2DecodesFieldByFieldAndEncodesBitExactly) {
  const BlockBuilder golden = goldenV2();
  CalibRectParameters c;
  ASSERT_TRUE(loadCalibRectParametersMem(c, golden.data(), golden.bytes().size()));
  EXPECT_EQ(c.versionNumber, 2u);
  EXPECT_EQ(c.numIntrinsicsRight, 1);
  EXPECT_EQ(c.numIntrinsicsThird, 2);
  EXPECT_EQ(c.numIntrinsicsPlatform, 1);
  EXPECT_EQ(c.numRectifiedModesLR, 3);
  EXPECT_EQ(c.numRectifiedModesThird, 1);
  EXPECT_EQ(c.numRectifiedModesPlatform, 1);
  EXPECT_EQ(c.intrinsicsLeft.fx, 600.5f);
  EXPECT_EQ(c.intrinsicsLeft.fy, 601.25f);
  EXPECT_EQ(c.intrinsicsLeft.px, 319.5f);
  EXPECT_EQ(c.intrinsicsLeft.py, 239.5f);
  EXPECT_EQ(c.intrinsicsLeft.k[0], 0.1f);
  EXPECT_EQ(c.intrinsicsLeft.k[4], -0.25f);
  EXPECT_EQ(c.intrinsicsLeft.w, 640u);
  EXPECT_EQ(c.intrinsicsLeft.h, 480u);
  EXPECT_EQ(c.intrinsicsRight[1].fx, 598.0f);
  EXPECT_EQ(c.intrinsicsRight[1].w, 1280u);
  // Version 2 is taken as stored: no Third shift.
  EXPECT_EQ(c.intrinsicsThird[0].fx, 1400.0f);
  EXPECT_EQ(c.intrinsicsThird[0].px, 0.0f);
  EXPECT_EQ(c.intrinsicsPlatform[3].py, 77.0f);
  EXPECT_EQ(c.modesLR[0][0].rfx, 620.0f);
  EXPECT_EQ(c.modesLR[0][0].rw, 640u);
  EXPECT_EQ(c.modesLR[0][0].rh, 480u);
  EXPECT_EQ(c.modesLR[1][3].rpx, 12.5f);
  EXPECT_EQ(c.modesThird[1][2][2].rfy, 33.0f);
  EXPECT_EQ(c.modesPlatform[1][3][0].rh, 99u);
  EXPECT_EQ(c.Rleft[0][0], 1.0f);
  EXPECT_EQ(c.Rleft[1][8], -0.5f);
  EXPECT_EQ(c.Rright[1][0], 2.0f);
  EXPECT_EQ(c.Rthird[0][1], 3.0f);
  EXPECT_EQ(c.Rplatform[1][8], 4.0f);
  EXPECT_EQ(c.B[0], 55.5f);
  EXPECT_EQ(c.B[1], -55.5f);
  EXPECT_EQ(c.T[1][2], 7.0f);
  EXPECT_EQ(c.Tplatform[0][0], 8.0f);
  EXPECT_EQ(c.Rworld[8], 9.0f);
  EXPECT_EQ(c.Tworld[2], 10.0f);

  // Filled with 0xFF rather than zero, so that a stray zero written behind the packed block would
  // show up in the loop at the end.
  std::vector<uint8_t> area(kCalibRectAreaSize, 0xFF);
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(c, area.data(), written));
  // Spelled out as a number instead of the constant, so that a change of the packed size fails
  // here.
  EXPECT_EQ(written, 1664);
  // Comparing the whole block also covers the fields left at zero: a value placed at a wrong
  // offset differs from the golden bytes even if the decoder shares the mistake.
  EXPECT_TRUE(std::equal(golden.bytes().begin(), golden.bytes().end(), area.begin()));
  // The rest of the flash area is left as the caller prepared it.
  for (std::size_t i = kCalibRectPackedSize; i < area.size(); ++i) ASSERT_EQ(area[i], 0xFF) << i;
}

TEST(CalibPackedForm, EncodesEveryFieldAtItsOffset) {
  CalibRectParameters c = goodRecord();
  // The values 1.5 to 8.5 are distinct, so two arrays swapped by the encoder cannot pass for each
  // other in the offset table below.
  c.numIntrinsicsPlatform = 4;
  c.numRectifiedModesPlatform = 1;
  c.intrinsicsPlatform[0].fx = 1.5f;
  c.modesThird[0][0][0].rfx = 2.5f;
  c.modesPlatform[0][0][0].rfx = 3.5f;
  c.Rright[0][0] = 4.5f;
  c.Rthird[0][0] = 5.5f;
  c.Rplatform[0][0] = 6.5f;
  c.Tplatform[0][0] = 7.5f;
  c.Tworld[0] = 8.5f;
  uint8_t blob[kCalibRectPackedSize];
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(c, blob, written));
  EXPECT_EQ(readBE32(blob), 2u);
  // Counts are stored high byte first: 1 becomes the bytes 0 and 1. The checks that follow look at
  // the low byte of the remaining counts, at the odd offsets.
  EXPECT_EQ(blob[4], 0);
  EXPECT_EQ(blob[5], 1);   // numIntrinsicsRight
  EXPECT_EQ(blob[7], 2);   // numIntrinsicsThird
  EXPECT_EQ(blob[9], 4);   // numIntrinsicsPlatform
  EXPECT_EQ(blob[11], 2);  // numRectifiedModesLR
  EXPECT_EQ(blob[13], 1);  // numRectifiedModesThird
  EXPECT_EQ(blob[15], 1);  // numRectifiedModesPlatform
  // Pairs the start of an array or single block with the value expected there. The last row
  // differs: 16 + 16 is k[0] of intrinsicsLeft, behind its four leading floats.
  const struct {
    std::size_t offset;
    float value;
  } floats[] = {
      {16, c.intrinsicsLeft.fx},      {60, c.intrinsicsRight[0].fx}, {148, c.intrinsicsThird[0].fx},
      {280, 1.5f},                    {456, c.modesLR[0][0].rfx},   {648, 2.5f},
      {1080, 3.5f},                   {1272, c.Rleft[0][0]},         {1344, 4.5f},
      {1416, 5.5f},                   {1488, 6.5f},                  {1560, c.B[0]},
      {1568, c.T[0][0]},              {1592, 7.5f},                  {1616, c.Rworld[0]},
      {1652, 8.5f},                   {16 + 16, c.intrinsicsLeft.k[0]},
  };
  for (const auto& f : floats) EXPECT_EQ(readBEFloat(blob + f.offset), f.value) << "offset " << f.offset;
  // The sizes are integers, so they are read as 32-bit words: w comes after nine floats (36
  // bytes), rw after four (16 bytes).
  EXPECT_EQ(readBE32(blob + 16 + 36), 640u);  // intrinsicsLeft.w
  EXPECT_EQ(readBE32(blob + 456 + 16), 640u); // modesLR[0][0].rw
}

TEST(CalibPackedForm, FloatsRoundTripBitExactly) {
  // Bit patterns that arithmetic or a float comparison could change or hide. For instance, -0
  // compares equal to +0, and a signalling NaN may turn into a quiet one when it is handled as a
  // float.
  const uint32_t patterns[] = {0x80000000u /* -0 */, 0x7fc00000u /* quiet NaN */, 0x7f800001u /* signalling NaN */,
                               0xffffffffu, 0x7f800000u /* +inf */, 0x00000001u /* denormal */};
  CalibRectParameters c{};
  c.versionNumber = 2;
  // One target field per pattern, spread over different kinds of array. The copy loop runs over
  // the size of this list, so both lists must keep the same length.
  float* fields[] = {&c.intrinsicsLeft.fx, &c.intrinsicsThird[2].k[4], &c.modesPlatform[1][3][0].rpy,
                     &c.Rplatform[1][8], &c.Tworld[2], &c.B[1]};
  // Copied as bytes because a float assignment need not preserve the signalling NaN.
  for (std::size_t i = 0; i < std::size(fields); ++i) std::memcpy(fields[i], &patterns[i], 4);
  uint8_t blob[kCalibRectPackedSize];
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(c, blob, written));
  CalibRectParameters back;
  ASSERT_TRUE(loadCalibRectParametersMem(back, blob, sizeof blob));
  // Compared as bytes because a NaN is unequal even to itself, so a field comparison would fail on
  // a correct round trip.
  EXPECT_TRUE(sameBytes(c, back));
}

TEST(CalibPackedForm, Version1IsConvertedToVersion2) {
  BlockBuilder b(kCalibRectPackedSize);
  // Version 1 is written here at the version-2 offsets. The platform counts at 8 and 14 stay zero.
  b.u32(0, 1).u16(4, 1).u16(6, 2).u16(10, 1).u16(12, 1);
  b.f32(148, 1400.0f).f32(152, 1400.0f).f32(156, 960.0f).f32(160, 540.0f).u32(184, 1920).u32(188, 1080);
  b.f32(192, 5.0f).u32(192 + 36, 1280).u32(192 + 40, 720);  // version 1's own VGA entry, replaced
  b.f32(648, 1000.0f).f32(652, 1000.0f).f32(656, 960.0f).f32(660, 540.0f).u32(664, 1920).u32(668, 1080);
  CalibRectParameters c;
  ASSERT_TRUE(loadCalibRectParametersMem(c, b.data(), b.bytes().size()));
  EXPECT_EQ(c.versionNumber, 2u);
  // The principal point moves by +4 in x and -4 in y: 960 becomes 964 and 540 becomes 536. The
  // golden version-2 test checks that this shift is absent there.
  EXPECT_FLOAT_EQ(c.intrinsicsThird[0].px, 964.0f);
  EXPECT_FLOAT_EQ(c.intrinsicsThird[0].py, 536.0f);
  EXPECT_EQ(c.intrinsicsThird[1].w, 640u);
  EXPECT_EQ(c.intrinsicsThird[1].h, 480u);
  // The expected values are rounded to four decimals, hence the tolerance of 1e-3. The focal
  // length equals 1400 * 640 / 1440 = 622.2222, where 1440 is the 4:3 width for 1080 rows.
  EXPECT_NEAR(c.intrinsicsThird[1].fx, 622.2222f, 1e-3);
  EXPECT_NEAR(c.intrinsicsThird[1].fy, 627.0544f, 1e-3);
  EXPECT_NEAR(c.intrinsicsThird[1].px, 316.4444f, 1e-3);
  EXPECT_NEAR(c.intrinsicsThird[1].py, 238.0567f, 1e-3);
  // The mode's focal length grows by 2.5 percent, from 1000 to 1025, while its principal point
  // gets the same +4 and -4 as the raw intrinsics.
  EXPECT_NEAR(c.modesThird[0][0][0].rfx, 1025.0f, 1e-3);
  EXPECT_NEAR(c.modesThird[0][0][0].rpx, 964.0f, 1e-3);
  EXPECT_NEAR(c.modesThird[0][0][0].rpy, 536.0f, 1e-3);
  EXPECT_EQ(c.modesThird[0][0][0].rw, 1920u);
}

// A version-0 block written by hand at the version-0 offsets (doubles for k and rotations).
BlockBuilder goldenV0(uint16_t numRight = 1) {
  BlockBuilder b(kCalibRectPackedSizeV0);
  // Four counts follow the version, with none for the platform, so the first intrinsics entry
  // starts at 12 instead of 16.
  b.u32(0, 0).u16(4, numRight).u16(6, 1).u16(8, 1).u16(10, 4);
  b.f32(12, 600.0f).f32(16, 601.0f).f32(20, 320.0f).f32(24, 240.0f);  // intrinsicsLeft
  // With k as doubles an entry takes 16 + 40 + 8 = 64 bytes. The fields are packed without
  // padding: k starts at 28, which is no multiple of 8, and the right entries start at 12 + 64 =
  // 76.
  b.f64(28, 0.1).f64(28 + 32, -0.3).u32(68, 640).u32(72, 480);
  b.f32(76, 599.0f).f64(76 + 16 + 8, 0.2).u32(76 + 56, 640).u32(76 + 60, 480);  // intrinsicsRight[0]
  b.f32(204, 1400.0f).f32(208, 1400.0f).f32(212, 960.0f).f32(216, 540.0f).u32(260, 1920).u32(264, 1080);
  b.f32(396, 610.0f).u32(396 + 16, 640).u32(396 + 20, 480);            // modesLR[0][0]
  b.f32(588, 1000.0f).f32(592, 1000.0f).f32(596, 960.0f).f32(600, 540.0f).u32(604, 1920).u32(608, 1080);
  // Version 0 keeps four modes per Third camera, so 2 * 3 * 4 entries of 24 bytes lead from 588 to
  // 1164. Index 3 is the one the current record has no room for.
  b.f32(588 + 3 * 24, 42.0f);                                          // modesThird[0][0][3], dropped
  // Nine doubles make 72 bytes, so the diagonal of the matrix is at + 0, + 32 and + 64, and the
  // two-matrix arrays are 144 bytes apart.
  b.f64(1164, 1.0).f64(1164 + 32, 1.0).f64(1164 + 64, 1.0);            // Rleft[0] identity
  b.f64(1308, 0.5).f64(1452 + 8, 0.25);                                // Rright[0][0], Rthird[0][1]
  b.f32(1596, 55.0f).f32(1604, 26.0f).f32(1604 + 8, -1.5f);            // B, T[0]
  b.f64(1628, 1.0).f32(1700, 3.0f);                                    // Rworld, Tworld: not carried
  return b;
}

TEST(CalibPackedForm, Version0IsReadAndConverted) {
  const BlockBuilder b = goldenV0();
  // The raw reader is tested first and on its own. It keeps the fourth Third mode and the world
  // pose, so their absence from the converted record below comes from the conversion.
  CalibRectParametersV0 v0{};
  ASSERT_TRUE(loadCalibRectParametersMemV0(v0, b.data()));
  EXPECT_EQ(v0.numRectifiedModesThird, 4);
  EXPECT_EQ(v0.intrinsicsLeft.k[0], 0.1);
  EXPECT_EQ(v0.intrinsicsLeft.k[4], -0.3);
  EXPECT_EQ(v0.modesThird[0][0][3].rfx, 42.0f);
  EXPECT_EQ(v0.Rworld[0], 1.0);
  EXPECT_EQ(v0.Tworld[0], 3.0f);

  CalibRectParameters c;
  // Four Third modes are cut down to three, so the load reports failure with the record filled.
  EXPECT_FALSE(loadCalibRectParametersMem(c, b.data(), b.bytes().size()));
  EXPECT_EQ(c.versionNumber, 2u);
  EXPECT_EQ(c.numRectifiedModesThird, 3);
  EXPECT_EQ(c.numIntrinsicsPlatform, 0);
  EXPECT_EQ(c.numRectifiedModesPlatform, 0);
  EXPECT_EQ(c.intrinsicsLeft.fx, 600.0f);
  // The stored double 0.1 is narrowed to float, so the expected value is 0.1f here but 0.1 for the
  // version-0 record above.
  EXPECT_EQ(c.intrinsicsLeft.k[0], 0.1f);
  EXPECT_EQ(c.intrinsicsLeft.k[4], -0.3f);
  EXPECT_EQ(c.intrinsicsRight[0].k[1], 0.2f);
  EXPECT_EQ(c.modesLR[0][0].rfx, 610.0f);
  EXPECT_EQ(c.Rleft[0][4], 1.0f);
  EXPECT_EQ(c.Rright[0][0], 0.5f);
  EXPECT_EQ(c.Rthird[0][1], 0.25f);
  EXPECT_EQ(c.B[0], 55.0f);
  EXPECT_EQ(c.T[0][2], -1.5f);
  EXPECT_FLOAT_EQ(c.intrinsicsThird[0].px, 964.0f);  // then converted from version 1
  // The block holds 1.0 in Rworld[0] and 3.0 in Tworld[0], so zeros here show that the world pose
  // was left behind, not merely empty in the input.
  for (float v : c.Rworld) EXPECT_EQ(v, 0.0f);
  for (float v : c.Tworld) EXPECT_EQ(v, 0.0f);
  const HXCalibIntrinsicsNonRectified zero{};
  EXPECT_EQ(std::memcmp(&c.intrinsicsPlatform, &zero, sizeof zero), 0);
}

TEST(CalibPackedForm, Version0WithinLimitsLoads) {
  BlockBuilder b = goldenV0();
  // Offset 10 is the Third mode count. Lowering it from 4 to 1 is the sole difference from the
  // failing load above, so that failure came from the count, even though the fourth mode's data is
  // still in the block.
  b.u16(10, 1);
  CalibRectParameters c;
  EXPECT_TRUE(loadCalibRectParametersMem(c, b.data(), b.bytes().size()));
  EXPECT_EQ(c.versionNumber, 2u);
}

TEST(CalibPackedForm, UnknownVersionsAreRefused) {
  // 0x0100 has a low byte of 0, so a reader that looked at that byte alone would take the block
  // for version 0.
  for (uint32_t version : {3u, 0x0100u, 0xFFFFFFFFu}) {
    // The non-zero filler would become visible in the record if the loader copied fields before it
    // refused the version.
    BlockBuilder b(kCalibRectPackedSize, 0x5A);
    b.u32(0, version);
    CalibRectParameters c;
    CaptureStdout();
    EXPECT_FALSE(loadCalibRectParametersMem(c, b.data()));
    const std::string out = GetCapturedStdout();
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "loadCalibRectParametersMem(): version number is 0x%08x. It should be 0, 1 or 2\n"
                  "\n\tPlease update your software\n\n",
                  version);
    EXPECT_EQ(out, expected);
    CalibRectParameters onlyVersion{};
    onlyVersion.versionNumber = version;
    // A refused load still reports the version it found, with the rest of the record zero.
    EXPECT_TRUE(sameBytes(c, onlyVersion));
  }
}

TEST(CalibPackedForm, VersionSpecificReadersCheckTheirVersion) {
  BlockBuilder v0 = goldenV0();
  CalibRectParameters c{};
  CaptureStdout();
  EXPECT_FALSE(loadCalibRectParametersMemV1(c, v0.data()));
  EXPECT_EQ(GetCapturedStdout(),
            "loadCalibRectParametersMemV1(): version number is 0x00000000. This software only supports 1 or 2.\n");
  // Version 3 gets the same message as version 0 plus the advice to update, which makes no sense
  // for a block older than the reader supports.
  BlockBuilder v3(kCalibRectPackedSizeV0);
  v3.u32(0, 3);
  CaptureStdout();
  EXPECT_FALSE(loadCalibRectParametersMemV1(c, v3.data()));
  EXPECT_EQ(GetCapturedStdout(),
            "loadCalibRectParametersMemV1(): version number is 0x00000003. This software only supports 1 or 2.\n"
            "\n\tPlease update your software\n\n");
  CalibRectParametersV0 r0{};
  CaptureStdout();
  // The temporary block lives until the end of the full expression, so the pointer stays valid
  // during the call.
  EXPECT_FALSE(loadCalibRectParametersMemV0(r0, goldenV2().data()));
  EXPECT_EQ(GetCapturedStdout(),
            "loadCalibRectParametersMemV0(): version number is 0x00000002. It should be 0x00000000\n");
}

TEST(CalibPackedForm, BlocksTooShortForTheirVersionAreRefused) {
  // Sizes around the limits: 1663 is one byte short of version 2 and 1711 one short of version 0.
  // 1664 bytes would do for version 2 but not for version 0, so the limit has to follow the
  // version. With 3 or 0 bytes not even the version word is complete.
  const struct {
    uint32_t version;
    std::size_t size;
  } cases[] = {{2, 1663}, {1, 1000}, {0, 1664}, {0, 1711}, {2, 3}, {2, 0}};
  for (const auto& k : cases) {
    // At least four bytes are allocated so that the version can be written. The loader is still
    // told the smaller size.
    BlockBuilder b(std::max<std::size_t>(k.size, 4));
    b.u32(0, k.version);
    CalibRectParameters c;
    CaptureStdout();
    EXPECT_FALSE(loadCalibRectParametersMem(c, b.data(), k.size)) << k.version << " " << k.size;
    EXPECT_NE(GetCapturedStdout().find("loadCalibRectParametersMem(): "), std::string::npos);
  }
  CalibRectParameters c;
  CaptureStdout();
  EXPECT_FALSE(loadCalibRectParametersMem(c, nullptr));
  GetCapturedStdout();
  // Starts at a non-zero value, so the 0 expected below must have been set by the failing call.
  int written = 7;
  EXPECT_FALSE(saveCalibRectParametersMem(goodRecord(), nullptr, written));
  EXPECT_EQ(written, 0);
}

// Counts far beyond the arrays decode (the arrays are fixed) and are then refused by the
// plausibility checks; nothing is indexed by them on the way. The platform counts (offsets 8 and
// 14) are the platform check's: the whole record stays valid.
TEST(CalibPackedForm, CorruptCountsDecodeAndAreRefusedLater) {
  CalibRectParameters good = goodRecord();
  uint8_t blob[kCalibRectPackedSize];
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(good, blob, written));
  // Walks the six counts at offsets 4 to 14, two bytes apiece, and sets one at a time to 65535 in
  // a fresh copy of the good block.
  for (std::size_t offset = 4; offset < 16; offset += 2) {
    uint8_t corrupt[kCalibRectPackedSize];
    std::memcpy(corrupt, blob, sizeof blob);
    corrupt[offset] = 0xFF;
    corrupt[offset + 1] = 0xFF;
    CalibRectParameters c;
    ASSERT_TRUE(loadCalibRectParametersMem(c, corrupt, sizeof corrupt)) << offset;
    const bool platformCount = offset == 8 || offset == 14;
    EXPECT_EQ(validateCalibRectParameters(c), platformCount) << offset;
    if (platformCount) {
      EXPECT_FALSE(acceptCalibRectParametersExtra(c)) << offset;
    }
  }
}

// Random damage to golden blocks of every version, through the same check as the fuzz target
// (which a clang build runs for longer).
TEST(CalibPackedForm, DamagedBlocksNeverEscapeTheRecord) {
  // The fixed seed gives the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  uint8_t good[kCalibRectPackedSize];
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(goodRecord(), good, written));
  const std::vector<std::vector<uint8_t>> seeds = {
      std::vector<uint8_t>(good, good + sizeof good), goldenV2().bytes(), goldenV0().bytes()};
  CaptureStdout();
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> block = seeds[round % seeds.size()];
    // Blocks of any length: the decoder is told the size and must stay within it.
    block.resize(rng() % 4 == 0 ? rng() % block.size() : kCalibRectPackedSizeV0, 0);
    // The random length can be 0, and the flips below take a remainder by the block size, which
    // must not be zero.
    if (block.empty()) block.push_back(0);
    const int flips = 1 + static_cast<int>(rng() % 8);
    // One to eight bytes are overwritten. In every fifth round the damage stays within the first
    // 16 bytes, the header of a version-2 block, so that versions and counts are hit more often
    // than chance would give.
    for (int f = 0; f < flips; ++f) block[rng() % (round % 5 == 0 ? std::min<std::size_t>(16, block.size()) : block.size())] = static_cast<uint8_t>(rng());
    // The version is big-endian, so its low byte is block[3]. A value of 0, 1 or 2 there gets past
    // the version test as long as the three bytes before it are still zero.
    if (round % 7 == 0 && block.size() >= 4) block[3] = static_cast<uint8_t>(rng() % 3);  // steer to a known version
    // An exact-size copy on the heap, so that a sanitizer build catches any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[block.size()]);
    std::memcpy(exact.get(), block.data(), block.size());
    checkPackedBlock(exact.get(), block.size());
  }
  GetCapturedStdout();
}

}  // namespace
