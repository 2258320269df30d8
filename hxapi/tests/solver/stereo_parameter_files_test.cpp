/*
 * Checks how the 47 stereo parameters and two extra words are written to text and binary files,
 * and how the parameters are spread over the calibration objects and collected again. The writer
 * tests store one array of known values and compare the resulting bytes with fixed expectations,
 * which pins order, width and format. The later tests unpack an array, check the matrices derived
 * from it and pack it back. Temporary names carry the running test's name, so tests do not share
 * files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"
#include "solver/StereoParameterFiles.h"

namespace {

// Must be called from a running test, since current_test_info() is null outside one. In
// TextFileIsByteExact the name "stereo.txt" becomes
// "hx_StereoParameterFilesTest_TextFileIsByteExact_stereo.txt" after the temp directory.
std::string tempPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "hx_" + info->test_suite_name() + "_" + info->name() + "_" + name;
}

// Binary mode keeps line ends untranslated, which the byte comparisons need. A file that cannot be
// opened yields an empty string, so it shows up as a size or content mismatch.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The values of the golden files: i / 2 - 3.25, with three special ones.
void goldenValues(double v[kStereoParameterCount]) {
    // Multiples of 0.5 shifted by 0.25 are exact in binary, so their printed digits end in zeros:
    // i = 5 gives -0.75.
    for (int i = 0; i < kStereoParameterCount; ++i) v[i] = i * 0.5 - 3.25;
    // The three-digit exponent fills all 25 columns, so this positive value has no leading blank.
    // The negative zero shows whether the sign is kept, and 12345.678 has no exact binary form, so
    // it tests the last printed digits.
    v[4] = 1e-300;
    v[20] = -0.0;
    v[46] = 12345.678;
}

// Built from the file layout (18 lines of values with "%25.18e ", then the words as "0x%04x").
const char* const kGoldenText =
    "-3.250000000000000000e+00 -2.750000000000000000e+00 \n"
    "-2.250000000000000000e+00 -1.750000000000000000e+00 \n"
    "1.000000000000000025e-300 \n"
    "-7.500000000000000000e-01 -2.500000000000000000e-01  2.500000000000000000e-01  7.500000000000000000e-01 "
    " 1.250000000000000000e+00 \n"
    " 1.750000000000000000e+00  2.250000000000000000e+00 \n"
    " 2.750000000000000000e+00  3.250000000000000000e+00 \n"
    " 3.750000000000000000e+00 \n"
    " 4.250000000000000000e+00  4.750000000000000000e+00  5.250000000000000000e+00  5.750000000000000000e+00 "
    " 6.250000000000000000e+00 \n"
    "-0.000000000000000000e+00  7.250000000000000000e+00  7.750000000000000000e+00 \n"
    " 8.250000000000000000e+00  8.750000000000000000e+00  9.250000000000000000e+00 \n"
    " 9.750000000000000000e+00  1.025000000000000000e+01  1.075000000000000000e+01 \n"
    " 1.125000000000000000e+01  1.175000000000000000e+01  1.225000000000000000e+01 \n"
    " 1.275000000000000000e+01  1.325000000000000000e+01  1.375000000000000000e+01 \n"
    " 1.425000000000000000e+01  1.475000000000000000e+01 \n"
    " 1.525000000000000000e+01  1.575000000000000000e+01 \n"
    " 1.625000000000000000e+01  1.675000000000000000e+01  1.725000000000000000e+01  1.775000000000000000e+01 "
    "\n"
    " 1.825000000000000000e+01  1.875000000000000000e+01 \n"
    " 1.925000000000000000e+01  1.234567799999999988e+04 \n"
    "0x0012\n"
    "0x12345\n";

TEST(StereoParameterFilesTest, TextFileIsByteExact) {
    double v[kStereoParameterCount];
    goldenValues(v);
    const std::string path = tempPath("stereo.txt");
    // 18 is padded to 0x0012, while 0x12345 keeps its five digits because %04x sets a minimum
    // width.
    ASSERT_TRUE(writeStereoCalibrationText(path.c_str(), v, 18, 0x12345));
    EXPECT_EQ(readFile(path), kGoldenText);
    std::remove(path.c_str());
    EXPECT_FALSE(writeStereoCalibrationText(nullptr, v, 0, 0));
    EXPECT_FALSE(writeStereoCalibrationText("", v, 0, 0));
    EXPECT_FALSE(writeStereoCalibrationText("/nonexistent-dir/s.txt", v, 0, 0));
}

TEST(StereoParameterFilesTest, BinaryFileIsBigEndianAndByteExact) {
    double v[kStereoParameterCount];
    goldenValues(v);
    const std::string path = tempPath("stereo.bin");
    ASSERT_TRUE(writeStereoCalibrationBinary(path.c_str(), v, 18, 0x12345));
    const std::string bytes = readFile(path);
    // 47 doubles of 8 bytes make 376, plus two 4-byte words make 384. The check must stop the test
    // on failure, as the offsets below index into the string.
    ASSERT_EQ(bytes.size(), 384u);
    // The cast to unsigned char matters: a negative char such as c0 would otherwise be widened to
    // ffffffc0. Value i starts at byte 8 * i, so v[20] is at 160 and v[46] at 368.
    auto hex = [&](size_t offset, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[offset + i]));
            s += b;
        }
        return s;
    };
    EXPECT_EQ(hex(0, 16), "c00a000000000000c006000000000000");  // -3.25, -2.75
    EXPECT_EQ(hex(160, 8), "8000000000000000");                 // -0.0
    EXPECT_EQ(hex(368, 8), "40c81cd6c8b43958");                 // 12345.678
    EXPECT_EQ(hex(376, 8), "0000001200012345");                 // the two words
    std::remove(path.c_str());
    EXPECT_FALSE(writeStereoCalibrationBinary("/nonexistent-dir/s.bin", v, 0, 0));
}

// So little data fits into a stdio buffer, where the device's error may surface only at flush or
// close. Checking the write calls alone would then miss it.
TEST(StereoParameterFilesTest, FailedWritesAreReported) {
    FILE* probe = std::fopen("/dev/full", "w");
    if (!probe) GTEST_SKIP() << "no /dev/full here";
    std::fclose(probe);
    double v[kStereoParameterCount];
    goldenValues(v);
    // The file opens, but nothing can be written to it: that is a failure, not a written file.
    EXPECT_FALSE(writeStereoCalibrationText("/dev/full", v, 1, 2));
    EXPECT_FALSE(writeStereoCalibrationBinary("/dev/full", v, 1, 2));
}

TEST(StereoParameterFilesTest, FilesAreWrittenOnlyWhenAskedFor) {
    double v[kStereoParameterCount];
    goldenValues(v);
    const std::string bin = tempPath("s.bin"), txt = tempPath("s.txt");
    // Removes a leftover from an earlier run, which would defeat the check that no text file
    // appears.
    std::remove(txt.c_str());
    // An empty or null path means that file is not wanted and does not count as a failure; with
    // both null the call still succeeds.
    EXPECT_TRUE(writeStereoCalibrationFiles("", bin.c_str(), v, 1, 2));
    EXPECT_EQ(readFile(bin).size(), 384u);
    EXPECT_EQ(std::fopen(txt.c_str(), "r"), nullptr);
    EXPECT_TRUE(writeStereoCalibrationFiles(nullptr, nullptr, v, 1, 2));
    // One failed file makes the whole call fail, yet the text file is still written and stays in
    // place.
    EXPECT_FALSE(writeStereoCalibrationFiles(txt.c_str(), "/nonexistent-dir/s.bin", v, 1, 2));
    EXPECT_FALSE(readFile(txt).empty());
    std::remove(bin.c_str());
    std::remove(txt.c_str());
}

TEST(StereoParameterFilesTest, PackAndUnpackRoundTrip) {
    CalibrationOptions options;
    initCalibrationOptions(options, 0, 0, 180.0);
    auto left = std::make_unique<CalibrationData>(options, 640, 480);
    auto right = std::make_unique<CalibrationData>(options, 640, 480);
    auto stereo = std::make_unique<StereoCalibration>();
    double v[kStereoParameterCount];
    // Distinct values make a swapped index visible. The focal lengths and principal points set
    // next give the rectified camera an invertible matrix.
    for (int i = 0; i < kStereoParameterCount; ++i) v[i] = 0.01 * (i + 1);
    v[0] = 600, v[1] = 610, v[2] = 320, v[3] = 240;
    v[43] = 590, v[44] = 591, v[45] = 319.5, v[46] = 239.5;
    unpackCalibrationParameters(v, *left, *right, *stereo);

    EXPECT_EQ(left->fc[1], 610);
    EXPECT_EQ(left->alpha, v[4]);
    // Each camera takes ten values: two focal lengths, two principal point coordinates, alpha and
    // five distortion coefficients. The right block starts at 10, so its kc[4] is 10 + 5 + 4 = 19.
    EXPECT_EQ(right->kc[4], v[19]);
    EXPECT_EQ(stereo->fcRectRight[0], 590);
    EXPECT_EQ(stereo->ccRectRight[1], 239.5);
    Matrix R(3, 3), I(3, 3), P(3, 3);
    rotationFromVector(R, v[26], v[27], v[28]);
    // Exact equality is fair, as the same function on the same input gives the same bits. The
    // products with a transpose or inverse below need a rounding tolerance.
    EXPECT_EQ(matMaxAbsDifference(stereo->RrectLeft, R), 0);
    matMultiply(stereo->RrectLeft, stereo->RrectLeftT, P);
    I.setIdentity();
    EXPECT_LT(matMaxAbsDifference(P, I), 1e-15);
    EXPECT_EQ(stereo->KrectLeft[1][1], 590);
    EXPECT_EQ(stereo->KrectLeft[2][3], 239.5);
    matMultiply(stereo->KrectLeft, stereo->KinvRectLeft, P);
    EXPECT_LT(matMaxAbsDifference(P, I), 1e-15);
    // After unpacking, K holds the rectified camera with focal length 590, while fc keeps the
    // camera's own 600 and 610.
    EXPECT_EQ(matMaxAbsDifference(left->K, stereo->KrectLeft), 0);
    EXPECT_EQ(matMaxAbsDifference(right->Kinv, stereo->KinvRectRight), 0);

    // Values 35 to 42 are handed to the packing call separately instead of being read from the
    // three objects.
    const double fl[2] = {v[35], v[36]}, pp[2] = {v[37], v[38]}, rect[4] = {v[39], v[40], v[41], v[42]};
    double back[kStereoParameterCount];
    packCalibrationParameters(*left, *right, *stereo, fl, pp, rect, back);
    // The comparison is exact, so a rotation vector recomputed from its matrix would generally
    // fail here through rounding.
    for (int i = 0; i < kStereoParameterCount; ++i) EXPECT_EQ(back[i], v[i]) << "value " << i;
}

// All-zero parameters make the rectified camera matrix singular. The inverses must then read as
// NaN, so that later use shows up in the results instead of quietly working with older numbers.
TEST(StereoParameterFilesTest, ZeroRectifiedFocalLengthLeavesNoStaleInverse) {
    CalibrationOptions options;
    initCalibrationOptions(options, 0, 0, 180.0);
    auto left = std::make_unique<CalibrationData>(options, 640, 480);
    auto right = std::make_unique<CalibrationData>(options, 640, 480);
    auto stereo = std::make_unique<StereoCalibration>();
    double v[kStereoParameterCount] = {};
    unpackCalibrationParameters(v, *left, *right, *stereo);
    EXPECT_TRUE(std::isnan(stereo->KinvRectLeft[1][1]));
    EXPECT_TRUE(std::isnan(left->Kinv[2][2]));
}

}  // namespace
