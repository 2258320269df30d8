// Running statistics of a calibration quantity and their report texts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "hxdevice/CalibQuantityStatistics.h"

using CalibParamQarlim::CalibQuantityStatistics;

namespace {

TEST(CalibQuantityStatistics, MomentsAndExtremes) {
    CalibQuantityStatistics s;
    for (double x : {1.0, 2.0, 3.0}) EXPECT_TRUE(s.add(x));
    EXPECT_EQ(s.getCount(), 3);
    EXPECT_DOUBLE_EQ(s.mean(), 2.0);
    // The squared deviations 1, 0 and 1 are divided by the count of 3, not by 2: this is the
    // population variance.
    EXPECT_NEAR(s.variance(), 2.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(s.getMinimum(), 1.0);
    EXPECT_DOUBLE_EQ(s.getMaximum(), 3.0);
    char expected[128];
    std::snprintf(expected, sizeof expected, "n=3 mean=2 sd=%g [1..3]", std::sqrt(2.0 / 3.0));
    EXPECT_STREQ(s.str("n=%N mean=%m sd=%s [%n..%x]"), expected);
}

TEST(CalibQuantityStatistics, NaNSamples) {
    CalibQuantityStatistics s;
    EXPECT_FALSE(s.add(std::nan("")));
    EXPECT_FALSE(s.add(std::nanf("")));
    EXPECT_EQ(s.getCount(), 0);
    // addRaw skips the NaN test of add, so the sample is counted and spoils the mean.
    EXPECT_TRUE(s.addRaw(std::nan("")));
    EXPECT_TRUE(std::isnan(s.mean()));
    EXPECT_EQ(s.getCount(), 1);
}

TEST(CalibQuantityStatistics, EmptyAccumulatorPrintsNaNThenZeroAfterReset) {
    CalibQuantityStatistics s("depth");
    const std::string before = s.str("%m %n %x");
    EXPECT_EQ(before.find("nan"), 0u);
    EXPECT_NE(before.find("nan nan"), std::string::npos);
    s.add(4);
    s.reset();
    // Reset keeps the label and sets both extremes to 0, where a fresh accumulator prints nan for
    // them.
    EXPECT_EQ(std::string(s.str("%l %n %x %N")), "depth 0 0 0");
    EXPECT_TRUE(std::isnan(s.stdDev()));
}

TEST(CalibQuantityStatistics, ShiftMovesEverySample) {
    CalibQuantityStatistics s;
    s.add(1.0);
    s.add(3.0);
    const double v = s.variance();
    // Returns the number of samples moved. Mean and extremes go up by 10, while the spread must
    // not change.
    EXPECT_EQ(s.shift(10.0), 2);
    EXPECT_DOUBLE_EQ(s.mean(), 12.0);
    EXPECT_DOUBLE_EQ(s.getMinimum(), 11.0);
    EXPECT_DOUBLE_EQ(s.getMaximum(), 13.0);
    EXPECT_NEAR(s.variance(), v, 1e-9);
}

TEST(CalibQuantityStatistics, FormatEdges) {
    CalibQuantityStatistics s;
    s.add(5);
    testing::internal::CaptureStdout();
    EXPECT_STREQ(s.str("a%qb"), "ab");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ignoring unknown format '%q'"), std::string::npos);
    EXPECT_STREQ(s.str("x%"), "x%");
    EXPECT_STREQ(s.str(""), "");
    // A doubled percent sign is no escape: the first one is printed as it is and the second starts
    // %x, the maximum 5.
    EXPECT_STREQ(s.str("%%x"), "%5");
}

TEST(CalibQuantityStatistics, TooLongFormatGivesEmptyText) {
    CalibQuantityStatistics s;
    std::string format;
    // 2002 characters of format. The refusal yields an empty text rather than one cut short.
    for (int i = 0; i < 1001; ++i) format += "%m";
    testing::internal::CaptureStdout();
    EXPECT_STREQ(s.str(format.c_str()), "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("String is too long"), std::string::npos);
}

TEST(CalibQuantityStatistics, ResultsSurviveUntilTheRingWraps) {
    CalibQuantityStatistics s;
    s.add(1);
    const char* a = s.str("first %N");
    const char* b = s.str("second %N");
    // Read only after the second report, so the two results cannot share one buffer.
    EXPECT_STREQ(a, "first 1");
    EXPECT_STREQ(b, "second 1");
    // Many reports wrap the ring without writing past its end.
    std::string longText(900, 'y');
    for (int i = 0; i < 100; ++i) {
        // Compared at once, because later reports may reuse the storage. A hundred texts of 901
        // characters make about 90 kB.
        const char* r = s.str((longText + "%N").c_str());
        ASSERT_EQ(std::string(r), longText + "1");
    }
}

}  // namespace
