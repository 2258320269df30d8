/*
 * Turns calibration records into packed big-endian bytes and back, and writes them as text. A
 * general binary load reads the version word first, checks the block size against that version,
 * walks the fields in their fixed order and hands version 0 and 1 records to the converters, so
 * its result is version 2; the loaders with a version suffix skip the conversion. Reading and
 * writing share the same walk templates, so both sides keep one field order. The cursors and the
 * text writer remember their first failure, which lets callers check once at the end.
 */
#include "calib/CalibRectParametersIO.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "calib/CalibRectParametersConversions.h"

namespace {

// Byte cursors over a bounded block. Every scalar is big-endian; a chain of reads or writes
// stops at the first one that would leave the block, and the cursor reports that.
class BigEndianReader {
 public:
  // A null pointer gets size 0, so the first read fails instead of touching memory.
  BigEndianReader(const void* p, std::size_t size) : p_(static_cast<const uint8_t*>(p)), size_(p ? size : 0) {}

  void operator()(uint16_t& v) { read(&v, sizeof v); }
  void operator()(uint32_t& v) { read(&v, sizeof v); }
  void operator()(float& v) { read(&v, sizeof v); }
  void operator()(double& v) { read(&v, sizeof v); }
  bool ok() const { return ok_; }

 private:
  void read(void* dst, std::size_t n) {
    // pos_ never passes size_, so the subtraction can't wrap. ok_ stays false after the first
    // failure: a smaller field that would still fit is not read either, and its destination keeps
    // its old value.
    if (!ok_ || size_ - pos_ < n) {
      ok_ = false;
      return;
    }
    uint8_t* d = static_cast<uint8_t*>(dst);
    // Reverses the bytes, which gives native values on a little-endian host: 00 00 00 02 is stored
    // as 02 00 00 00 and reads as 2.
    for (std::size_t i = 0; i < n; ++i) d[i] = p_[pos_ + n - 1 - i];
    pos_ += n;
  }

  const uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BigEndianWriter {
 public:
  BigEndianWriter(void* p, std::size_t size) : p_(static_cast<uint8_t*>(p)), size_(p ? size : 0) {}

  void operator()(const uint16_t& v) { write(&v, sizeof v); }
  void operator()(const uint32_t& v) { write(&v, sizeof v); }
  void operator()(const float& v) { write(&v, sizeof v); }
  void operator()(const double& v) { write(&v, sizeof v); }
  bool ok() const { return ok_; }
  std::size_t written() const { return pos_; }

 private:
  void write(const void* src, std::size_t n) {
    if (!ok_ || size_ - pos_ < n) {
      ok_ = false;
      return;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (std::size_t i = 0; i < n; ++i) p_[pos_ + i] = s[n - 1 - i];
    pos_ += n;
  }

  uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// One walk over the fields in packed order serves the reader and the writer (Rec const for
// the writer). Every array entry is visited whatever the counts say.
template <class IO, class Intr>
void walkIntrinsics(IO& io, Intr& c) {
  // The order of these calls is the stored layout, so moving one makes existing blocks unreadable.
  // The cursor's overload follows each field's own type, which lets the double fields of version 0
  // go through the same walk.
  io(c.fx);
  io(c.fy);
  io(c.px);
  io(c.py);
  for (auto& k : c.k) io(k);
  io(c.w);
  io(c.h);
}

template <class IO, class Mode>
void walkMode(IO& io, Mode& m) {
  io(m.rfx);
  io(m.rfy);
  io(m.rpx);
  io(m.rpy);
  io(m.rw);
  io(m.rh);
}

template <class IO, class Array>
void walkValues(IO& io, Array& a) {
  for (auto& row : a)
    for (auto& v : row) io(v);
}

// The version word has to stay first, because the loaders read it alone before they choose a
// layout.
template <class IO, class Rec>
void walkV1(IO& io, Rec& r) {
  io(r.versionNumber);
  io(r.numIntrinsicsRight);
  io(r.numIntrinsicsThird);
  io(r.numIntrinsicsPlatform);
  io(r.numRectifiedModesLR);
  io(r.numRectifiedModesThird);
  io(r.numRectifiedModesPlatform);
  walkIntrinsics(io, r.intrinsicsLeft);
  for (auto& e : r.intrinsicsRight) walkIntrinsics(io, e);
  for (auto& e : r.intrinsicsThird) walkIntrinsics(io, e);
  for (auto& e : r.intrinsicsPlatform) walkIntrinsics(io, e);
  for (auto& a : r.modesLR)
    for (auto& m : a) walkMode(io, m);
  for (auto& a : r.modesThird)
    for (auto& b : a)
      for (auto& m : b) walkMode(io, m);
  for (auto& a : r.modesPlatform)
    for (auto& b : a)
      for (auto& m : b) walkMode(io, m);
  walkValues(io, r.Rleft);
  walkValues(io, r.Rright);
  walkValues(io, r.Rthird);
  walkValues(io, r.Rplatform);
  for (auto& v : r.B) io(v);
  walkValues(io, r.T);
  walkValues(io, r.Tplatform);
  for (auto& v : r.Rworld) io(v);
  for (auto& v : r.Tworld) io(v);
}

// Like the version 1 walk but without the platform counts and arrays, so the two layouts part
// right after numIntrinsicsThird.
template <class IO, class Rec>
void walkV0(IO& io, Rec& r) {
  io(r.versionNumber);
  io(r.numIntrinsicsRight);
  io(r.numIntrinsicsThird);
  io(r.numRectifiedModesLR);
  io(r.numRectifiedModesThird);
  walkIntrinsics(io, r.intrinsicsLeft);
  for (auto& e : r.intrinsicsRight) walkIntrinsics(io, e);
  for (auto& e : r.intrinsicsThird) walkIntrinsics(io, e);
  for (auto& a : r.modesLR)
    for (auto& m : a) walkMode(io, m);
  for (auto& a : r.modesThird)
    for (auto& b : a)
      for (auto& m : b) walkMode(io, m);
  walkValues(io, r.Rleft);
  walkValues(io, r.Rright);
  walkValues(io, r.Rthird);
  for (auto& v : r.B) io(v);
  walkValues(io, r.T);
  for (auto& v : r.Rworld) io(v);
  for (auto& v : r.Tworld) io(v);
}

void printUpdateHint() { std::printf("\n\tPlease update your software\n\n"); }

// The version word is checked before the rest is read, so a block of another version (which
// may be shorter) is never read beyond its own form.
bool readV1(CalibRectParameters& record, const void* blob, std::size_t size) {
  BigEndianReader version(blob, size);
  version(record.versionNumber);
  if (!version.ok()) {
    std::printf("loadCalibRectParametersMemV1(): no calibration block\n");
    return false;
  }
  if (record.versionNumber == 1 || record.versionNumber == 2) {
    // A second cursor starts again at byte 0, so the walk reads the version word once more as its
    // first field.
    BigEndianReader in(blob, size);
    walkV1(in, record);
    // False when the block ended early; the record then holds the fields read up to that point.
    return in.ok();
  }
  std::printf("loadCalibRectParametersMemV1(): version number is 0x%08x. This software only supports 1 or 2.\n",
              record.versionNumber);
  if (record.versionNumber > 2) printUpdateHint();
  return false;
}

bool readV0(CalibRectParametersV0& record, const void* blob, std::size_t size) {
  BigEndianReader version(blob, size);
  version(record.versionNumber);
  if (!version.ok()) {
    std::printf("loadCalibRectParametersMemV0(): no calibration block\n");
    return false;
  }
  if (record.versionNumber == 0) {
    BigEndianReader in(blob, size);
    walkV0(in, record);
    return in.ok();
  }
  std::printf("loadCalibRectParametersMemV0(): version number is 0x%08x. It should be 0x00000000\n",
              record.versionNumber);
  return false;
}

// Passing a null pointer to printf's %s is undefined, so messages take the path through here.
const char* shown(const char* path) { return path ? path : "(null)"; }

// --- text form ---------------------------------------------------------------------------

struct Value {
  // Selects the member that counts: i when true, f when false; the other is set to 0.
  bool isInt;
  double f;
  int i;
};

Value num(double v) { return {false, v, 0}; }
Value integer(uint32_t v) { return {true, 0.0, static_cast<int>(v)}; }

std::string indexed(const std::string& key, int index) {
  // Room for the longest int: an underscore, 11 characters for -2147483648 and the terminator make
  // 13.
  char buf[16];
  std::snprintf(buf, sizeof buf, "_%i", index);
  return key + buf;
}

// Serves the raw intrinsics of both record versions. The suffix order sets the line order, and the
// tabular layout relies on each entry of a type giving the same fields in the same order.
template <class Intr>
std::vector<std::pair<const char*, Value>> fieldsOf(const Intr& c) {
  return {{"_fx", num(c.fx)},     {"_fy", num(c.fy)},     {"_px", num(c.px)},     {"_py", num(c.py)},
          {"_k_0", num(c.k[0])}, {"_k_1", num(c.k[1])}, {"_k_2", num(c.k[2])}, {"_k_3", num(c.k[3])},
          {"_k_4", num(c.k[4])}, {"_w", integer(c.w)},   {"_h", integer(c.h)}};
}

std::vector<std::pair<const char*, Value>> fieldsOf(const HXCalibIntrinsicsRectified& m) {
  return {{"_rfx", num(m.rfx)}, {"_rfy", num(m.rfy)}, {"_rpx", num(m.rpx)},
          {"_rpy", num(m.rpy)}, {"_rw", integer(m.rw)}, {"_rh", integer(m.rh)}};
}

// Writes the lines of one file; after the first failed write nothing more is written.
class TcsvWriter {
 public:
  TcsvWriter(std::FILE* f, bool tabular) : f_(f), tabular_(tabular) {}
  bool ok() const { return ok_; }

  void row(const std::string& key, const std::vector<Value>& values) {
    if (!ok_) return;
    // fprintf returns a negative number on failure. The key is padded to 25 columns, and a longer
    // one is not cut.
    ok_ = std::fprintf(f_, "%-25s", key.c_str()) >= 0;
    for (const Value& v : values) {
      if (!ok_) return;
      // Ten significant digits, so a float 0.1 appears as 0.1000000015; the space flag keeps a
      // column free for the sign.
      ok_ = (v.isInt ? std::fprintf(f_, ", % -18i", v.i) : std::fprintf(f_, ", % -18.10g", v.f)) >= 0;
    }
    if (ok_) ok_ = std::fputc('\n', f_) != EOF;
  }

  // One scalar per line in the line layout; one row of all values in the tabular layout.
  template <class T>
  void values(const std::string& key, const T* v, int n, bool alwaysLines = false) {
    if (tabular_ && !alwaysLines) {
      std::vector<Value> all;
      for (int e = 0; e < n; ++e) all.push_back(num(v[e]));
      row(key, all);
    } else {
      for (int e = 0; e < n; ++e) row(indexed(key, e), {num(v[e])});
    }
  }

  template <class Rec>
  void single(const std::string& key, const Rec& rec) {
    for (const auto& [suffix, value] : fieldsOf(rec)) row(key + suffix, {value});
  }

  // Entries of the last array dimension: a line per field of each entry, or a row per field
  // holding that field of every entry.
  template <class Rec>
  void records(const std::string& key, const Rec* recs, int n) {
    if (!tabular_) {
      for (int e = 0; e < n; ++e) single(indexed(key, e), recs[e]);
      return;
    }
    // recs[0] supplies the field names, so n must be at least 1. For intrinsicsRight this gives
    // one row intrinsicsRight_fx with two values, where the line layout has intrinsicsRight_0_fx
    // and intrinsicsRight_1_fx.
    const auto fields = fieldsOf(recs[0]);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      std::vector<Value> all;
      for (int e = 0; e < n; ++e) all.push_back(fieldsOf(recs[e])[f].second);
      row(key + fields[f].first, all);
    }
  }

  template <class Rec, std::size_t N, std::size_t M>
  void records(const std::string& key, const Rec (&recs)[N][M]) {
    for (std::size_t i = 0; i < N; ++i) records(indexed(key, static_cast<int>(i)), recs[i], static_cast<int>(M));
  }

  // Peels off one index per level, so modesThird ends in keys such as modesThird_0_1_2_rfx, or
  // modesThird_0_1_rfx with one column per mode when tabular.
  template <class Rec, std::size_t N, std::size_t M, std::size_t L>
  void records(const std::string& key, const Rec (&recs)[N][M][L]) {
    for (std::size_t i = 0; i < N; ++i) records(indexed(key, static_cast<int>(i)), recs[i]);
  }

  // Adds the first index to the key and leaves the rest to the pointer form: T gives lines T_0_0,
  // T_0_1 and so on, or in the tabular layout a row T_0 with its three values.
  template <class T, std::size_t N, std::size_t M>
  void values(const std::string& key, const T (&v)[N][M]) {
    for (std::size_t i = 0; i < N; ++i) values(indexed(key, static_cast<int>(i)), v[i], static_cast<int>(M));
  }

 private:
  std::FILE* f_;
  bool tabular_;
  bool ok_ = true;
};

// Writes the array entries whatever the counts say, so unused ones show up too. The
// one-dimensional arrays pass their length by hand, and it has to match the array's extent.
void writeText(TcsvWriter& w, const CalibRectParameters& r) {
  w.row("versionNumber", {integer(r.versionNumber)});
  w.row("numIntrinsicsRight", {integer(r.numIntrinsicsRight)});
  w.row("numIntrinsicsThird", {integer(r.numIntrinsicsThird)});
  w.row("numIntrinsicsPlatform", {integer(r.numIntrinsicsPlatform)});
  w.row("numRectifiedModesLR", {integer(r.numRectifiedModesLR)});
  w.row("numRectifiedModesThird", {integer(r.numRectifiedModesThird)});
  w.row("numRectifiedModesPlatform", {integer(r.numRectifiedModesPlatform)});
  w.single("intrinsicsLeft", r.intrinsicsLeft);
  w.records("intrinsicsRight", r.intrinsicsRight, 2);
  w.records("intrinsicsThird", r.intrinsicsThird, 3);
  w.records("intrinsicsPlatform", r.intrinsicsPlatform, 4);
  w.records("modesLR", r.modesLR);
  w.records("modesThird", r.modesThird);
  w.records("modesPlatform", r.modesPlatform);
  w.values("Rleft", r.Rleft);
  w.values("Rright", r.Rright);
  w.values("Rthird", r.Rthird);
  w.values("Rplatform", r.Rplatform);
  // The last argument gives B one line per value, B_0 and B_1, in the tabular layout as well.
  w.values("B", r.B, 2, true);
  w.values("T", r.T);
  w.values("Tplatform", r.Tplatform);
  w.values("Rworld", r.Rworld, 9);
  w.values("Tworld", r.Tworld, 3);
}

void writeText(TcsvWriter& w, const CalibRectParametersV0& r) {
  w.row("versionNumber", {integer(r.versionNumber)});
  w.row("numIntrinsicsRight", {integer(r.numIntrinsicsRight)});
  w.row("numIntrinsicsThird", {integer(r.numIntrinsicsThird)});
  w.row("numRectifiedModesLR", {integer(r.numRectifiedModesLR)});
  w.row("numRectifiedModesThird", {integer(r.numRectifiedModesThird)});
  w.single("intrinsicsLeft", r.intrinsicsLeft);
  w.records("intrinsicsRight", r.intrinsicsRight, 2);
  w.records("intrinsicsThird", r.intrinsicsThird, 3);
  w.records("modesLR", r.modesLR);
  w.records("modesThird", r.modesThird);
  w.values("Rleft", r.Rleft);
  w.values("Rright", r.Rright);
  w.values("Rthird", r.Rthird);
  w.values("B", r.B, 2, true);
  w.values("T", r.T);
  w.values("Rworld", r.Rworld, 9);
  w.values("Tworld", r.Tworld, 3);
}

template <class Rec>
bool saveText(const char* fn, const Rec& record, const char* path, bool tabular) {
  // Opening truncates the file, so a save that fails later doesn't leave the old contents.
  std::FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) {
    std::printf("%s(): Can't open '%s'\n", fn, shown(path));
    return false;
  }
  TcsvWriter w(f, tabular);
  writeText(w, record);
  // Buffered text may be written out only here, so a failed close counts as a failed save.
  if (std::fclose(f) != 0) {
    std::printf("%s(): Can't close '%s'\n", fn, shown(path));
    return false;
  }
  return w.ok();
}

// Reads up to one area of a file into `area` (zero-filled first); false with the message of
// the failing step.
bool readArea(const char* fn, const char* path, uint8_t (&area)[kCalibRectAreaSize]) {
  std::memset(area, 0, sizeof area);
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::printf("%s(): Can't open '%s'\n", fn, shown(path));
    return false;
  }
  // A file shorter than the area is normal, since the binary save writes only the packed bytes;
  // what follows stays zero. Bytes beyond the area are not read.
  const std::size_t n = std::fread(area, 1, sizeof area, f);
  const bool readError = std::ferror(f) != 0;
  if (n == 0 || readError) {
    // A partial read would decode as a zero-padded record; refuse it instead.
    if (readError)
      std::printf("%s(): Reading '%s' failed\n", fn, shown(path));
    else
      std::printf("%s(): No data read from '%s'\n", fn, shown(path));
    std::fclose(f);
    return false;
  }
  if (std::fclose(f) != 0) {
    std::printf("%s(): Can't close '%s'\n", fn, shown(path));
    return false;
  }
  return true;
}

}  // namespace

bool loadCalibRectParametersMem(CalibRectParameters& record, const void* blob) {
  // The caller guarantees room for the largest form.
  return loadCalibRectParametersMem(record, blob, kCalibRectPackedSizeV0);
}

bool loadCalibRectParametersMem(CalibRectParameters& record, const void* blob, std::size_t size) {
  // Reset first, so a refused load doesn't leave values of an earlier record behind.
  record = CalibRectParameters{};
  if (!blob || size < 4) {
    std::printf("loadCalibRectParametersMem(): no calibration block (%zu bytes)\n", blob ? size : 0);
    return false;
  }
  BigEndianReader header(blob, size);
  header(record.versionNumber);
  const uint32_t version = record.versionNumber;
  if (version > 2) {
    std::printf("loadCalibRectParametersMem(): version number is 0x%08x. It should be 0, 1 or 2\n", version);
    printUpdateHint();
    return false;
  }
  const std::size_t needed = version == 0 ? kCalibRectPackedSizeV0 : kCalibRectPackedSize;
  if (size < needed) {
    std::printf("loadCalibRectParametersMem(): block of %zu bytes is too short for version %u (%zu bytes)\n", size,
                version, needed);
    return false;
  }
  if (version == 0) {
    // Version 0 has its own layout and needs a record of its own type. The conversion also returns
    // false when a count was cut down, though record is filled then.
    CalibRectParametersV0 scratch{};
    if (!readV0(scratch, blob, size)) return false;
    return HXConvertFromV0Fast(scratch, record);
  }
  if (!readV1(record, blob, size)) return false;
  // Converted in place. A Third entry 0 that is not 1080p doesn't make this fail; it returns true
  // with the Third part unconverted.
  if (record.versionNumber == 1) return HXConvertFromV1Fast(record, record);
  return true;
}

bool loadCalibRectParametersMemV1(CalibRectParameters& record, const void* blob) {
  // Takes versions 1 and 2 and keeps the record as stored, without conversion. No size is passed
  // in, so the caller must provide kCalibRectPackedSize readable bytes.
  return readV1(record, blob, kCalibRectPackedSize);
}

bool loadCalibRectParametersMemV0(CalibRectParametersV0& record, const void* blob) {
  return readV0(record, blob, kCalibRectPackedSizeV0);
}

bool saveCalibRectParametersMem(const CalibRectParameters& record, void* blob, int& bytesWritten) {
  // blob must have room for kCalibRectPackedSize bytes. A null blob gives a cursor of size 0, so
  // bytesWritten becomes 0 and the result false.
  BigEndianWriter out(blob, kCalibRectPackedSize);
  walkV1(out, record);
  bytesWritten = static_cast<int>(out.written());
  return out.ok();
}

bool saveCalibRectParametersTCSV(const CalibRectParameters& record, const char* path, bool tabular) {
  return saveText("saveCalibRectParametersTCSV", record, path, tabular);
}

bool saveCalibRectParametersTCSVV0(const CalibRectParametersV0& record, const char* path, bool tabular) {
  // Checked before the file is opened, so a wrong version leaves an existing file as it was.
  if (record.versionNumber != 0) {
    std::printf("saveCalibRectParametersTCSVV0(): Version is %i, should be 0\n", static_cast<int>(record.versionNumber));
    return false;
  }
  return saveText("saveCalibRectParametersTCSVV0", record, path, tabular);
}

bool saveCalibRectParametersBin(const CalibRectParameters& record, const char* path) {
  std::FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) {
    std::printf("saveCalibRectParametersBin(): Can't open '%s'\n", shown(path));
    return false;
  }
  uint8_t area[kCalibRectAreaSize] = {};
  int bytes = 0;
  const bool encoded = saveCalibRectParametersMem(record, area, bytes);
  if (!encoded) std::printf("saveCalibRectParametersBin(): Couldn't save all fields\n");
  // Only the encoded bytes go to the file, not the whole area. If encoding stopped early, the part
  // that was done is still written and the result is false.
  const std::size_t n = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  if (std::fwrite(area, 1, n, f) < n) {
    std::printf("saveCalibRectParametersBin(): Writing to '%s' failed\n", shown(path));
    std::fclose(f);
    return false;
  }
  if (std::fclose(f) != 0) {
    std::printf("saveCalibRectParametersBin(): Can't close '%s'\n", shown(path));
    return false;
  }
  return encoded;
}

bool loadCalibRectParametersBin(CalibRectParameters& record, const char* path) {
  // Reset here as well, because the loader below isn't reached when the file can't be read.
  record = CalibRectParameters{};
  uint8_t area[kCalibRectAreaSize];
  if (!readArea("loadCalibRectParametersBin", path, area)) return false;
  return loadCalibRectParametersMem(record, area, sizeof area);
}

bool loadCalibRectParametersBinV0(CalibRectParametersV0& record, const char* path) {
  record = CalibRectParametersV0{};
  uint8_t area[kCalibRectAreaSize];
  if (!readArea("loadCalibRectParametersBinV0", path, area)) return false;
  return readV0(record, area, sizeof area);
}

std::string describeRectifiedMode(const HXCalibIntrinsicsRectified& m) {
  // %g keeps six significant digits, so the text suits messages but can't restore the mode
  // exactly; 1234.5678 shows as 1234.57.
  char buf[512];
  std::snprintf(buf, sizeof buf, "mode (%i x %i, rfx=%g, rfy=%g, rpx=%g, rpy=%g)", static_cast<int>(m.rw),
                static_cast<int>(m.rh), m.rfx, m.rfy, m.rpx, m.rpy);
  return buf;
}

void dumpBigEndianFloat(const char* label, const void* p) {
  float v = 0.0f;
  // With a null p the read does nothing and 0.000000 is printed; the bytes 3f 80 00 00 print as
  // 1.000000.
  BigEndianReader in(p, sizeof v);
  in(v);
  std::printf("%s  %p : %f\n", label ? label : "", p, v);
}
