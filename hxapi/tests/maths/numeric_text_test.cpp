/*
 * Checks the reading and writing of number arrays as text, and the transposing of arrays with
 * conversion between element types. The file tests write a temporary file, read it back as numbers
 * or as raw text, and remove it. Arrays returned by readDoublesFromTextFile belong to the caller,
 * so the tests hand them to a unique_ptr at once. Failures are reported on standard output
 * together with a count of 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "MathsTestSupport.h"
#include "maths/NumericText.h"

using hxtest::readFile;
using hxtest::tempPath;
using hxtest::writeFile;

namespace {

struct ReadCase {
    const char* name;
    const char* text;
    std::vector<double> values;
};

TEST(NumericTextTest, ReadsNumbersBetweenSeparatorsAndComments) {
    // A full stop separates when it stands before a number but is a decimal point inside one, so
    // ".5 1.5:2" reads as 5, 1.5, 2. Text that is neither number nor separator ends the reading:
    // after 1e3 the letters stop it and 7 is not reached.
    const ReadCase cases[] = {
        {"separators and comments", "1, 2; 3 # three\n4 // four\n5", {1, 2, 3, 4, 5}},
        {"empty", "", {}},
        {"only comments", "# nothing\n// here\n#", {}},
        {"exponent then letters", "1e3abc 7", {1000}},
        {"leading full stop", ".5 1.5:2", {5, 1.5, 2}},
        {"comment line after a line end", "1\n# two\n3\n", {1, 3}},
        {"signs and exponents", "-2.5e-1 +4 -0", {-0.25, 4, 0}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tempPath("read.txt");
        writeFile(path, c.text);
        // A non-null start value proves that the reader sets the pointer itself. If it were left
        // alone when no number is found, the unique_ptr below would delete an address that was
        // never allocated.
        double* raw = reinterpret_cast<double*>(0x1);
        const int n = readDoublesFromTextFile(path.c_str(), &raw);
        std::unique_ptr<double[]> values(raw);
        ASSERT_EQ(n, static_cast<int>(c.values.size()));
        if (n == 0) {
            EXPECT_EQ(raw, nullptr);
        }
        for (int i = 0; i < n; ++i) EXPECT_EQ(values[i], c.values[i]);
        std::remove(path.c_str());
    }
}

TEST(NumericTextTest, MissingFileIsReported) {
    double* values = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readDoublesFromTextFile("/nonexistent-dir/x.txt", &values), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't stat '/nonexistent-dir/x.txt'\n");
    EXPECT_EQ(values, nullptr);
}

TEST(NumericTextTest, SkipReturnsCharactersPassed) {
    const char* text = " ,;.:# c\n// d\n42";
    const char* cursor = text;
    // Five separators, four characters of the # comment and five of the // comment, each with its
    // line end, make 14.
    EXPECT_EQ(skipSeparatorsAndComments(cursor), 14);
    EXPECT_EQ(*cursor, '4');
    const char* unterminated = "  # no line end";
    cursor = unterminated;
    skipSeparatorsAndComments(cursor);
    EXPECT_EQ(*cursor, '\0');
}

TEST(NumericTextTest, WriteAndReadBackRoundTrip) {
    const std::string path = tempPath("doubles.txt");
    const double values[] = {1.0 / 3, -2e-300, 12345.678, M_PI, 0, -1};
    EXPECT_EQ(writeDoublesToTextFile(path.c_str(), values, 6, 3, nullptr), 6);
    const std::string text = readFile(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // Eighteen decimals give 19 significant digits, and 17 are enough to restore a double exactly,
    // so the values read back are compared without tolerance. The leading blank takes the place of
    // a minus sign.
    EXPECT_EQ(text.substr(0, 26), " 3.333333333333333148e-01 ");
    double* raw = nullptr;
    ASSERT_EQ(readDoublesFromTextFile(path.c_str(), &raw), 6);
    std::unique_ptr<double[]> back(raw);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], values[i]);

    // The mode "r" still writes and replaces the six earlier values, whereas "ab" below adds to
    // the end.
    EXPECT_EQ(writeDoublesToTextFile(path.c_str(), values, 2, 1, "r"), 2);
    EXPECT_EQ(readFile(path), " 3.333333333333333148e-01\n-2.000000000000000050e-300\n");
    EXPECT_EQ(writeDoublesToTextFile(path.c_str(), values + 5, 1, 0, "ab"), 1);
    EXPECT_EQ(readFile(path),
              " 3.333333333333333148e-01\n-2.000000000000000050e-300\n-1.000000000000000000e+00\n");
    EXPECT_EQ(writeDoublesToTextFile(path.c_str(), values, 0, 1, nullptr), 0);
    std::remove(path.c_str());

    testing::internal::CaptureStdout();
    EXPECT_EQ(writeDoublesToTextFile("/nonexistent-dir/d.txt", values, 1, 1, "a+"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't open '/nonexistent-dir/d.txt' for writing (mode='a+').\n");
}

TEST(NumericTextTest, ArrayWriters) {
    const std::string path = tempPath("array.txt");
    const int ints[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(writeArrayToTextFile(ints, path.c_str(), 6, "%d", 3, nullptr, false), 6);
    // The format must bring its own separator: "%d" runs the digits of a line together.
    EXPECT_EQ(readFile(path), "123\n456\n");
    const uchar bytes[] = {7, 8};
    EXPECT_EQ(writeArrayToTextFile(bytes, path.c_str(), 2, "%u ", 1, nullptr, false), 2);
    EXPECT_EQ(readFile(path), "7 \n8 \n");

    // Transposed: every line holds one column of the input.
    const ushort shorts[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(writeArrayToTextFile(shorts, path.c_str(), 6, "%u", 3, nullptr, true), 6);
    double* raw = nullptr;
    ASSERT_EQ(readDoublesFromTextFile(path.c_str(), &raw), 6);
    std::unique_ptr<double[]> back(raw);
    const double expected[] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], expected[i]);
    const std::string lines = readFile(path);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);

    const double doubles[6] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeArrayToTextFile(doubles, path.c_str(), 6, "%g", 4, nullptr, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't reshape an array of 6 values into 4 columns\n");
    std::remove(path.c_str());
}

TEST(NumericTextTest, TransposeConversions) {
    const double d[] = {-1.7, 2.9, 300.5, 65537.2, 1, 2};
    uchar u8[6];
    // The input has 3 columns and 2 rows, so d[1] lands at index 2 and d[2] at index 4. C++ leaves
    // a direct cast of an out-of-range double to uchar undefined, so the low bytes expected here
    // need a step through a wider integer.
    transposeArray(d, 3, 2, u8);
    EXPECT_EQ(u8[0], 255);  // the low byte of -1
    EXPECT_EQ(u8[2], 2);    // 2.9 truncates
    EXPECT_EQ(u8[4], 300 & 0xff);
    ushort u16[6];
    transposeArray(d, 3, 2, u16);
    EXPECT_EQ(u16[1], 1);  // 65537 keeps its low 16 bits
    const int ints[] = {1, 2, 3, 4, 5, 6};
    double out[6];
    transposeArray(ints, 2, 3, out);
    const double expected[] = {1, 3, 5, 2, 4, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]);

    double same[] = {1, 2, 3, 4, 5, 6};
    // Source and target are the same and the shape is not square. Writing directly would put 4
    // over the 2 at index 1 before that 2 had been moved.
    transposeArray(same, 3, 2, same);
    const double sameExpected[] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(same[i], sameExpected[i]);
    ushort s[] = {1, 2, 3, 4};
    transposeArrayInPlace(s, 2, 2);
    EXPECT_EQ(s[1], 3);
}

}  // namespace
