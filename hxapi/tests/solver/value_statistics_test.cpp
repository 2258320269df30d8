/*
 * Checks running statistics and histograms against directly computed or hand-worked figures, with
 * much of the weight on edge cases such as NaN, empty sets and values outside the range. Text from
 * str is copied into a std::string before the next call, since its storage is reused on the same
 * thread. Messages are checked by capturing standard output; gtest allows one capture at a time,
 * so each must be fetched before the next begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "solver/ValueStatistics.h"

namespace {

// The variance divides by the number of values, not by one less. Here the sum is 19, so the mean
// is 19 / 8 = 2.375.
TEST(ValueStatisticsTest, AgainstDirectComputation) {
    const std::vector<double> values{3.5, -1.25, 7, 0.5, 2, 2, -4.75, 10};
    ValueStatistics s;
    s.addValues(values.data(), static_cast<int>(values.size()));
    double sum = 0, sq = 0;
    for (const double v : values) sum += v;
    const double mean = sum / values.size();
    for (const double v : values) sq += (v - mean) * (v - mean);
    EXPECT_EQ(s.getNumVals(), 8);
    EXPECT_NEAR(s.getMean(), mean, 1e-14);
    EXPECT_NEAR(s.getVariance(), sq / values.size(), 1e-12);
    EXPECT_NEAR(s.getStd(), std::sqrt(sq / values.size()), 1e-12);
    EXPECT_EQ(s.getMin(), -4.75);
    EXPECT_EQ(s.getMax(), 10);
}

TEST(ValueStatisticsTest, SmallCases) {
    ValueStatistics s;
    EXPECT_TRUE(std::isnan(s.getMean()));
    EXPECT_TRUE(std::isnan(s.getStd()));
    EXPECT_TRUE(std::isnan(s.getVariance()));
    // NaN is refused: addValue returns false, and the count and the minimum stay as for an empty
    // set.
    EXPECT_FALSE(s.addValue(NAN));
    EXPECT_EQ(s.getNumVals(), 0);
    EXPECT_TRUE(std::isnan(s.getMin()));
    EXPECT_TRUE(s.addValue(5.0));
    EXPECT_EQ(s.getMin(), 5);
    EXPECT_EQ(s.getMax(), 5);
    s.clearValues();
    // The earlier 5 must be gone after clearValues. The squared deviations 1, 0 and 1 give a
    // variance of 2/3 and a deviation of 0.816497.
    for (const int v : {1, 2, 3}) s.addValue(static_cast<int32_t>(v));
    EXPECT_EQ(s.getMean(), 2);
    EXPECT_NEAR(s.getVariance(), 2.0 / 3, 1e-15);
    EXPECT_EQ(std::string(s.str("%N values, %m +- %s")), "3 values, 2 +- 0.816497");

    const float floats[] = {1, NAN, 3};
    ValueStatistics f;
    // In an array a NaN is skipped and the values after it are still taken, so two of three count.
    f.addValues(floats, 3);
    EXPECT_EQ(f.getNumVals(), 2);
    // The sign must survive: read as unsigned, -3 would become 253 and the minimum would stay 1.
    const signed char chars[] = {-3, 3};
    f.addValues(chars, 2);
    EXPECT_EQ(f.getMin(), -3);

    ValueStatistics t;
    t.addValue(1.0);
    t.addValue(3.0);
    const double variance = t.getVariance();
    // A shift moves mean and extremes but not the spread: {1, 3} becomes {11, 13} with the
    // variance still 1.
    t.shift(10);
    EXPECT_EQ(t.getMean(), 12);
    EXPECT_NEAR(t.getVariance(), variance, 1e-12);
    EXPECT_EQ(t.getMin(), 11);
    EXPECT_EQ(t.getMax(), 13);
}

TEST(ValueStatisticsTest, FormatCodes) {
    ValueStatistics s("depth");
    s.addValue(1.5);
    s.addValue(-2.0);
    // %l gives the name, %n the minimum, %x the maximum and %% a percent sign. The mean is -0.25
    // and both deviations are 1.75, so the variance is 1.75^2 = 3.0625.
    EXPECT_EQ(std::string(s.str("%l: %n .. %x, var %v, 100%%")), "depth: -2 .. 1.5, var 3.0625, 100%");
    EXPECT_EQ(std::string(s.str("lone %")), "lone %");
    testing::internal::CaptureStdout();
    // An unknown code leaves nothing in the text and is reported on standard output.
    EXPECT_EQ(std::string(s.str("[%q]")), "[]");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ValueStatistics::str(): ignoring unknown format '%q'\n");
    EXPECT_EQ(std::string(ValueStatistics().str("%m %s %v")), "nan nan nan");
    // The name's report at destruction.
    testing::internal::CaptureStdout();
    { ValueStatistics named("x"); }
    // The inner braces end the object's life while the capture is on, so the line its destructor
    // prints is caught.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "x: mean: nan, std: nan, min: nan, max: nan, numVals: 0\n");
}

TEST(ValueStatisticsTest, FormatIsSafeForLongTextsAndThreads) {
    ValueStatistics s;
    s.addValue(-1.7976931348623157e308);
    // Plain characters are not part of the size estimate: a long format must still stay in bounds.
    const std::string longFormat(30000, 'a');
    testing::internal::CaptureStdout();
    const std::string cut = s.str(longFormat.c_str());
    testing::internal::GetCapturedStdout();
    // Overlong plain text is cut, and what remains must be nothing but the letters of the format.
    EXPECT_LT(cut.size(), 20000u);
    EXPECT_EQ(cut.find_first_not_of('a'), std::string::npos);

    std::string tooMany;
    // Too many codes are handled differently from long plain text: the result is empty and a
    // message is printed.
    for (int i = 0; i < 1001; ++i) tooMany += "%m";
    testing::internal::CaptureStdout();
    EXPECT_EQ(std::string(s.str(tooMany.c_str())), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ValueStatistics::str(): String is too long\n");

    // Many texts on several threads at once: each stays intact until reused on its own thread.
    std::vector<std::thread> threads;
    // Each thread writes just its own element and the vector is not resized meanwhile, so no lock
    // is needed; the counts are read after the joins.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &bad] {
            ValueStatistics v;
            // Thread 2 expects "value 2 of 1", so text leaking in from another thread would show
            // as a different digit.
            v.addValue(static_cast<int32_t>(t));
            for (int i = 0; i < 5000; ++i) {
                const char* text = v.str("value %m of %N");
                if (std::string(text) != "value " + std::to_string(t) + " of 1") ++bad[t];
            }
        });
    for (std::thread& th : threads) th.join();
    for (const int b : bad) EXPECT_EQ(b, 0);
}

TEST(HistogramTest, BinsAndRefusals) {
    Histogram h(0, 10, 10, false);
    // The upper bound belongs to the last bin, so 10 lands in bin 9.
    EXPECT_TRUE(h.addValue(10));
    EXPECT_EQ(h.getCount(9), 1);
    EXPECT_FALSE(h.addValue(10.5));
    EXPECT_FALSE(h.addValue(-1));
    EXPECT_FALSE(h.addValue(NAN));
    // Values outside the range count in getNumVals, but the NaN does not: 10, 10.5 and -1 make
    // three.
    EXPECT_EQ(h.getNumVals(), 3);
    EXPECT_EQ(h.getNumOutside(), 2);
    // With the flag off, values below the range are accepted into the first bin.
    h.ignoreBelow = false;
    EXPECT_TRUE(h.addValue(-1));
    EXPECT_EQ(h.getCount(0), 1);
    h.clearValues();
    EXPECT_EQ(h.getNumVals(), 0);
    EXPECT_EQ(h.getCount(0), 0);
    EXPECT_TRUE(std::isnan(h.getMean()));
    EXPECT_TRUE(std::isnan(h.density(3)));

    // With true, 0 and 10 are the centers of the end bins. Eleven bins have width 1, so the range
    // grows by half a bin on each side.
    Histogram c(0, 10, 11, true);
    EXPECT_EQ(c.getMinVal(), -0.5);
    EXPECT_EQ(c.getMaxVal(), 10.5);
    EXPECT_DOUBLE_EQ(c.binCenter(0), 0);
    EXPECT_DOUBLE_EQ(c.binCenter(10), 10);
    EXPECT_DOUBLE_EQ(c.binBound(11), 10.5);
}

TEST(HistogramTest, MomentsQuantilesAndDensity) {
    Histogram h(0, 4, 4, false);
    for (const double v : {0.5, 1.5, 2.5, 3.5}) h.addValue(v);
    // Two of the four values lie below 2, the bound between the second and third bins, so the
    // median is 2.
    EXPECT_DOUBLE_EQ(h.quantile(0.5), 2);
    EXPECT_EQ(h.quantile(0), 0);
    EXPECT_EQ(h.quantile(1), 4);
    EXPECT_DOUBLE_EQ(h.getMean(), 2);
    EXPECT_DOUBLE_EQ(h.getVariance(), 1.25);
    // Until densityScale is set, density returns the bin's plain count; with a scale of 1 it
    // becomes the share, 1 of 4.
    EXPECT_EQ(h.density(1.2), 1);
    EXPECT_EQ(h.density(4), 1);
    EXPECT_EQ(h.density(5), 0);
    h.densityScale = 1;
    EXPECT_DOUBLE_EQ(h.density(1.2), 0.25);

    Histogram other(0, 4, 4, false);
    other.addValue(0.1);
    other.addValue(9);
    // Merging adds bin counts and outside counts: 0.1 joins bin 0, and 9 raises the outside count.
    h.merge(other);
    EXPECT_EQ(h.getNumVals(), 6);
    EXPECT_EQ(h.getNumOutside(), 1);
    EXPECT_EQ(h.getCount(0), 2);
    // The number of bins matches but the range does not, so the bins cover different intervals and
    // merge throws.
    Histogram wrong(0, 5, 4, false);
    EXPECT_THROW(h.merge(wrong), std::logic_error);
}

TEST(HistogramTest, Print) {
    Histogram h(0, 10, 10, false);
    // 11 lies outside, so the printed total is 3 with the outlier named separately.
    for (const double v : {0.5, 1.5, 1.7, 11.0}) h.addValue(v);
    testing::internal::CaptureStdout();
    h.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "### Bin centers and counts (total: 3 values, plus 1 outside bounds (ignored)):\n"
              "   0.500   1.500   2.500   3.500   4.500   5.500   6.500   7.500   8.500   9.500\n"
              "       1       2       0       0       0       0       0       0       0       0\n"
              "### Num values outside interval: 1\n");
    // Changing the flags afterwards does not move the 11 into a bin: the shares are still 1/3 and
    // 2/3 of three values.
    h.ignoreAbove = false;
    h.ignoreBelow = false;
    h.densityScale = 100;
    testing::internal::CaptureStdout();
    h.print();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("### Bin centers and counts (total: 3 values):\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  33.33  66.67   0.00"), std::string::npos) << out;
    EXPECT_NE(out.find("### Values outside interval go to extremity bins\n"), std::string::npos);
}

}  // namespace
