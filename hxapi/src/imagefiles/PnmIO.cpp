/*
 * Reads and writes binary PNM images: P5 gray, P6 colour and P9 16-bit samples. A read parses the
 * text header, skipping comments, checks the size against the caller's buffer and then takes the
 * pixels in one block. The readers that take a path share readImage and open the file themselves,
 * while read_pm_image_exact works on the caller's stream and leaves it open. Zero means success
 * everywhere, but the same failure code can stand for different steps in different functions.
 */
#include "imagefiles/PnmIO.h"

#include <sys/stat.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#include "imagefiles/ImageLog.h"
#include "imagefiles/ImageSize.h"

#define PNM_ERROR(TEXT) HX_IMAGEFILE_LOG(Error, "PnmIO", TEXT)

// The 16-bit form stores memory as it lies: the file's byte order is the host's.
static_assert(std::endian::native == std::endian::little, "P9 files hold samples least significant byte first");

namespace {

// The loop stops at the end of the shorter string, and the last comparison holds only if both
// ended there: "p5" matches "P5", but "P55" does not.
bool compare_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// A decimal field in the manner of "%d", refusing values an int cannot hold.
bool readDecimal(FILE* file, int* value) {
  int c = std::getc(file);
  while (c != EOF && std::isspace(c)) c = std::getc(file);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::getc(file);
  }
  if (c == EOF || !std::isdigit(c)) {
    if (c != EOF) std::ungetc(c, file);
    return false;
  }
  int64_t magnitude = 0;
  bool overflow = false;
  for (; c != EOF && std::isdigit(c); c = std::getc(file)) {
    magnitude = magnitude * 10 + (c - '0');
    // Holding the magnitude at 2^31 keeps it from overflowing 64 bits however many digits follow,
    // and those digits are still consumed. 2^31 itself is let through because -2147483648 fits an
    // int; the positive value is refused below.
    if (magnitude > int64_t{1} << 31) {
      overflow = true;
      magnitude = int64_t{1} << 31;
    }
  }
  if (c != EOF) std::ungetc(c, file);
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (overflow || signedValue > INT32_MAX) return false;
  *value = static_cast<int>(signedValue);
  return true;
}

// A header field after comment skipping; a size field must be at least 1.
bool readField(FILE* file, int* value, bool isSize) {
  if (read_pm_comment(file) != 0) return false;
  int parsed = 0;
  if (!readDecimal(file, &parsed)) return false;
  if (isSize && parsed < 1) return false;
  *value = parsed;
  return true;
}

// Owns a stream for one scope, so the early returns of readImage and writeImage close it. A null
// path or a failed open leaves it empty, which callers test with get().
class File {
 public:
  File(const char* path, const char* mode) : file_(path != nullptr ? std::fopen(path, mode) : nullptr) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return file_; }
  // The close result; the stream is gone either way.
  bool close() {
    // The member is cleared first so that the destructor does not close the stream again. Call
    // this only on an open stream.
    FILE* file = file_;
    file_ = nullptr;
    return std::fclose(file) == 0;
  }

 private:
  FILE* file_;
};

enum class Reader { Pgm, Ppm, Psm };

int readImage(Reader reader, const char* path, void* buffer, size_t bufferSize, int* width, int* height) {
  const char* prefix = reader == Reader::Pgm   ? "read_pgm_image_and_dim: read "
                       : reader == Reader::Ppm ? "read_ppm_image_and_dim: read "
                                               : "read_psm_image_and_dim: read ";
  const char* type = reader == Reader::Pgm ? "P5" : reader == Reader::Ppm ? "P6" : "P9";
  const uint64_t bytesPerPixel = reader == Reader::Pgm ? 1 : reader == Reader::Ppm ? 3 : 2;

  File file(path, "rb");
  if (file.get() == nullptr) {
    if (reader == Reader::Ppm) PNM_ERROR(std::string("read_ppm_image_and_dim: cannot open ") + (path ? path : "(null)"));
    return -1;
  }
  int w = 0;
  int h = 0;
  // P6 reports a bad header with -3, the code also used for a buffer that does not fit; the other
  // two types use -2.
  if (read_pm_header(file.get(), &w, &h, type) != 0) return reader == Reader::Ppm ? -3 : -2;
  if (reader == Reader::Ppm) {
    HX_IMAGEFILE_LOG(Trace, "PnmIO", "width " + std::to_string(w) + ", height " + std::to_string(h));
  }
  uint64_t needed = 0;
  // readField has made sure both sizes are at least 1, so the casts to unsigned keep their values.
  // A 640 x 480 P6 image needs 921600 bytes.
  if (buffer == nullptr || !imageByteSize(static_cast<uint64_t>(w), static_cast<uint64_t>(h), bytesPerPixel, &needed) ||
      needed > bufferSize) {
    return -3;
  }
  *width = w;
  *height = h;
  // From here on a failure leaves its mark: after a short read the sizes are set and the buffer
  // may be partly filled.
  const size_t read = std::fread(buffer, 1, static_cast<size_t>(needed), file.get());
  if (read < static_cast<size_t>(needed)) {
    PNM_ERROR(prefix + std::to_string(read) + " bytes rather than " + std::to_string(needed));
    return -5;
  }
  return 0;
}

// Writes the three header lines and the pixel bytes; `openFailure` is the writer's code for a
// file that cannot be opened.
int writeImage(const char* path, const char* type, const void* pixels, int width, int height, int64_t bytesPerPixel,
               uint32_t maxval, int openFailure) {
  const char* shown = path != nullptr ? path : "(null)";
  if (pixels == nullptr || width < 1 || height < 1) {
    PNM_ERROR(std::string("Couldn't write file ") + shown);
    return 1;
  }
  File file(path, "wb");
  if (file.get() == nullptr) {
    PNM_ERROR(std::string("Couldn't open file ") + shown);
    return openFailure;
  }
  // Widening the width first makes the whole product 64-bit: 50000 x 50000 x 3 is 7500000000,
  // beyond 32 bits.
  const size_t bytes = static_cast<size_t>(int64_t{width} * height * bytesPerPixel);
  const bool written = std::fprintf(file.get(), "%s\n%d %d\n%lu\n", type, width, height,
                                    static_cast<unsigned long>(maxval)) > 0 &&
                       std::fwrite(pixels, 1, bytes, file.get()) == bytes;
  if (!written) {
    PNM_ERROR(std::string("Couldn't write file ") + shown);
    file.close();
    return 1;
  }
  // Buffered bytes may reach the file only at the close, so a full disk can show up here after
  // fwrite has succeeded.
  if (!file.close()) {
    PNM_ERROR(std::string("Couldn't close file ") + shown);
    return 1;
  }
  return 0;
}

}  // namespace

// Skips newlines and lines that begin with #, and puts the first other character back for
// readDecimal, which skips blanks itself. End of file returns 0 too; the number parse that follows
// then fails.
int read_pm_comment(FILE* file) {
  for (;;) {
    const int c = std::getc(file);
    if (c == '#') {
      char line[512];
      if (std::fgets(line, sizeof line, file) == nullptr) {
        PNM_ERROR("read_comment: cannot read line");
        return -3;
      }
    } else if (c != '\n') {
      if (c != EOF) std::ungetc(c, file);
      return 0;
    }
  }
}

namespace {

// The results are stored only after all three fields have parsed, so a failure leaves the caller's
// values alone. A null type accepts any two leading bytes.
int read_pm_header(FILE* file, int* width, int* height, int* maxValue, const char* type) {
  // The third byte stays zero and ends the string for the comparison and the log text.
  char read[3] = {};
  if (std::fread(read, 1, 2, file) != 2) {
    PNM_ERROR("read_pm_header: can't read header");
    return -1;
  }
  if (type != nullptr && !compare_nocase(read, type)) {
    PNM_ERROR(std::string("read_pm_header: wrong type ") + read);
    return -2;
  }
  int w = 0;
  int h = 0;
  int maxval = 0;
  if (!readField(file, &w, true)) {
    PNM_ERROR("read_pm_header: insufficient width");
    return -3;
  }
  if (!readField(file, &h, true)) {
    PNM_ERROR("read_pm_header: insufficient height");
    return -4;
  }
  if (!readField(file, &maxval, false)) {
    PNM_ERROR("read_pm_header: insufficient maxnum");
    return -5;
  }
  std::getc(file);  // the one white-space byte before the pixels
  *width = w;
  *height = h;
  *maxValue = maxval;
  return 0;
}

}  // namespace

// Drops the maximum once it is parsed; a header without one still fails.
int read_pm_header(FILE* file, int* width, int* height, const char* type) {
  int maxValue = 0;
  return read_pm_header(file, width, height, &maxValue, type);
}

int read_pm_image_exact(FILE* file, const char* type, int width, int height, void* buffer, size_t bufferSize) {
  if (file == nullptr || type == nullptr) return -2;
  const bool sixteen = compare_nocase(type, "P9");
  const uint64_t bytesPerPixel = compare_nocase(type, "P6") ? 3 : sixteen ? 2 : 1;
  int w = 0;
  int h = 0;
  int maxValue = 0;
  if (read_pm_header(file, &w, &h, &maxValue, type) != 0) return -2;
  // The maximum must fit the sample: up to 255 for one-byte samples, up to 65535 for P9.
  if (w != width || h != height || maxValue < 1 || maxValue > (sixteen ? 65535 : 255)) {
    PNM_ERROR("read_pm_image_exact: " + std::to_string(w) + " x " + std::to_string(h) + " (maximum " +
              std::to_string(maxValue) + ") where " + std::to_string(width) + " x " + std::to_string(height) +
              " is expected");
    return -2;
  }
  uint64_t needed = 0;
  if (buffer == nullptr || !imageByteSize(static_cast<uint64_t>(w), static_cast<uint64_t>(h), bytesPerPixel, &needed) ||
      needed > bufferSize) {
    return -3;
  }
  // A short file is refused before a byte is written, so a caller may read into the memory it shows.
  struct stat status {};
  // Only a regular file has a size to compare. A 4 x 2 P9 image needs 16 bytes, so with 10 left
  // the result is -4. A pipe skips this test, and a short one ends in -5 with the buffer possibly
  // partly written.
  const long at = std::ftell(file);
  if (at >= 0 && ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_size < at || static_cast<uint64_t>(status.st_size - at) < needed)) {
    PNM_ERROR("read_pm_image_exact: " + std::to_string(status.st_size - at) + " bytes left rather than " +
              std::to_string(needed));
    return -4;
  }
  const size_t read = std::fread(buffer, 1, static_cast<size_t>(needed), file);
  if (read < static_cast<size_t>(needed)) {
    PNM_ERROR("read_pm_image_exact: read " + std::to_string(read) + " bytes rather than " + std::to_string(needed));
    return -5;
  }
  return 0;
}

int read_pm_dims(const char* path, int* width, int* height) {
  File file(path, "rb");
  if (file.get() == nullptr) return -1;
  return read_pm_header(file.get(), width, height, nullptr) == 0 ? 0 : -2;
}

int read_pgm_image_and_dim(const char* path, unsigned char* buffer, size_t bufferSize, int* width, int* height) {
  return readImage(Reader::Pgm, path, buffer, bufferSize, width, height);
}

int read_ppm_image_and_dim(const char* path, unsigned char* buffer, size_t bufferSize, int* width, int* height) {
  return readImage(Reader::Ppm, path, buffer, bufferSize, width, height);
}

// bufferSize counts bytes, not samples: 640 x 480 needs 614400.
int read_psm_image_and_dim(const char* path, uint16_t* buffer, size_t bufferSize, int* width, int* height) {
  return readImage(Reader::Psm, path, buffer, bufferSize, width, height);
}

int save_image_to_pgm_file(const char* path, const unsigned char* pixels, int width, int height) {
  return writeImage(path, "P5", pixels, width, height, 1, 255, 2);
}

int save_image_to_ppm_file(const char* path, const unsigned char* pixels, int width, int height) {
  // A file that cannot be opened gives -1 here, while the other two writers return 2; other
  // failures are 1 in all three.
  return writeImage(path, "P6", pixels, width, height, 3, 255, -1);
}

// maxval goes into the header as given; the samples are not compared with it.
int save_image_to_psm_file(const char* path, const uint16_t* pixels, int width, int height, uint32_t maxval) {
  return writeImage(path, "P9", pixels, width, height, 2, maxval, 2);
}
