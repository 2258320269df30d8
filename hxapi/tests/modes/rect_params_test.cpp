// Rectification parameters of one camera and of a stereo pair, and the parameter file reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "ModesTestSupport.h"
#include "calib/CalibRectValidation.h"
#include "maths/MatrixTools.h"
#include "maths/RectArray.h"
#include "modes/CalibrationFileReader.h"
#include "modes/RectParams.h"

namespace {

using modes_test::StdoutCapture;
using modes_test::tempPath;

// A distortion-free camera whose rectified camera equals its raw one.
RectParams plainCamera(double f, int w, int h) {
    // The distortion stays zero from the value initialisation. The principal point is the centre
    // between the first and last pixel, 319.5 for a width of 640, which leaves equal distances to
    // opposite borders.
    IntrinsicsD d{};
    d.fx = d.fy = f;
    d.px = (w - 1) / 2.0;
    d.py = (h - 1) / 2.0;
    d.w = static_cast<uint32_t>(w);
    d.h = static_cast<uint32_t>(h);
    RectParams rp(d);
    rp.cameraMatrix.setR([] {
        Matrix m(3, 3);
        m.setIdentity();
        return m;
    }());
    Matrix K(3, 3);
    K.setIdentity();
    // Repeating the raw focal length and principal point, together with the identity rotation,
    // makes the rectified-to-raw mapping the identity.
    K[1][1] = K[2][2] = f;
    K[1][3] = d.px;
    K[2][3] = d.py;
    rp.cameraMatrix.setK(K);
    return rp;
}

TEST(ModesRectParams, DefaultsAndTheDefaultSizeNote) {
    RectParams rp;
    EXPECT_EQ(rp.rawImSz[0], 640);
    EXPECT_EQ(rp.rawImSz[1], 480);
    EXPECT_EQ(rp.recImSz[0], 640);
    // Intrinsics that were never set are NaN, so using them by mistake spoils the result visibly
    // instead of passing for zeros.
    EXPECT_TRUE(std::isnan(rp.rawFL[0]) && std::isnan(rp.distortion[4]));
    EXPECT_EQ(rp.maxRadius2, -1);

    // Moves the raw width off its default, so the check for 640 shows that the call really
    // restored it.
    rp.rawImSz[0] = 100;
    StdoutCapture out;
    rp.setRawImSz(0, 480, 0, 0);
    EXPECT_EQ(out.take(), "\n\tRectParams::setRawImSz (0, 480) : Using default image size 640 x 480\n\n");
    EXPECT_EQ(rp.rawImSz[0], 640);
    EXPECT_EQ(rp.recImSz[1], 480);

    // A rectified size of 0 means the same size as the raw image.
    RectParams sized(1280, 720, 0, 0);
    EXPECT_EQ(sized.recImSz[0], 1280);
    // An invalid raw width falls back to the default, while the rectified size that was given is
    // kept.
    RectParams bad(-1, 720, 320, 240);
    EXPECT_EQ(bad.rawImSz[0], 640);
    EXPECT_EQ(bad.recImSz[0], 320);
}

// The limit is the squared radius x at which the distorted radius stops growing, the first
// positive root of 1 + 3 k1 x + 5 k2 x^2 + 7 k3 x^3. For k3 = -1/7 this is 1 - x^3 = 0, so x = 1.
// Without a positive root, as with no negative coefficient, the limit is infinite.
TEST(ModesRectParams, RadialValidityLimit) {
    EXPECT_NEAR(radialValidityLimit(0, 0, -1.0 / 7), 1.0, 1e-9);
    EXPECT_TRUE(std::isinf(radialValidityLimit(0, 0, 0)));
    EXPECT_TRUE(std::isinf(radialValidityLimit(0.1, 0.01, 0)));
    // 1 - 3 x = 0 for k1 = -1.
    EXPECT_NEAR(radialValidityLimit(-1, 0, 0), 1.0 / 3, 1e-9);
    EXPECT_THROW(radialValidityLimit(std::nan(""), 0, 0), std::logic_error);
}

TEST(ModesRectParams, PlainCameraIsValidWithZeroMargin) {
    RectParams rp = plainCamera(500, 640, 480);
    float d = 1000;
    StdoutCapture out;
    EXPECT_TRUE(rp.checkValidity(0, &d));
    EXPECT_EQ(out.take(), "");
    // The rectified border falls exactly on the raw border, so the margin is 0 and still counts as
    // valid; the tolerance is for rounding.
    EXPECT_NEAR(d, 0, 1e-3);
}

TEST(ModesRectParams, RectifiedImageBeyondTheRawOneIsInvalid) {
    RectParams rp = plainCamera(500, 640, 480);
    // A focal length below the raw 500 widens the view, so the border rays leave the raw image.
    // The margin is signed and takes the worst side: 35.5 pixels out horizontally against 239.5 *
    // 500 / 450 - 239.5 = 26.6 vertically.
    rp.cameraMatrix.setFocalLength(450, 450);
    float d = 1000;
    StdoutCapture out;
    EXPECT_FALSE(rp.checkValidity(0, &d));
    // The corner column 0 maps to 319.5 - 319.5 * 500 / 450 = -35.5.
    EXPECT_NEAR(d, -35.5, 0.01);
    EXPECT_EQ(
        out.take(),
        "RectParams::checkValidity(): Whoa! rectified image maps up to 35.50 pixels out of raw image\n");
}

TEST(ModesRectParams, MappingsBothWays) {
    RectParams rp = plainCamera(500, 640, 480);
    const double k[5] = {-0.2, 0.05, 0.001, -0.001, 0};
    rp.setDistortion(k);
    const PointF p{100.0f, 50.0f};
    PointF raw, back;
    // The two directions report success differently: rectToRawValidated returns true, rawToRect
    // returns 0.
    ASSERT_TRUE(rp.rectToRawValidated(p, raw));
    ASSERT_EQ(rp.rawToRect(raw, back), 0);
    EXPECT_NEAR(back.x, p.x, 1e-3);
    EXPECT_NEAR(back.y, p.y, 1e-3);
    std::vector<float> j;
    rp.rectToRawJacobian(p, j);
    ASSERT_EQ(j.size(), 4u);
    // The four values are the 2 x 2 derivative of the mapping; with this mild distortion the
    // change of raw x with rectified x stays near 1.
    EXPECT_GT(j[0], 0.5f);

    // A depth of 0 has no projection, so the call has to refuse it rather than divide by it.
    const double behind[3] = {1, 1, 0};
    EXPECT_FALSE(rp.projectToRaw(behind, raw));
    const double ahead[3] = {0.1, 0.05, 1};
    EXPECT_TRUE(rp.projectToRaw(ahead, raw));
    const double far[3] = {10, 0, 1};
    EXPECT_FALSE(rp.projectToRaw(far, raw));
    // With a raw width of 0 and no distortion the far point is accepted, although it lands at
    // 319.5 + 500 * 10 = 5319.5, well beyond a 640-pixel image.
    rp.rawImSz[0] = 0;
    rp.maxRadius2 = std::numeric_limits<double>::infinity();
    rp.setDistortion(std::array<double, 5>{0, 0, 0, 0, 0}.data());
    EXPECT_TRUE(rp.projectToRaw(far, raw));

    const double nan5[5] = {std::nan(""), 0, 0, 0, 0};
    EXPECT_THROW(rp.setDistortion(nan5), std::logic_error);
}

// The half array: rotation^-1, then K^-1, distortion, raw focal length and principal point.
TEST(ModesRectParams, HalfRectArrayWithASingularInverseCameraIsRefused) {
    // The third column of K^-1 is the negated principal point over the focal length: -320 / 500 =
    // -0.64 and -240 / 500 = -0.48. Inverting it has to return 500 and 320.
    double half[27] = {1, 0, 0, 0, 1, 0, 0, 0, 1,                          // rotation^-1
                       1.0 / 500, 0, -0.64, 0, 1.0 / 500, -0.48, 0, 0, 1,  // K^-1
                       0, 0, 0, 0, 0, 500, 500, 320, 240};
    RectParams rp;
    rp.setFromHalfRectArray(half);
    EXPECT_NEAR(rp.cameraMatrix.getK()[1][1], 500, 1e-9);
    EXPECT_NEAR(rp.cameraMatrix.getK()[1][3], 320, 1e-9);
    // This empties the first column of K^-1, so its determinant is 0 and no camera matrix can be
    // derived.
    half[9] = 0;  // no inverse
    RectParams other;
    EXPECT_THROW(other.setFromHalfRectArray(half), std::logic_error);
}

// Record -> rectification parameters -> record: the raw intrinsics and the rectified mode come back,
// and the parameters map the mode's border like the record's own check does.
TEST(ModesRectParams, RoundTripThroughTheRecord) {
    CalibRectParameters c;
    StdoutCapture out;
    buildSyntheticCalibration(c, false);
    out.take();
    for (int side = 0; side < 2; ++side) {
        const HXCalibIntrinsicsNonRectified& raw = side == 0 ? c.intrinsicsLeft : c.intrinsicsRight[0];
        const float* Rrec = side == 0 ? c.Rleft[0] : c.Rright[0];
        const HXCalibIntrinsicsRectified& mode = c.modesLR[0][1];
        RectParams rp;
        rp.setFromIntrinsics(raw);
        // The size of the rectified image comes from the mode, since the raw intrinsics do not
        // describe it.
        rp.setRawImSz(static_cast<int>(raw.w), static_cast<int>(raw.h), static_cast<int>(mode.rw),
                      static_cast<int>(mode.rh));
        Matrix R(3, 3), K(3, 3);
        // The record's rotation is stored by columns and Matrix counts from 1, so R[1][2] is read
        // from Rrec[3].
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R[i + 1][j + 1] = Rrec[3 * j + i];
        K.setIdentity();
        K[1][1] = mode.rfx;
        K[2][2] = mode.rfy;
        K[1][3] = mode.rpx;
        K[2][3] = mode.rpy;
        rp.cameraMatrix.setR(R);
        rp.cameraMatrix.setK(K);

        // Both structs start zeroed because they are compared byte by byte below, where leftover
        // contents would count as a difference.
        HXCalibIntrinsicsNonRectified rawBack{};
        HXCalibIntrinsicsRectified modeBack{};
        rp.toIntrinsics(rawBack);
        rp.getRectIntrinsics(modeBack);
        // The record's floats pass through double and back without loss, so the comparison can
        // demand identical bytes.
        EXPECT_EQ(std::memcmp(&rawBack, &raw, sizeof raw), 0) << side;
        EXPECT_EQ(std::memcmp(&modeBack, &mode, sizeof mode), 0) << side;

        float d = 1e9f;
        rp.checkValidity(0, &d);
        // The margin found here has to agree with the record's own coverage check to a hundredth
        // of a pixel, which ties the two separate computations together.
        EXPECT_NEAR(d, coverageMargin(mode, raw, Rrec), 1e-2) << side;
    }
}

TEST(ModesStereoRectParams, DefaultAndFullParsConstruction) {
    StdoutCapture out;
    StereoRectParams s;
    out.take();
    EXPECT_DOUBLE_EQ(s.fullPars[0], 740);
    EXPECT_DOUBLE_EQ(s.recPP[0], 319.5);
    EXPECT_TRUE(s.checkFullParsConsistency());
    PointF raw;
    s.recL.rectToRaw(PointF{319.5f, 239.5f}, raw);
    EXPECT_NEAR(raw.x, 319.5, 1.0);

    // An all-zero record counts as not initialised: the call must return false and say so rather
    // than build cameras with a focal length of 0.
    std::fill(s.fullPars, s.fullPars + kFullParsSize, 0.0);
    StdoutCapture out2;
    EXPECT_FALSE(s.setFromFullPars(640, 480, 640, 480));
    EXPECT_EQ(out2.take(), "setFromFullPars called, but fullPars not initialized.\n");
}

TEST(ModesStereoRectParams, SaveAndLoadKeepTheParameters) {
    StdoutCapture out;
    StereoRectParams s;
    s.fileImSz[0] = 640;
    s.fileImSz[1] = 480;
    // The name picks the format: ".txt" is written as numbers in text, any other ending as binary.
    // Both have to bring every parameter back.
    for (const char* name : {"pars.txt", "pars.bin"}) {
        const std::string path = tempPath(name).string();
        ASSERT_TRUE(s.saveFullPars(path.c_str())) << name;
        StereoRectParams t;
        // A new object already holds the default parameters, the same ones that were saved.
        // Without clearing them the comparison would pass even if nothing was loaded.
        std::fill(t.fullPars, t.fullPars + kFullParsSize, 0.0);
        ASSERT_TRUE(t.loadStereoRectParams(path.c_str())) << name;
        for (int i = 0; i < kFullParsSize; ++i) EXPECT_NEAR(t.fullPars[i], s.fullPars[i], 1e-12) << name << i;
        EXPECT_EQ(t.fileImSz[0], 640);
        std::filesystem::remove(path);
    }
    StereoRectParams t;
    EXPECT_FALSE(t.loadStereoRectParams(tempPath("missing.dat").c_str()));
    out.take();
}

TEST(ModesStereoRectParams, PairsWithoutPreImageAreCountedAndDropped) {
    StdoutCapture out;
    StereoRectParams s;
    std::vector<PointPairF> rect = {{100, 100, 110, 100}, {300, 200, 310, 200}};
    std::vector<PointPairF> raw;
    // The two conversions take their arguments in opposite order: rectToRawPairs has the input
    // first, rawToRectPairs the output first.
    s.rectToRawPairs(rect, raw);
    ASSERT_EQ(raw.size(), 2u);
    // The NaN pair goes between the two good ones, so dropping it must also close the gap.
    raw.insert(raw.begin() + 1, PointPairF{100, 100, std::nanf(""), 100});
    std::vector<PointPairF> back;
    out.take();
    StdoutCapture out2;
    // The result is the number of pairs that failed. Three pairs go in, one fails and two are
    // kept, which are the 1 and 2 of the message.
    EXPECT_EQ(s.rawToRectPairs(back, raw), 1);
    EXPECT_EQ(out2.take(), "Failed 1 / 2 rectificatons\n");
    ASSERT_EQ(back.size(), 2u);
    // The second good pair moved from index 2 to 1; element 2 of a pair is the x coordinate in the
    // right image.
    EXPECT_NEAR(back[1][2], 310, 1e-2);
}

// Writes calibration files for the tests and remembers their paths, so that TearDown removes them
// even when an assertion ends a test early.
class ModesCalibrationFile : public testing::Test {
  protected:
    void TearDown() override {
        for (const auto& p : made_) std::filesystem::remove(p);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const auto p = tempPath(name);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to the reader.
        std::ofstream(p, std::ios::binary) << bytes;
        made_.push_back(p);
        return p.string();
    }
    // Gives the numbers 1 to n, ten to a line, so the value at index i is i + 1 and both spaces
    // and line breaks serve as separators.
    static std::string text(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += std::to_string(i + 1) + (i % 10 == 9 ? "\n" : " ");
        return s;
    }
    // Gives the first n bytes of a big-endian file: 47 doubles of value i + 0.5 make 376 bytes,
    // then width 1280 and height 720 add 4 bytes each, 384 in all. A smaller n cuts the file at a
    // chosen place.
    static std::string binary(size_t n) {
        std::string s;
        for (int i = 0; i < 47; ++i) {
            const double v = i + 0.5;
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            // Going from the highest byte down gives big-endian order whatever the byte order of
            // the machine.
            for (int b = 7; b >= 0; --b) s += static_cast<char>((bits >> (8 * b)) & 0xff);
        }
        for (uint32_t w : {1280u, 720u})
            for (int b = 3; b >= 0; --b) s += static_cast<char>((w >> (8 * b)) & 0xff);
        return s.substr(0, n);
    }
    std::vector<std::filesystem::path> made_;
};

TEST_F(ModesCalibrationFile, TextFiles) {
    double rec[47];
    uint32_t w = 7, h = 7;
    ASSERT_TRUE(readAnyCalibrationFile(rec, write("a.txt", text(47)).c_str(), &w, &h));
    EXPECT_EQ(rec[46], 47);
    // With only 47 values the text form carries no size, and the caller's width is left as it was.
    EXPECT_EQ(w, 7u);
    // Two further numbers are the image size. The fraction of 640.9 is cut off, not rounded, and a
    // null height pointer is allowed.
    ASSERT_TRUE(readAnyCalibrationFile(rec, write("b.txt", text(47) + " 640.9 480").c_str(), &w, nullptr));
    EXPECT_EQ(w, 640u);

    // The marker value shows that a rejected file leaves the caller's array untouched. 48 values
    // fit neither form, 47 alone or 49 with the size.
    std::fill(rec, rec + 47, -1.0);
    testing::internal::CaptureStderr();
    const std::string bad = write("c.txt", text(48));
    EXPECT_FALSE(readAnyCalibrationFile(rec, bad.c_str(), &w, &h));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "readAnyCalibrationFile: '" + bad + "' contains wrong number 48 of values. Not copying data");
    EXPECT_EQ(rec[0], -1.0);
}

TEST_F(ModesCalibrationFile, BinaryFiles) {
    struct Case {
        const char* name;
        size_t size;
        bool ok;
        uint32_t w, h;
    };
    // The sizes sit on the format's borders: complete, without image size, with the width only,
    // and one byte short of 47 doubles. In an accepted binary file a missing size becomes 0,
    // unlike in the text form; a refused file leaves the 9s in place.
    const Case cases[] = {{"full.dat", 384, true, 1280, 720},
                          {"plain.dat", 376, true, 0, 0},
                          {"width.dat", 380, true, 1280, 0},
                          {"short.dat", 375, false, 9, 9}};
    for (const Case& k : cases) {
        double rec[47] = {};
        uint32_t w = 9, h = 9;
        StdoutCapture out;
        EXPECT_EQ(readAnyCalibrationFile(rec, write(k.name, binary(k.size)).c_str(), &w, &h), k.ok) << k.name;
        EXPECT_EQ(out.take(), "") << k.name;
        EXPECT_EQ(w, k.w) << k.name;
        EXPECT_EQ(h, k.h) << k.name;
        if (k.ok) {
            EXPECT_EQ(rec[46], 46.5) << k.name;
        }
    }
    double rec[47];
    // The ending is compared with case, so ".TXT" is read as binary and announced on standard
    // output, whereas ".dat" above prints nothing.
    const std::string upper = write("d.TXT", binary(384));
    StdoutCapture out;
    EXPECT_TRUE(readAnyCalibrationFile(rec, upper.c_str(), nullptr, nullptr));
    EXPECT_EQ(out.take(), "readAnyCalibrationFile('" + upper + "'): Assuming binary file\n");
    StdoutCapture out2;
    // A name shorter than the four characters of an extension must be handled too; it is taken for
    // binary and the read fails.
    EXPECT_FALSE(readAnyCalibrationFile(rec, "ab", nullptr, nullptr));
    EXPECT_EQ(out2.take(), "readAnyCalibrationFile('ab'): Assuming binary file\n");
}

}  // namespace
