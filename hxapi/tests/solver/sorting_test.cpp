/*
 * Checks three layers of sorting on small arrays with known answers: the comparators' signs, the
 * sorts that return original positions, and the sorts that work in place. The index sorts hand
 * back an array that the caller must release with free, even for zero elements. NaN gets its own
 * cases because a comparator alone cannot order it.
 */
#include "solver/Sorting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

TEST(SortingTest, Comparators) {
    const double one = 1, two = 2, nan = NAN;
    EXPECT_EQ(compareDoubleIncr(&one, &one), 0);
    EXPECT_EQ(compareDoubleIncr(&one, &two), -1);
    EXPECT_EQ(compareDoubleIncr(&two, &one), 1);
    // NaN is neither below nor above 1, so both tests in a plain comparison fail and the result is
    // 0.
    EXPECT_EQ(compareDoubleIncr(&nan, &one), 0);
    const float a = 1, b = 2;
    EXPECT_EQ(compareFloatIncr(&a, &b), -1);
    EXPECT_EQ(compareFloatDecr(&a, &b), 1);
    const uint16_t s = 5, t = 60000;
    EXPECT_EQ(compareUShortIncr(&t, &s), 1);

    const float values[] = {3, 1, 2};
    const int32_t i0 = 0, i1 = 1;
    // A null first argument stores the value array for the calls that follow, which then take
    // pointers to indices. Here index 0 holds 3 and index 1 holds 1, so index 0 sorts later.
    EXPECT_EQ(compareIndexByFloatIncr(nullptr, values), 0);
    EXPECT_EQ(compareIndexByFloatIncr(&i0, &i1), 1);
    EXPECT_EQ(compareIndexByFloatDecr(nullptr, values), 0);
    EXPECT_EQ(compareIndexByFloatDecr(&i0, &i1), -1);
}

TEST(SortingTest, IndexSorts) {
    const float values[] = {3, 1, 2};
    int32_t* incr = sortIndexIncr(values, 3);
    ASSERT_NE(incr, nullptr);
    EXPECT_EQ(std::vector<int32_t>(incr, incr + 3), (std::vector<int32_t>{1, 2, 0}));
    // The index sort leaves its input in the old order; sortDecrWithIndex below moves the values
    // too.
    EXPECT_EQ(values[0], 3);
    std::free(incr);

    int32_t* decr = sortIndexDecr(values, 3);
    EXPECT_EQ(std::vector<int32_t>(decr, decr + 3), (std::vector<int32_t>{0, 2, 1}));
    std::free(decr);

    float moving[] = {3, 1, 2};
    int32_t* withIndex = sortDecrWithIndex(moving, 3);
    EXPECT_EQ(std::vector<int32_t>(withIndex, withIndex + 3), (std::vector<int32_t>{0, 2, 1}));
    EXPECT_EQ(std::vector<float>(moving, moving + 3), (std::vector<float>{3, 2, 1}));
    std::free(withIndex);

    const double doubles[] = {0.5, -1, 0.25};
    int32_t* d = sortIndexIncr(doubles, 3);
    EXPECT_EQ(std::vector<int32_t>(d, d + 3), (std::vector<int32_t>{1, 2, 0}));
    std::free(d);

    int32_t* none = sortIndexIncr(values, 0);
    EXPECT_NE(none, nullptr);
    std::free(none);
}

TEST(SortingTest, InPlaceSortsPutNaNLast) {
    std::vector<double> d{0.3, NAN, 0.1, 0.2, NAN, -1};
    sortDoubleIncr(d.data(), static_cast<int>(d.size()));
    EXPECT_EQ(d[0], -1);
    EXPECT_EQ(d[1], 0.1);
    EXPECT_EQ(d[3], 0.3);
    EXPECT_TRUE(std::isnan(d[4]) && std::isnan(d[5]));

    std::vector<float> f(1000);
    // 7919 shares no factor with 1000, so the products modulo 1000 are all different and well
    // shuffled; each seventh place becomes NaN.
    for (size_t i = 0; i < f.size(); ++i) f[i] = i % 7 == 0 ? NAN : static_cast<float>((i * 7919) % 1000);
    sortFloatIncr(f.data(), static_cast<int>(f.size()));
    for (size_t i = 1; i < f.size(); ++i)
        if (!std::isnan(f[i])) {
            // A NaN in front of a number would fail this comparison, so the loop also proves that
            // the NaNs are at the end.
            EXPECT_LE(f[i - 1], f[i]);
        }
    uint16_t u[] = {9, 3, 65535, 0};
    // 65535 would turn into -1 and sort first if the values were treated as signed.
    sortUShortIncr(u, 4);
    EXPECT_EQ(std::vector<uint16_t>(u, u + 4), (std::vector<uint16_t>{0, 3, 9, 65535}));
}

}  // namespace
