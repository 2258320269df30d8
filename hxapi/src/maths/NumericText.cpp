/*
 * Moves arrays of numbers between memory and text files, and transposes them. Reading loads the
 * whole file, then scans the buffer twice with the same skip-and-convert steps, first to size the
 * result and then to fill it. Writing goes straight to the file in the caller's format, except
 * that a transposed array is first copied into temporary doubles and handed to the plain double
 * writer. The templates do the work, and the macros near the end turn them into concrete
 * overloads.
 */
#include "maths/NumericText.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';' || c == '.' || c == ':'; }

// Line ends count as separators too: without them no file of more than one line could be read.
bool isBlank(char c) { return c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }

const char* openMode(const char* mode) { return (mode && mode[0] == 'a') ? mode : "w"; }

// Integer destinations: doubles truncate toward zero, then keep the low bits of the result.
template <typename D, typename S>
D convertElement(S value) {
    if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(value);
    } else if constexpr (std::is_floating_point_v<S>) {
        // Out of range values (and NaN) have no low bits to keep; they become 0.
        if (!(std::fabs(value) < 9.2e18)) return 0;
        // The limit above lies just under 2^63, so this first cast is defined. Going through long
        // long then wraps predictably: 300.7 becomes 300 and then 44 as uchar, and -1.5 becomes -1
        // and then 255.
        return static_cast<D>(static_cast<long long>(value));
    } else {
        return static_cast<D>(value);
    }
}

// Works through a full copy, because in a non-square array a simple pairwise swap can't put the
// elements in place. With columns = 3 and rows = 2, 1 2 3 4 5 6 becomes 1 4 2 5 3 6.
template <typename T>
void transposeInPlace(T* data, int columns, int rows) {
    if (!data || columns <= 0 || rows <= 0) return;
    const size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    std::vector<T> temp(count);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            temp[static_cast<size_t>(j) * rows + i] = data[static_cast<size_t>(i) * columns + j];
    std::memcpy(data, temp.data(), count * sizeof(T));
}

template <typename S, typename D>
void transposeCopy(const S* src, int columns, int rows, D* dst) {
    if (!src || !dst || columns <= 0 || rows <= 0) return;
    // Equal pointers go through the temporary copy, since the loop below would overwrite elements
    // it has yet to read. In all other cases src and dst must not overlap.
    if constexpr (std::is_same_v<S, D>) {
        if (src == dst) {
            transposeInPlace(dst, columns, rows);
            return;
        }
    }
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            dst[static_cast<size_t>(j) * rows + i] =
                convertElement<D>(src[static_cast<size_t>(i) * columns + j]);
}

// format must hold one conversion that suits T after promotion, so an integer one for uchar,
// ushort and int. The transposed route ignores it and uses the fixed format of
// writeDoublesToTextFile.
template <typename T>
int writeArray(const T* values, const char* path, int n, const char* format, int columns, const char* mode,
               bool transpose) {
    if (transpose) {
        // A column count of zero must be refused before the remainder divides by it. Six values in
        // 3 columns give rows = 2, so the transposed file has 3 lines of 2 values.
        if (columns <= 0 || n % columns != 0) {
            std::printf("Can't reshape an array of %i values into %i columns\n", n, columns);
            return 0;
        }
        const int rows = n / columns;
        std::vector<double> temp(static_cast<size_t>(n));
        transposeCopy(values, columns, rows, temp.data());
        return writeDoublesToTextFile(path, temp.data(), n, rows, mode);
    }
    const char* m = openMode(mode);
    FILE* file = path ? std::fopen(path, m) : nullptr;
    if (!file) {
        std::printf("Can't open '%s' for writing (mode='%s').\n", path ? path : "", m);
        return 0;
    }
    if (columns <= 0) columns = n;
    int written = 0;
    for (int i = 0; i < n; ++i) {
        // A short last row gets no newline: 5 values in 3 columns break the line only after the
        // third.
        const bool lineEnd = columns <= 1 || (i + 1) % columns == 0;
        const int ok = std::fprintf(file, format, values[i]);
        if (ok < 0 || (lineEnd && std::fputc('\n', file) == EOF)) {
            std::printf("Can't write %i'th double to '%s'.\n", i, path);
            break;
        }
        ++written;
    }
    std::fclose(file);
    return written;
}

}  // namespace

int skipSeparatorsAndComments(const char*& cursor) {
    const char* start = cursor;
    while (*cursor != '\0') {
        const char c = *cursor;
        if (isSeparator(c) || isBlank(c)) {
            ++cursor;
        } else if (c == '#' || (c == '/' && cursor[1] == '/')) {
            // A comment without a newline moves the cursor to the terminator, never past it. A
            // single slash is no comment and stops the scan.
            const char* end = std::strchr(cursor, '\n');
            cursor = end ? end + 1 : cursor + std::strlen(cursor);
        } else {
            break;
        }
    }
    return static_cast<int>(cursor - start);
}

int readDoublesFromTextFile(const char* path, double** values) {
    // Cleared first, so that every early return leaves the caller with null.
    if (values) *values = nullptr;
    struct stat info {};
    if (!path || ::stat(path, &info) != 0) {
        std::printf("Can't stat '%s'\n", path ? path : "");
        return 0;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size + 1]);
    if (!buffer) {
        std::printf("readDoublesFromTextFile(): Allocation error\n");
        return 0;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        std::printf("Can't open '%s' for reading\n", path);
        return 0;
    }
    // Asking for one byte more than stat reported reveals a file that has grown since. A mismatch
    // is only reported; whatever was read is still parsed.
    const size_t got = std::fread(buffer.get(), 1, size + 1, file);
    if (got != size)
        std::printf("Can only read %i chars of %s, despite apparent file size of %i\n", static_cast<int>(got),
                    path, static_cast<int>(size));
    std::fclose(file);
    // With size + 1 bytes read the buffer is full, so the terminator replaces the extra byte.
    buffer[got < size + 1 ? got : size] = '\0';

    // Counting pass, then a converting pass over the same text.
    int count = 0;
    for (const char* p = buffer.get();;) {
        skipSeparatorsAndComments(p);
        char* end = nullptr;
        std::strtod(p, &end);
        // strtod leaves end at p when no number starts there, so the scan ends at the first
        // foreign word: "1, 2 abc 3" yields two values.
        if (end == p) break;
        ++count;
        p = end;
    }
    // A null values pointer turns the call into a pure count.
    if (count < 1 || !values) return count < 1 ? 0 : count;
    double* result = new double[static_cast<size_t>(count)];
    int converted = 0;
    for (const char* p = buffer.get(); converted < count; ++converted) {
        skipSeparatorsAndComments(p);
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) break;
        result[converted] = v;
        p = end;
    }
    for (int i = converted; i < count; ++i) result[i] = 0;
    *values = result;
    return converted;
}

int writeDoublesToTextFile(const char* path, const double* values, int n, int perLine, const char* mode) {
    if (n <= 0) return 0;
    const char* m = openMode(mode);
    FILE* file = path ? std::fopen(path, m) : nullptr;
    if (!file) {
        std::printf("Can't open '%s' for writing (mode='%s').\n", path ? path : "", m);
        return 0;
    }
    if (perLine <= 0) perLine = n;
    int written = 0;
    for (int i = 0; i < n; ++i) {
        int ok;
        if (perLine <= 1) {
            // Eighteen digits after the point exceed the 17 significant digits a double needs, so
            // the value survives a round trip through the text.
            ok = std::fprintf(file, "%25.18e\n", values[i]);
        } else {
            ok = std::fprintf(file, "%25.18e ", values[i]);
            if (ok >= 0 && (i + 1) % perLine == 0) ok = std::fputc('\n', file) == EOF ? -1 : 1;
        }
        if (ok < 0) {
            std::printf("Can't write %i'th double to '%s'.\n", i, path);
            break;
        }
        ++written;
    }
    std::fclose(file);
    return written;
}

#define HX_WRITE_ARRAY(T)                                                                               \
    int writeArrayToTextFile(const T* values, const char* path, int n, const char* format, int columns, \
                             const char* mode, bool transpose) {                                        \
        return writeArray(values, path, n, format, columns, mode, transpose);                           \
    }
HX_WRITE_ARRAY(uchar)
HX_WRITE_ARRAY(ushort)
HX_WRITE_ARRAY(int)
HX_WRITE_ARRAY(double)
#undef HX_WRITE_ARRAY

#define HX_TRANSPOSE(S, D)                                             \
    void transposeArray(const S* src, int columns, int rows, D* dst) { \
        transposeCopy(src, columns, rows, dst);                        \
    }
HX_TRANSPOSE(uchar, uchar)
HX_TRANSPOSE(uchar, ushort)
HX_TRANSPOSE(uchar, double)
HX_TRANSPOSE(ushort, uchar)
HX_TRANSPOSE(ushort, ushort)
HX_TRANSPOSE(ushort, double)
HX_TRANSPOSE(int, uchar)
HX_TRANSPOSE(int, ushort)
HX_TRANSPOSE(int, double)
HX_TRANSPOSE(double, uchar)
HX_TRANSPOSE(double, ushort)
HX_TRANSPOSE(double, double)
#undef HX_TRANSPOSE

void transposeArrayInPlace(uchar* data, int columns, int rows) { transposeInPlace(data, columns, rows); }
void transposeArrayInPlace(ushort* data, int columns, int rows) { transposeInPlace(data, columns, rows); }
void transposeArrayInPlace(double* data, int columns, int rows) { transposeInPlace(data, columns, rows); }
