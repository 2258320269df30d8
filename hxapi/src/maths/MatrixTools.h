#pragma once
// Free functions over Matrix (1-based): products, sums, blocks, decompositions (through Eigen, kept
// out of this header), norms, comparisons and rotation conversions. Results go into caller-sized
// matrices unless a function says otherwise. Broken preconditions throw std::logic_error naming the
// expression; shape mismatches answered by false, -1 or null leave every output untouched. No shared
// state: different threads may work on different matrices.

#include <memory>

#include "maths/Matrix.h"

bool matMultiply(const Matrix& a, const Matrix& b, Matrix& c);
bool matVecMultiply(const Matrix& A, const double* b, double* c);
bool matAdd(const Matrix& a, const Matrix& b, Matrix& c);
bool matSubtract(const Matrix& a, const Matrix& b, Matrix& c);
bool matMultiplyTransposed(const Matrix& a, const Matrix& b, Matrix& c);
bool matTranspose(const Matrix& a, Matrix& b);
void matSAXPY(const Matrix& X, Matrix& Y, double a);
void matScale(const Matrix& X, Matrix& Y, double a);

void matCopyBlock(const Matrix& Src, int rs1, int rs2, int cs1, int cs2, Matrix& Dest);
void matMultiplyBlock(const Matrix& OpA, int ra1, int ra2, int ca1, int ca2, bool transA, const Matrix& OpB,
                      int rb1, int cb1, int cb2, Matrix& Res, int rr1, int cr1, double beta, bool symmetric);

// W = O1 S O2 (O2 holds the right singular vectors as rows); thin or full factors by the callers' shapes.
bool svdDecompose(const Matrix& W, Matrix& O1, Matrix& S, Matrix& O2);
// X = A+ B for column vectors; the rank of A, or -1 after a reported shape error.
int svdSolveMatrix(const Matrix& A, const Matrix& B, Matrix& X);
// Singular values at or below 1e-10 count as zero; the rank, or -1 when Ainv is not A.cols x A.rows.
int pseudoInverse(const Matrix& A, Matrix& Ainv);
bool smallestSingularVectors(const Matrix& A, Matrix& v, double* values);
// False, a unchanged, when a is not square or is singular to working precision.
bool matInverse(Matrix& a);
bool matInverseWithDeterminant(Matrix& a, double* det);
double matDeterminant(const Matrix& A);
bool isBlockBFromN(const Matrix& M, int N);
int partBlockSolveMatrix(const Matrix& M, const Matrix& B, Matrix& X, int N);

double matNorm(const Matrix& a);
double matDistance(const Matrix& a, const Matrix& b);
double matMaxAbsDifference(const Matrix& a, const Matrix& b);
double matNoiseLevelDB(const Matrix& A, const Matrix& B);
bool writeMatrixShape(const char* fileName, const Matrix& A, const Matrix* B);
double vectorNorm3(double x, double y, double z);
void rotationToVector(const Matrix& R, double* rx, double* ry, double* rz);
double* rotationFromVector(Matrix& R, double x, double y, double z);

std::unique_ptr<Matrix> matMultiplyNew(const Matrix& a, const Matrix& b);
std::unique_ptr<Matrix> matAddNew(const Matrix& a, const Matrix& b);
std::unique_ptr<Matrix> matSubtractNew(const Matrix& a, const Matrix& b);
bool svdDecomposeNew(const Matrix& W, std::unique_ptr<Matrix>& O1, std::unique_ptr<Matrix>& S,
                     std::unique_ptr<Matrix>& O2);
std::unique_ptr<Matrix> svdSolveMatrixNew(const Matrix& A, const Matrix& B);
