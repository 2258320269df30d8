#pragma once
// Single images in the PNM family over buffered file streams: 8-bit gray "P5", 8-bit RGB "P6"
// and the library's own 16-bit gray "P9" (samples least significant byte first). Errors are
// return codes; messages go to the logger "HX" at ERROR.
//
// Threads: no shared state besides the logger; any thread, different files at once.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Skips comment lines and line feeds before a header field. 0; -3 when the rest of a comment
// line cannot be read.
int read_pm_comment(FILE* file);

// Reads a header up to the first pixel byte. `type` (compared without case) or null for any type.
// 0 with both outputs set; -1 no type, -2 wrong type, -3 no width, -4 no height, -5 no maximum
// value. A width or height below 1 counts as missing. Outputs are untouched on failure.
int read_pm_header(FILE* file, int* width, int* height, const char* type);

// 0 with both outputs set; -1 the file cannot be opened; -2 the header fails.
int read_pm_dims(const char* path, int* width, int* height);

// Read a whole image into `buffer` of `bufferSize` bytes (a null buffer holds nothing).
// 0; -1 cannot open; -2 bad header (-3 for the PPM reader); -3 buffer too small (outputs
// untouched); -5 the file holds fewer pixel bytes than the header promises (outputs set).
int read_pgm_image_and_dim(const char* path, unsigned char* buffer, size_t bufferSize, int* width, int* height);
int read_ppm_image_and_dim(const char* path, unsigned char* buffer, size_t bufferSize, int* width, int* height);
int read_psm_image_and_dim(const char* path, uint16_t* buffer, size_t bufferSize, int* width, int* height);

// Reads an image of exactly `width` x `height` from an open file positioned at its start: "P5"
// (8-bit gray), "P6" (8-bit RGB) or "P9" (16-bit gray) by `type`, maximum value at most 255 for
// the 8-bit kinds. 0 with `buffer` filled; -2 bad header, other kind or size (nothing written);
// -3 buffer too small (nothing written); -4 a regular file too short for the pixels its header
// promises (nothing written); -5 fewer pixel bytes arrived than the file's size promised, as when
// the file shrinks while read (part written).
int read_pm_image_exact(FILE* file, const char* type, int width, int height, void* buffer, size_t bufferSize);

// Write a whole image. 0; cannot open: 2 (PPM: -1); 1 when the pixels cannot be written (also a
// null pixel pointer or a size below 1, which create no file) or the close fails.
int save_image_to_pgm_file(const char* path, const unsigned char* pixels, int width, int height);
int save_image_to_ppm_file(const char* path, const unsigned char* pixels, int width, int height);
int save_image_to_psm_file(const char* path, const uint16_t* pixels, int width, int height, uint32_t maxval);
