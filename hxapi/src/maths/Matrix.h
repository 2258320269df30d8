#pragma once
// Dense matrices of doubles for the camera geometry. Element (r, c) is 1-based and stored in row
// order at (r - 1) * cols + (c - 1). No element access checks bounds. Used by one thread at a time.

#include <cstdio>
#include <vector>

struct T3Vector {
    double x, y, z;
};

// A 3 x 3 matrix in row order.
struct T3Matrix {
    double m[9];
};

class Matrix0 {
  public:
    Matrix0();
    // A numRows x numCols matrix of zeros; a zero element count is reported through the message handler.
    Matrix0(int numRows, int numCols);
    Matrix0(int numRows, int numCols, const double* initialValues);
    // A 3 x 3 matrix from nine floats in row order.
    explicit Matrix0(const float* initialValues);
    Matrix0(const Matrix0& other);
    virtual ~Matrix0();

    virtual void fill(double value);
    virtual Matrix0& operator=(const Matrix0& other);
    virtual double* getData();
    virtual const double* getData() const;
    // Storage becomes numRows * numCols zeros.
    virtual bool resize(int numRows, int numCols);
    virtual void convertTo(T3Vector& v) const;
    virtual void convertTo(T3Matrix& m) const;
    virtual void convertFrom(const T3Vector& v);
    virtual void convertFrom(const T3Matrix& m);
    virtual void printToConsole() const;

    int rows() const { return numRows; }
    int cols() const { return numCols; }

  protected:
    void assignFrom(const Matrix0& other);

    std::vector<double> storage;
    int numRows = 0;
    int numCols = 0;
};

class Matrix : public Matrix0 {
  public:
    // Row accessor: indexing it with a 1-based column addresses the element.
    class Row {
      public:
        explicit Row(double* first) : first_(first) {}
        double& operator[](int col) const { return first_[col - 1]; }

      private:
        double* first_;
    };
    class ConstRow {
      public:
        explicit ConstRow(const double* first) : first_(first) {}
        const double& operator[](int col) const { return first_[col - 1]; }

      private:
        const double* first_;
    };

    Matrix() = default;
    Matrix(int numRows, int numCols) : Matrix0(numRows, numCols) {}
    Matrix(int numRows, int numCols, const double* initialValues)
        : Matrix0(numRows, numCols, initialValues) {}
    explicit Matrix(const float* initialValues) : Matrix0(initialValues) {}
    Matrix(const Matrix& other) : Matrix0(other) {}
    ~Matrix() override;

    void fill(double value) override;
    Matrix& operator=(const Matrix& other);
    using Matrix0::operator=;

    Row operator[](int row) { return Row(storage.data() + static_cast<size_t>(row - 1) * numCols); }
    ConstRow operator[](int row) const {
        return ConstRow(storage.data() + static_cast<size_t>(row - 1) * numCols);
    }

    void setZero();
    void setIdentity();
    Matrix& transposeInPlace();
    void setDiagonal(const double* values);
    double columnNorm(int col) const;

    void print(const char* name, FILE* file, const char* format) const;
    void save(const char* name, const char* fileName, const char* format) const;
    bool saveText(const char* fileName) const;
    void printRows() const;
    void printBracketed() const;
};
