/*
 * Keeps a matrix as one row-ordered vector and builds, copies, converts and prints it from there.
 * The storage may hold more than rows * cols elements, because assignment grows it but does not
 * shrink it; code that walks a matrix therefore goes by numRows and numCols, not by
 * storage.size(). Vector conversions of the wrong shape and files that cannot be opened are
 * reported through reportMessage. Resizing or assigning can move the storage, so data pointers and
 * rows taken earlier must not be used afterwards.
 */
#include "maths/Matrix.h"

#include <cmath>

#include "maths/Check.h"
#include "maths/Messages.h"

namespace {

// The dimensions are tested before the cast, since a negative one would become a huge size_t.
// Widening before the product avoids int overflow: 70000 x 70000 is 4900000000.
size_t elementCount(int numRows, int numCols) {
    return (numRows > 0 && numCols > 0) ? static_cast<size_t>(numRows) * static_cast<size_t>(numCols) : 0;
}

void writeRows(const Matrix0& m, FILE* file, const char* format) {
    const double* d = m.getData();
    for (int r = 0; r < m.rows(); ++r) {
        for (int c = 0; c < m.cols(); ++c)
            std::fprintf(file, format, d[static_cast<size_t>(r) * m.cols() + c]);
        std::fprintf(file, "\n");
    }
}

}  // namespace

Matrix0::Matrix0() = default;

Matrix0::Matrix0(int rows, int cols) : storage(elementCount(rows, cols), 0.0), numRows(rows), numCols(cols) {
    if (storage.empty()) reportMessage("Matrix allocation failure in constructor (numRows, numCols)");
}

Matrix0::Matrix0(int rows, int cols, const double* initialValues) : numRows(rows), numCols(cols) {
    hx::maths::require(initialValues != nullptr, "Matrix", "initialValues");
    storage.assign(initialValues, initialValues + elementCount(rows, cols));
}

Matrix0::Matrix0(const float* initialValues) : numRows(3), numCols(3) {
    hx::maths::require(initialValues != nullptr, "Matrix", "initialValues");
    storage.assign(initialValues, initialValues + 9);
}

Matrix0::Matrix0(const Matrix0& other) : numRows(other.numRows), numCols(other.numCols) {
    const size_t n = elementCount(numRows, numCols);
    if (n == 0) {
        reportMessage("Matrix allocation failure in copy constructor (numRows, numCols)");
        return;
    }
    // Takes the n elements in use and leaves out spare ones the source may still store.
    storage.assign(other.storage.begin(), other.storage.begin() + static_cast<std::ptrdiff_t>(n));
}

Matrix0::~Matrix0() {
    numRows = 0;
    numCols = 0;
}

void Matrix0::fill(double value) { std::fill(storage.begin(), storage.end(), value); }

void Matrix0::assignFrom(const Matrix0& other) {
    if (&other == this) return;
    const size_t n = elementCount(other.numRows, other.numCols);
    if (other.numRows != numRows || other.numCols != numCols) {
        // A 4 x 4 target given a 3 x 3 source keeps its 16 elements and uses the first 9, now with
        // a stride of 3.
        if (n > storage.size()) storage.resize(n);
    }
    numRows = other.numRows;
    numCols = other.numCols;
    std::copy(other.storage.begin(), other.storage.begin() + static_cast<std::ptrdiff_t>(n), storage.begin());
}

Matrix0& Matrix0::operator=(const Matrix0& other) {
    assignFrom(other);
    return *this;
}

double* Matrix0::getData() { return storage.data(); }
const double* Matrix0::getData() const { return storage.data(); }

// No old element survives, whatever the shapes; a caller that needs them copies first, as
// transposeInPlace does.
bool Matrix0::resize(int rows, int cols) {
    storage.assign(elementCount(rows, cols), 0.0);
    numRows = rows;
    numCols = cols;
    return true;
}

void Matrix0::convertTo(T3Vector& v) const {
    const double* d = storage.data();
    // In a single column or row the first three stored elements are the vector, and longer ones
    // lose the rest. convertFrom is stricter and takes exactly three elements.
    if (numRows > 2 && numCols == 1) {
        v = {d[0], d[1], d[2]};
    } else if (numRows == 1 && numCols >= 3) {
        v = {d[0], d[1], d[2]};
    } else {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Matrix0::convertTo (T3Vector) : matrix is %i x %i, not 3+ x 1 or 1 x 3+\n", numRows,
                      numCols);
        reportMessage(text);
    }
}

void Matrix0::convertTo(T3Matrix& m) const {
    // Reads the top left 3 x 3 with this matrix's own stride: with 4 columns, element (2, 1) comes
    // from storage[4] and goes to m.m[3]. The caller must have at least 3 rows and 3 columns.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.m[r * 3 + c] = storage[static_cast<size_t>(r) * numCols + c];
}

void Matrix0::convertFrom(const T3Vector& v) {
    if ((numRows == 3 && numCols == 1) || (numRows == 1 && numCols == 3)) {
        storage[0] = v.x;
        storage[1] = v.y;
        storage[2] = v.z;
    } else {
        char text[512];
        std::snprintf(text, sizeof text,
                      "Matrix0::convertFrom (T3Vector) : matrix is %i x %i, not 3x1 or 1x3\n", numRows,
                      numCols);
        reportMessage(text);
    }
}

void Matrix0::convertFrom(const T3Matrix& m) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) storage[static_cast<size_t>(r) * numCols + c] = m.m[r * 3 + c];
}

void Matrix0::printToConsole() const { writeRows(*this, stdout, "%.12lf\t"); }

Matrix::~Matrix() = default;

void Matrix::fill(double value) { Matrix0::fill(value); }

Matrix& Matrix::operator=(const Matrix& other) {
    assignFrom(other);
    return *this;
}

void Matrix::setZero() { std::fill(storage.begin(), storage.end(), 0.0); }

void Matrix::setIdentity() {
    for (int r = 1; r <= numRows; ++r)
        for (int c = 1; c <= numCols; ++c) (*this)[r][c] = (r == c) ? 1.0 : 0.0;
}

Matrix& Matrix::transposeInPlace() {
    if (numRows == numCols) {
        // Each pair is swapped once, from above the diagonal; running c over the whole row would
        // swap it back.
        for (int r = 1; r <= numRows; ++r)
            for (int c = r + 1; c <= numCols; ++c) std::swap((*this)[r][c], (*this)[c][r]);
        return *this;
    }
    // In a 2 x 3 matrix, element (1, 3) at index 2 moves to (3, 1) of a 3 x 2 one, at index 4.
    const Matrix temp(*this);
    resize(temp.numCols, temp.numRows);
    for (int r = 1; r <= temp.numRows; ++r)
        for (int c = 1; c <= temp.numCols; ++c) (*this)[c][r] = temp[r][c];
    return *this;
}

// values must hold min(numRows, numCols) doubles; a 2 x 3 matrix reads two.
void Matrix::setDiagonal(const double* values) {
    setZero();
    const int n = numRows < numCols ? numRows : numCols;
    for (int i = 1; i <= n; ++i) (*this)[i][i] = values[i - 1];
}

double Matrix::columnNorm(int col) const {
    double sum = 0;
    for (int r = 1; r <= numRows; ++r) sum += (*this)[r][col] * (*this)[r][col];
    return std::sqrt(sum);
}

// format is applied to one double at a time, so it needs exactly one floating-point conversion and
// brings its own separator.
void Matrix::print(const char* name, FILE* file, const char* format) const {
    std::fprintf(file, "%s\n", name ? name : "");
    writeRows(*this, file, format ? format : "%.12lf\t");
}

void Matrix::save(const char* name, const char* fileName, const char* format) const {
    FILE* file = fileName ? std::fopen(fileName, "w") : nullptr;
    if (!file) {
        char text[1024];
        std::snprintf(text, sizeof text, "Can't open '%s' for saving matrix\n", fileName ? fileName : "");
        reportMessage(text);
        return;
    }
    print(name, file, format);
    std::fclose(file);
}

bool Matrix::saveText(const char* fileName) const {
    FILE* file = fileName ? std::fopen(fileName, "w") : nullptr;
    if (!file) {
        reportMessage("Can't open Matrix file for writing");
        return false;
    }
    std::fprintf(file, "%d %d\n", numRows, numCols);
    writeRows(*this, file, "%.10lf  ");
    std::fclose(file);
    return true;
}

void Matrix::printRows() const { printToConsole(); }

void Matrix::printBracketed() const {
    for (int r = 1; r <= numRows; ++r) {
        std::printf(r == 1 ? "[  " : "   ");
        for (int c = 1; c <= numCols; ++c) std::printf(numRows > 1 ? "% -12.7g  " : "%.7g  ", (*this)[r][c]);
        std::printf(r == numRows ? "]" : ";\\");
        if (numRows > 1) std::printf("\n");
    }
}
