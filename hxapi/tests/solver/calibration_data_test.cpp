/*
 * Checks the CalibrationData record: how it is built from the options, how it is reset, how
 * corners are selected and how oversized counts are refused. The fixture holds the options of a 6
 * x 9 grid, and make() reads them when it is called, so a test changes the options first and
 * builds the record afterwards. In the record, cornerCnt is the index of the last corner, not a
 * count, and the selection tests depend on that. Printed messages are captured and compared letter
 * for letter. The closing tests cover the stereo record's initial values and the small numeric
 * helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/HXError.h"
#include "solver/CalibrationData.h"

namespace {

class CalibrationDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initCalibrationOptions(options, 25, 20, 180.0);
        options.gridCols = 6;
        options.gridRows = 9;
    }
    std::unique_ptr<CalibrationData> make(int width = 640, int height = 480) {
        return std::make_unique<CalibrationData>(options, width, height);
    }
    CalibrationOptions options;
};

TEST_F(CalibrationDataTest, OptionDefaults) {
    CalibrationOptions o;
    initCalibrationOptions(o, 0, 0, 180.0);
    EXPECT_EQ(o.cornerCnt, 0);
    EXPECT_TRUE(o.estFocal && o.estPrincipalPoint);
    EXPECT_TRUE(o.estDist[0] && o.estDist[1] && o.estDist[2] && o.estDist[3]);
    EXPECT_FALSE(o.estDist[4]);
    EXPECT_EQ(o.nDistParams, -1);
    EXPECT_EQ(o.fovLimitDeg, 180.0);

    // Starting with 0 switches estDist[0] off, so the later passes with -1 and 1 show that the
    // function also switches it back on. estDist[3] is set again each time so that there is
    // something to clear.
    for (const int n : {0, -1, 1}) {
        o.nDistParams = n;
        o.estDist[3] = true;
        useLimitedDistortion(o);
        EXPECT_EQ(o.estDist[0], n != 0);
        EXPECT_FALSE(o.estDist[1] || o.estDist[2] || o.estDist[3] || o.estDist[4]);
    }
}

TEST_F(CalibrationDataTest, ConstructionGeneratesTargetPoints) {
    auto d = make();
    EXPECT_EQ(d->width, 640);
    EXPECT_EQ(d->imageCnt, 0);
    // Points run along the columns first: with 6 columns, index 7 is column 1, row 1, giving (25,
    // 20). Index 53 below is column 5, row 8, giving (125, 160).
    for (const int i : {0, 57, 199}) {
        EXPECT_EQ(d->targetPts[i][7][0], 25);
        EXPECT_EQ(d->targetPts[i][7][1], 20);
        EXPECT_EQ(d->targetPts[i][7][2], 0);
    }
    // Slot 200 exists and has its matrices, but the target grid is not written into it, so point 7
    // stays at zero there.
    EXPECT_EQ(d->targetPts[200][7][0], 0);
    EXPECT_EQ(d->targetPts[3][53][0], 125);
    EXPECT_EQ(d->targetPts[3][53][1], 160);
    EXPECT_EQ(d->H[200].rows(), 3);
    EXPECT_EQ(d->R[0].cols(), 3);
    EXPECT_EQ(d->Kinv.rows(), 3);
    EXPECT_FALSE(d->imageValid[0]);
    EXPECT_EQ(d->x[5][5][0], 0);

    // A copy owns its own matrices.
    auto copy = std::make_unique<CalibrationData>(*d);
    copy->K[1][1] = 5;
    EXPECT_EQ(d->K[1][1], 0);
}

TEST_F(CalibrationDataTest, CapacitiesAreCheckedBeforeFilling) {
    options.gridCols = 25;
    options.gridRows = 25;  // 625 corners do not fit in 600 slots
    EXPECT_THROW(make(), HXError);
    options.gridCols = -1;
    EXPECT_THROW(make(), HXError);

    options.gridCols = 6;
    options.gridRows = 9;
    auto d = make();
    // 6 x 101 = 606 corners, just over the 600 slots, this time refused when an existing record is
    // reset.
    options.gridRows = 101;
    EXPECT_THROW(reInitCalibration(*d, options, 640, 480), HXError);
    EXPECT_EQ(d->width, 640);

    d->imageValid[0] = true;
    // As a last index, 600 means corners 0 to 600, which is 601 corners and one too many.
    d->cornerCnt = 600;
    EXPECT_THROW(selectAllFeatures(*d), HXError);
    EXPECT_THROW(selectCenterFeatures(*d, false, 0.5), HXError);
    d->cornerCnt = -1;
    EXPECT_THROW(selectAllFeatures(*d), HXError);
}

TEST_F(CalibrationDataTest, SelectAllFeatures) {
    auto d = make();
    for (const int i : {0, 10, 200}) d->imageValid[i] = true;
    // Corners 0 to 47 make 48 per image, so three valid images give 3 x 48 = 144. Slot 200 counts
    // like the others.
    d->cornerCnt = 47;
    EXPECT_EQ(selectAllFeatures(*d), 144);
    EXPECT_TRUE(d->selected[10][47]);
    EXPECT_FALSE(d->selected[10][48]);
    EXPECT_FALSE(d->selected[1][0]);

    d->cornerCnt = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(selectAllFeatures(*d), 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "selectAllFeatures: Suspicious cornerCnt=3\n");
}

TEST_F(CalibrationDataTest, SelectCenterFeatures) {
    auto d = make(101, 101);
    d->imageValid[4] = true;
    d->cornerCnt = 11;
    // Circle centre (51, 51), radius 0.5 * (50.5 - 0.5) = 25.
    for (int j = 0; j <= 11; ++j) {
        // Corners 0 to 3 lie 10 from the centre, inside the radius of 25; the others lie 40 away,
        // outside.
        d->x[4][j][0] = 51 + (j < 4 ? 10.0 : 40.0);
        d->x[4][j][1] = 51;
    }
    // Of the 12 corners this one is undefined, which is why the message speaks of 11 defined
    // features but a maximum of 12.
    d->x[4][10][0] = NAN;
    d->x[4][11][0] = 51 + 25.0;  // exactly on the circle: outside
    d->selected[4][10] = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(selectCenterFeatures(*d, true, 0.5), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "In image 4, only 4 out of 11 defined features (cornerCnt=11) fall within selected area.\n"
              "selected 4 out of a maximum of 12 features\n");
    EXPECT_TRUE(d->selected[4][0]);
    EXPECT_FALSE(d->selected[4][5]);
    EXPECT_FALSE(d->selected[4][11]);
    EXPECT_TRUE(d->selected[4][10]);  // a missing corner keeps its flag

    d->x[4][4][0] = 51;  // five inside out of eleven: not reported
    testing::internal::CaptureStdout();
    EXPECT_EQ(selectCenterFeatures(*d, false, 0.5), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CalibrationDataTest, ReInitKeepsEstimates) {
    auto d = make();
    d->fc[0] = 600;
    d->kc[0] = 0.1;
    d->imageValid[3] = true;
    d->imageCnt = 1;
    d->K[1][1] = 600;
    testing::internal::CaptureStderr();
    // A zero width is only reported on stderr, not thrown: the reset still runs, clears the
    // distortion and the valid images, and leaves fc and K as they were.
    reInitCalibration(*d, options, 0, 480);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reInitCalibration: invalid raw source size");
    EXPECT_EQ(d->width, 0);
    EXPECT_EQ(d->fc[0], 600);
    EXPECT_EQ(d->kc[0], 0);
    EXPECT_FALSE(d->imageValid[3]);
    EXPECT_EQ(d->imageCnt, 0);
    EXPECT_EQ(d->K[1][1], 600);
    EXPECT_EQ(d->targetPts[0][7][0], 25);
}

TEST(StereoCalibrationTest, Construction) {
    auto s = std::make_unique<StereoCalibration>();
    EXPECT_EQ(s->pairCnt, 0);
    EXPECT_TRUE(s->estIntrinsics);
    EXPECT_EQ(s->KrectLeft.rows(), 3);
    EXPECT_EQ(s->Rrect.cols(), 3);
    EXPECT_EQ(s->fcRectRight[1], 0);
}

TEST(SolverNumericsTest, SmallFunctions) {
    uint32_t w = 0x11223344;
    swapBytes32(w);
    EXPECT_EQ(w, 0x44332211u);
    EXPECT_EQ(swapBytes64(swapBytes64(1.25)), 1.25);
    EXPECT_NE(swapBytes64(1.25), 1.25);
    EXPECT_DOUBLE_EQ(radToDeg(M_PI / 2), 90);
    EXPECT_EQ(norm3(2, 3, 6), 7);
    const double a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    EXPECT_EQ(dot3(a, b), 0);
    double x, y, z;
    cross3(a, b, x, y, z);
    EXPECT_EQ(z, 1);
    EXPECT_EQ(getLogFile(), nullptr);
    setLogFile(stdout);
    EXPECT_EQ(getLogFile(), stdout);
    // The log file is shared by the whole process, so it goes back to none for the tests that
    // follow.
    setLogFile(nullptr);
}

}  // namespace
