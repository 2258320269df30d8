#pragma once
// Arrays of numbers as text files: a reader that pulls every number out of a text with separators
// and comments, writers with an optional transposition, and the transposing copy behind them.
// Failures are reported on standard output and answered by a count of 0 (or the count reached).

#include <cstdint>

using uchar = unsigned char;
using ushort = unsigned short;

// Reads every number of the file at path. On success *values is a new[] array of the returned count
// (the caller delete[]s it); 0 means nothing was read and nothing was allocated.
int readDoublesFromTextFile(const char* path, double** values);
// Advances cursor past separators (" ,;.:") and comments ('#' or "//" to the end of the line);
// returns the number of characters passed.
int skipSeparatorsAndComments(const char*& cursor);

// mode: "w" unless it starts with 'a' (then used as given). perLine <= 0 means n.
int writeDoublesToTextFile(const char* path, const double* values, int n, int perLine, const char* mode);

int writeArrayToTextFile(const uchar* values, const char* path, int n, const char* format, int columns,
                         const char* mode, bool transpose);
int writeArrayToTextFile(const ushort* values, const char* path, int n, const char* format, int columns,
                         const char* mode, bool transpose);
int writeArrayToTextFile(const int* values, const char* path, int n, const char* format, int columns,
                         const char* mode, bool transpose);
int writeArrayToTextFile(const double* values, const char* path, int n, const char* format, int columns,
                         const char* mode, bool transpose);

// dst[j * rows + i] = (D) src[i * columns + j]; src may be dst (same element type).
void transposeArray(const uchar* src, int columns, int rows, uchar* dst);
void transposeArray(const uchar* src, int columns, int rows, ushort* dst);
void transposeArray(const uchar* src, int columns, int rows, double* dst);
void transposeArray(const ushort* src, int columns, int rows, uchar* dst);
void transposeArray(const ushort* src, int columns, int rows, ushort* dst);
void transposeArray(const ushort* src, int columns, int rows, double* dst);
void transposeArray(const int* src, int columns, int rows, uchar* dst);
void transposeArray(const int* src, int columns, int rows, ushort* dst);
void transposeArray(const int* src, int columns, int rows, double* dst);
void transposeArray(const double* src, int columns, int rows, uchar* dst);
void transposeArray(const double* src, int columns, int rows, ushort* dst);
void transposeArray(const double* src, int columns, int rows, double* dst);

void transposeArrayInPlace(uchar* data, int columns, int rows);
void transposeArrayInPlace(ushort* data, int columns, int rows);
void transposeArrayInPlace(double* data, int columns, int rows);
