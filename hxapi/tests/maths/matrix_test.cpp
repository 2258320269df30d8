/*
 * Checks the matrix class from construction to text output. Brackets count rows and columns from
 * 1, while getData() gives the same values in row order from 0. Failed allocations, unsuitable
 * shapes and files that cannot be opened go to the message handler, and null initial values raise
 * std::logic_error. The fixture clears the recorded messages once before each test, so the counts
 * inside a test add up from one check to the next.
 */
#include "maths/Matrix.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "MathsTestSupport.h"

using hxtest::makeMatrix;

namespace {

// Gives the recording fixture a suite name of its own, which tempPath also builds into its file
// names.
class MatrixTest : public hxtest::MessageRecorder {};

TEST_F(MatrixTest, ConstructionReportsOnlyEmptyStorage) {
    // Default construction is silent, whereas asking for 0 x 3 below is reported as an allocation
    // failure and still keeps the requested dimensions.
    Matrix empty;
    EXPECT_EQ(empty.rows(), 0);
    EXPECT_TRUE(messages().empty());

    Matrix zeroRows(0, 3);
    EXPECT_EQ(zeroRows.rows(), 0);
    EXPECT_EQ(zeroRows.cols(), 3);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Matrix allocation failure in constructor (numRows, numCols)");

    Matrix zeros(2, 3);
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 3; ++c) EXPECT_EQ(zeros[r][c], 0.0);
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(MatrixTest, InitialValuesAreRowOrderAndNullIsRefused) {
    const double values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Matrix m(3, 3, values);
    // Row 1, column 3 is the third value and row 3, column 1 the seventh. In column order the two
    // results would be swapped.
    EXPECT_EQ(m[1][3], 3.0);
    EXPECT_EQ(m[3][1], 7.0);
    EXPECT_EQ(m.getData()[5], 6.0);

    const float floats[] = {1.5f, 0, 0, 0, 2.5f, 0, 0, 0, 1};
    // The constructor from a float pointer alone takes no sizes and reads nine values as a 3 x 3
    // matrix, so a shorter array would be read past its end.
    Matrix f(floats);
    EXPECT_EQ(f.rows(), 3);
    EXPECT_EQ(f[2][2], 2.5);

    try {
        // The cast selects the overload for double; a bare nullptr would fit the float version
        // just as well.
        Matrix bad(3, 1, static_cast<const double*>(nullptr));
        FAIL() << "null initial values accepted";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("initialValues"), std::string::npos);
    }
    EXPECT_THROW(Matrix(static_cast<const float*>(nullptr)), std::logic_error);
}

TEST_F(MatrixTest, CopyAndAssignmentAreDeep) {
    Matrix big(6, 6);
    big[6][6] = 42;
    Matrix small(3, 3);
    // Assignment takes over the size of the source, so the 3 x 3 target becomes 6 x 6. Changing
    // the source afterwards must not show in the target, which proves separate storage.
    small = big;
    EXPECT_EQ(small.rows(), 6);
    EXPECT_EQ(small.cols(), 6);
    EXPECT_EQ(small[6][6], 42.0);
    big[6][6] = 1;
    EXPECT_EQ(small[6][6], 42.0);

    Matrix copy(small);
    small[1][1] = 7;
    EXPECT_EQ(copy[1][1], 0.0);
    EXPECT_EQ(copy[6][6], 42.0);

    // Assigns the matrix to itself through a reference. If assignment released the old storage
    // before copying, the 7 would be lost.
    Matrix& self = small;
    small = self;
    EXPECT_EQ(small[1][1], 7.0);
    EXPECT_EQ(small.rows(), 6);

    // Through the base class the assignment is the same.
    Matrix0& base = copy;
    base = makeMatrix(1, 2, {3, 4});
    EXPECT_EQ(copy.rows(), 1);
    EXPECT_EQ(copy[1][2], 4.0);
    EXPECT_TRUE(messages().empty());
}

TEST_F(MatrixTest, CopyOfEmptyMatrixIsReported) {
    Matrix empty;
    // Copying a matrix without elements is reported, unlike creating one by default construction.
    Matrix copy(empty);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Matrix allocation failure in copy constructor (numRows, numCols)");
}

TEST_F(MatrixTest, ConvertToAndFromVector) {
    Matrix column = makeMatrix(4, 1, {1, 2, 3, 4});
    T3Vector v{0, 0, 0};
    // Reading into a vector accepts a row or column of three or more values and takes the first
    // three, so the 4 is ignored.
    column.convertTo(v);
    EXPECT_EQ(v.x, 1.0);
    EXPECT_EQ(v.z, 3.0);

    // Writing from a vector is stricter and needs exactly three places. The 4 x 1 column is
    // refused with a message and keeps its old values.
    column.convertFrom(T3Vector{9, 9, 9});
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Matrix0::convertFrom (T3Vector) : matrix is 4 x 1, not 3x1 or 1x3\n");
    EXPECT_EQ(column[1][1], 1.0);

    Matrix row = makeMatrix(1, 4, {5, 6, 7, 8});
    row.convertTo(v);
    EXPECT_EQ(v.x, 5.0);
    EXPECT_EQ(v.z, 7.0);

    Matrix square(2, 2);
    // Marker values: a refused conversion has to leave the target vector as it was.
    v = {-1, -2, -3};
    square.convertTo(v);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1], "Matrix0::convertTo (T3Vector) : matrix is 2 x 2, not 3+ x 1 or 1 x 3+\n");
    EXPECT_EQ(v.x, -1.0);

    Matrix exact(1, 3);
    exact.convertFrom(T3Vector{1, 2, 3});
    EXPECT_EQ(exact[1][3], 3.0);
}

TEST_F(MatrixTest, ConvertToAndFromMatrixUsesUpperLeftBlock) {
    Matrix m(4, 4);
    // The -1 marks the cells outside the 3 x 3 block. Row 4 and column 4 must still hold it after
    // the conversion.
    m.fill(-1);
    T3Matrix t{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    m.convertFrom(t);
    EXPECT_EQ(m[2][3], 6.0);
    EXPECT_EQ(m[4][4], -1.0);
    EXPECT_EQ(m[1][4], -1.0);
    T3Matrix back{};
    m.convertTo(back);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(back.m[i], t.m[i]);
}

TEST_F(MatrixTest, WholeMatrixOperations) {
    Matrix m = makeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    // The shape changes with the content: 2 x 3 becomes 3 x 2, and old row 1, column 3 (value 3)
    // moves to row 3, column 1.
    m.transposeInPlace();
    ASSERT_EQ(m.rows(), 3);
    ASSERT_EQ(m.cols(), 2);
    EXPECT_EQ(m[3][1], 3.0);
    EXPECT_EQ(m[1][2], 4.0);

    Matrix sq = makeMatrix(2, 2, {1, 2, 3, 4});
    sq.transposeInPlace();
    EXPECT_EQ(sq[1][2], 3.0);
    EXPECT_EQ(sq[2][1], 2.0);

    Matrix d(2, 3);
    d.fill(9);
    // A 2 x 3 matrix has two diagonal places, so two values are enough. Everything off the
    // diagonal is set to zero, replacing the 9.
    const double diag[] = {5, 7};
    d.setDiagonal(diag);
    EXPECT_EQ(d[1][1], 5.0);
    EXPECT_EQ(d[2][2], 7.0);
    EXPECT_EQ(d[1][2], 0.0);
    EXPECT_EQ(d[2][3], 0.0);

    Matrix id(2, 3);
    id.fill(3);
    id.setIdentity();
    EXPECT_EQ(id[1][1], 1.0);
    EXPECT_EQ(id[2][2], 1.0);
    EXPECT_EQ(id[1][3], 0.0);

    Matrix n = makeMatrix(2, 2, {3, 0, 4, 0});
    // Column 1 is (3, 4), giving sqrt(9 + 16) = 5; taking row 1 by mistake would give 3.
    EXPECT_DOUBLE_EQ(n.columnNorm(1), 5.0);
    n.setZero();
    EXPECT_EQ(n.columnNorm(1), 0.0);
    // Resizing clears the content: after the transpose this cell held 5.
    EXPECT_TRUE(m.resize(2, 2));
    EXPECT_EQ(m[2][2], 0.0);
}

TEST_F(MatrixTest, TextOutput) {
    Matrix row = makeMatrix(1, 2, {1, 2});
    testing::internal::CaptureStdout();
    row.printBracketed();
    // A single row prints without a line end, while the two-row case below ends each row with one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[  1  2  ]");

    Matrix two = makeMatrix(2, 1, {1, 2});
    testing::internal::CaptureStdout();
    two.printBracketed();
    // "% -12.7g": a blank for the sign, left-justified in 12 columns, then two blanks.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("[  ") + " 1          " + "  " + ";\\\n" + "   " + " 2          " + "  " + "]\n");

    Matrix none;
    testing::internal::CaptureStdout();
    none.printBracketed();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    row.printRows();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.000000000000\t2.000000000000\t\n");

    const std::string path = hxtest::tempPath("m.txt");
    Matrix id(2, 2);
    id.setIdentity();
    // Writes the dimensions on the first line and then ten decimals per value, whereas save()
    // below writes the given name first and uses the caller's format for each value.
    ASSERT_TRUE(id.saveText(path.c_str()));
    EXPECT_EQ(hxtest::readFile(path), "2 2\n1.0000000000  0.0000000000  \n0.0000000000  1.0000000000  \n");

    id.save("I", path.c_str(), "%.1f ");
    // The earlier text is gone, so save() replaces an existing file and does not append to it.
    EXPECT_EQ(hxtest::readFile(path), "I\n1.0 0.0 \n0.0 1.0 \n");
    std::remove(path.c_str());
}

TEST_F(MatrixTest, UnwritableFilesAreReported) {
    Matrix id(2, 2);
    // A missing directory makes the opening fail. Each of the two functions reports this with its
    // own text, and saveText also returns false.
    EXPECT_FALSE(id.saveText("/nonexistent-dir/m.txt"));
    id.save("I", "/nonexistent-dir/m.txt", nullptr);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0], "Can't open Matrix file for writing");
    EXPECT_EQ(messages()[1], "Can't open '/nonexistent-dir/m.txt' for saving matrix\n");
}

}  // namespace
