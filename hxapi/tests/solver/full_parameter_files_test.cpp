// Full rectification parameter files and the appended triangulation constants.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "solver/CalibrationData.h"
#include "solver/FullParameterFiles.h"

namespace {

// Each test gets its own temporary directory, removed with its contents afterwards, so a file left
// by one test cannot satisfy another.
class FullParameterFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hx_fullpars_XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place and so needs the string's own
        // writable buffer; dir takes the name only once the directory exists.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Multiples of 1/8 are exact in binary, so the tests can demand equality instead of a
        // tolerance: values[0] is 0.125 - 3 = -2.875 and values[27] is 3.5 - 3 = 0.5.
        for (int i = 0; i < kFullParsValues; ++i) values[i] = (i + 1) * 0.125 - 3;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const char* name) const { return dir + "/" + name; }
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string, which the size and content checks then reject.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
    double values[kFullParsValues];
};

TEST_F(FullParameterFiles, GoldenBinaryAndEveryShorterLength) {
    const std::string bin = path("full.bin");
    ASSERT_TRUE(writeFullParsBinary(bin.c_str(), values, 0.5, -0.25, 1e6));
    const std::string bytes = read(bin);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kFullParsBinarySize));
    // Most significant byte first: -2.875 is c0 07 00 00 00 00 00 00.
    const unsigned char first[8] = {0xc0, 0x07, 0, 0, 0, 0, 0, 0};
    // -2.875 is -1.4375 times 2: the sign with the biased exponent 1024 gives c00, and the
    // fraction 0.4375 gives the next hex digit 7.
    EXPECT_EQ(std::memcmp(bytes.data(), first, 8), 0);
    double back[kFullParsValues], cx, cy, cz;
    ASSERT_TRUE(readFullParsBinary(bin.c_str(), back, cx, cy, cz));
    EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
    EXPECT_EQ(cx, 0.5);
    EXPECT_EQ(cy, -0.25);
    EXPECT_EQ(cz, 1e6);
    const std::string cut = path("cut.bin");
    for (size_t length = 0; length < bytes.size(); ++length) {
        // The temporary stream is closed at the end of this statement, so the shortened file is
        // complete on disk before it is read back.
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
        // The marker is set anew for each length; finding 7 afterwards shows that a failed read
        // leaves cx untouched.
        cx = 7;
        EXPECT_FALSE(readFullParsBinary(cut.c_str(), back, cx, cy, cz)) << length;
        EXPECT_EQ(cx, 7);
    }
    EXPECT_FALSE(readFullParsBinary(path("missing.bin").c_str(), back, cx, cy, cz));
}

TEST_F(FullParameterFiles, TextLayout) {
    RectificationMode mode;
    mode.rawSourceImageWidth = 640, mode.rawSourceImageHeight = 480;
    mode.rectImageWidth = 600, mode.rectImageHeight = 450;
    const std::string text = path("full.txt"), bin = path("full.bin");
    ASSERT_TRUE(writeFullParsFiles(text.c_str(), bin.c_str(), values, 1, 2, 3, 17, mode));
    // 456 bytes are 57 doubles of 8 bytes: 27 values for each of the two cameras and the three
    // constants.
    EXPECT_EQ(read(bin).size(), 456u);
    std::istringstream lines(read(text));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size(), 14u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%25.18e ", values[0]);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(all[0].rfind(expected, 0), 0u);
    // A number takes 25 characters and its separating space one more, so nine of them fill 234
    // characters, the trailing space included.
    EXPECT_EQ(all[0].size(), 9 * 26u);
    EXPECT_EQ(all[3], "");
    EXPECT_EQ(all[7], "");
    std::snprintf(expected, sizeof expected, "%25.18e ", values[27]);
    EXPECT_EQ(all[4].rfind(expected, 0), 0u);
    EXPECT_EQ(all[9], "0");
    EXPECT_EQ(all[10], "17");
    // Height comes before width in the text, the reverse of the order in which the mode was
    // filled.
    EXPECT_EQ(all[11], "480 640");
    EXPECT_EQ(all[12], "450 600");
    EXPECT_EQ(all[13], "0");
    // Without a text path only the binary file; a failed binary file fails the call.
    EXPECT_TRUE(writeFullParsFiles(nullptr, bin.c_str(), values, 1, 2, 3, 17, mode));
    // The directory "none" does not exist, so opening the binary file fails although the text path
    // is good; the next call turns the case round.
    EXPECT_FALSE(writeFullParsFiles(text.c_str(), (dir + "/none/x.bin").c_str(), values, 1, 2, 3, 17, mode));
    EXPECT_FALSE(writeFullParsFiles((dir + "/none/x.txt").c_str(), nullptr, values, 1, 2, 3, 17, mode));
}

TEST_F(FullParameterFiles, ShortWritesAndUnwritablePlacesFail) {
    EXPECT_FALSE(writeFullParsBinary((dir + "/none/x.bin").c_str(), values, 1, 2, 3));
    EXPECT_FALSE(writeFullParsBinary(nullptr, values, 1, 2, 3));
    // A full device takes nothing.
    if (access("/dev/full", W_OK) == 0) {
        // Opening this device succeeds and writing to it fails, perhaps only when buffered output
        // is flushed. That reaches an error path which the missing directory above cannot.
        EXPECT_FALSE(writeFullParsBinary("/dev/full", values, 1, 2, 3));
        RectificationMode mode;
        EXPECT_FALSE(writeFullParsFiles("/dev/full", nullptr, values, 1, 2, 3, 1, mode));
    }
}

TEST_F(FullParameterFiles, CamParamsToWriteModes) {
    StereoCalibration stereo;
    stereo.Cx = 0.001;
    stereo.Cy = 0.002;
    stereo.Cz = 33000.5;
    // The output goes to the parent of the directory passed in: the calls name sub, while the file
    // is looked for beside it.
    const std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string out = path("CamParamsToWrite.txt");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(appendCamParamsToWrite(stereo, 5, sub.c_str()));
    EXPECT_EQ(access(out.c_str(), F_OK), -1);  // refused before the file was opened
    // The four modes append to one file, so their blocks must appear below in the order of these
    // calls.
    for (int mode = 1; mode <= 4; ++mode) EXPECT_TRUE(appendCamParamsToWrite(stereo, mode, sub.c_str()));
    EXPECT_FALSE(appendCamParamsToWrite(stereo, 0, sub.c_str()));
    // A single path component of 600 characters exceeds the usual file name limit, and no such
    // directory exists either.
    const std::string longDir(600, 'a');
    EXPECT_FALSE(appendCamParamsToWrite(stereo, 1, longDir.c_str()));
    EXPECT_FALSE(appendCamParamsToWrite(stereo, 1, (dir + "/none/deeper").c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unhandled Mode\n"), std::string::npos);
    EXPECT_NE(err.find("Can't open file: "), std::string::npos);
    // Comparing the whole text also shows that the refused calls added nothing.
    EXPECT_EQ(read(out),
              "CxQRES: 0.001000\nCyQRES: 0.002000\nCzQRES: 33000.500000\n"
              "CxSPECIAL: 0.001000\nCySPECIAL: 0.002000\nCzSPECIAL: 33000.500000\n"
              "CxBIG: 0.001000\nCyBIG: 0.002000\nCzBIG: 33000.500000\n"
              "CxFULL: 0.001000\nCyFULL: 0.002000\nCzFULL: 33000.500000\n");
}

TEST_F(FullParameterFiles, SaveFullParsTakesBothCameras) {
    CalibrationOptions o;
    initCalibrationOptions(o, 25, 25, 180);
    auto left = std::make_unique<CalibrationData>(o, 640, 480);
    auto right = std::make_unique<CalibrationData>(o, 640, 480);
    auto stereo = std::make_unique<StereoCalibration>();
    // The values differ from one another and sit in different fields, so swapped cameras or a
    // shifted offset would show up in the array read back.
    left->fc[0] = 600, right->cc[1] = 240.5, left->kc[4] = -0.01;
    stereo->RrectLeftT.setIdentity();
    stereo->KinvRectRight[3][3] = 1;
    stereo->Cx = 1.5;
    left->imageCnt = 0;
    RectificationMode mode;
    const std::string text = path("save.txt"), bin = path("save.bin");
    ASSERT_TRUE(saveFullPars(text.c_str(), bin.c_str(), *left, *right, *stereo, mode));
    double back[kFullParsValues], cx, cy, cz;
    ASSERT_TRUE(readFullParsBinary(bin.c_str(), back, cx, cy, cz));
    // Each camera fills 27 places: 9 for the rectifying rotation, 9 for the inverse matrix, 5 for
    // distortion, 2 for focal lengths and 2 for the principal point. The right camera starts at
    // 27, which puts its last centre coordinate at 27 + 26 = 53.
    EXPECT_EQ(back[0], 1);       // RrectLeftT[1][1]
    EXPECT_EQ(back[22], -0.01);  // left k3
    EXPECT_EQ(back[23], 600);    // left fx
    EXPECT_EQ(back[27 + 17], 1);  // right KinvRect[3][3]
    EXPECT_EQ(back[27 + 26], 240.5);
    EXPECT_EQ(cx, 1.5);
}

}  // namespace
