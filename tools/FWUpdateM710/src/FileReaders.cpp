// Readers of the ".qhex" version line with its signature blocks and of the ".qbin" companion file.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Bytes.h"
#include "FileReaders.h"
#include "QarlimUpdater.h"
#include "Sha256.h"

using namespace fwbytes;

// The size is taken from the opened descriptor, so it belongs to the very file that was checked.
// On false, empty keeps its old value.
bool ReadableFile(const std::string& path, bool* empty) {
  const File f(OpenRegularFile(path));
  struct stat st {};
  if (!f || ::fstat(::fileno(f.get()), &st) != 0) return false;
  if (empty) *empty = st.st_size == 0;
  return true;
}

// Looks at the first line only. True means a version line was read, not that signatures were
// found: the caller must look at present and bad for those.
bool ReadHexFileVersion(const std::string& path, char out[32], bool versionOnly, FirmwareSignatures* signatures) {
  if (!versionOnly && signatures) {
    *signatures = FirmwareSignatures{};
    signatures->file = path;
  }
  File f(OpenRegularFile(path));
  if (!f) return false;
  // Room for the longest useful line: 31 version characters, the fourth dot and 1536 signature
  // characters make 1568.
  char lineBuf[2048];
  size_t n = 0;
  int ch;
  while (n < sizeof lineBuf - 1 && (ch = std::fgetc(f.get())) != EOF && ch != '\n') lineBuf[n++] = char(ch);
  lineBuf[n] = 0;
  // A leading colon means the file starts with a data record and has no version line.
  if (n > 0 && lineBuf[0] == ':') {
    out[0] = 0;
    return false;
  }
  size_t copied = 0, dots = 0, at = 0;
  for (; at < n; ++at) {
    char c = lineBuf[at];
    if (c == ':' || c == '\r') break;
    if (c == '.' && ++dots == 4) break;
    if (copied == 31) break;
    out[copied++] = c;
  }
  out[copied] = 0;
  if (dots < 4 || versionOnly || !signatures) return true;
  // The signature line: two digits and a separator for each of the 512 bytes.
  signatures->present = true;
  const char* p = lineBuf + at + 1;
  // Cannot wrap below zero: four dots are counted only by leaving the loop early, with at still
  // below n.
  size_t left = n - at - 1;
  if (left < 1536) {
    signatures->bad = true;
    return true;
  }
  // Byte i takes characters 3i and 3i+1, so byte 256, the first of the second block, starts at
  // character 768. A bad digit stops the loop with the earlier bytes already stored, which is why
  // bad must be checked before the blocks are used.
  for (int i = 0; i < 512; ++i) {
    int hi = hexValue(p[3 * i]), lo = hexValue(p[3 * i + 1]);
    if (hi < 0 || lo < 0 || p[3 * i + 2] == ':') {
      signatures->bad = true;
      return true;
    }
    (i < 256 ? signatures->first[i] : signatures->second[i - 256]) = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Decides by the first character alone; an empty or unopenable file gives false.
bool IsWindows8FirmwareFile(const std::string& path) {
  File f(OpenRegularFile(path));
  return f && std::fgetc(f.get()) == '1';
}

void ParseVersionText(const char* text, int& a, int& b, int& c, int& d) {
  a = b = c = d = 0;
  std::string s(text ? text : "");
  for (char& ch : s)
    if (ch == '.') ch = ' ';
  int* outs[4] = {&a, &b, &c, &d};
  const char* p = s.c_str();
  for (int* o : outs) {
    // %n stores how far the scan got without adding to the result, so 1 still means a number was
    // read. Parsing stops at the first part that is no number: 1.x.5 gives 1, 0, 0, 0.
    int value, used;
    if (std::sscanf(p, "%d%n", &value, &used) != 1) break;
    *o = value;
    p += used;
  }
}

void NormaliseVersion(int c, int d, int& build, int& minor) {
  // A zero c moves d up to the build: 0 and 5 give build 5, minor 0, while 27 and 3 stay as they
  // are.
  build = c != 0 ? c : d;
  minor = c != 0 ? d : 0;
}

namespace {

// The companion file's head: the length of its version text (at most 32), then the text. Null when
// both are there, else why not.
const char* readCompanionHead(FILE* f, char text[33]) {
  uint8_t head[4];
  if (std::fread(head, 1, 4, f) != 4) return "the file ends before its header";
  const uint32_t n = getU32(head);
  // The limit keeps the text inside the callers' zeroed 33-byte buffers with a terminator left
  // over.
  if (n > 32) return "its version text is longer than 32 bytes";
  if (std::fread(text, 1, n, f) != n) return "the file ends before its digest";
  return nullptr;
}

}  // namespace

QarlimUpdater::QarlimUpdater(HXFlash* flash, HXFirmwareUpdateCallback* progress)
    : flash(flash), progress(progress), imageBytes(kQarlimImageSize) {}

// The version text changes only once the digest matches, but the image buffer is filled before
// that, so after a refusal its contents must not be used.
bool QarlimUpdater::LoadQarlimFile(const std::string& path) {
  auto refuse = [this](const char* why) {
    loadProblemText = why;
    return false;
  };
  File f(OpenRegularFile(path));
  if (!f) return refuse("the file cannot be opened");
  char text[33] = {};
  if (const char* why = readCompanionHead(f.get(), text)) return refuse(why);
  uint8_t stored[32], computed[32];
  if (std::fread(stored, 1, 32, f.get()) != 32) return refuse("the file ends before its digest");
  if (std::fread(imageBytes.data(), 1, kQarlimImageSize, f.get()) != kQarlimImageSize)
    return refuse("the file ends before the end of its image");
  // The file is read whole: anything after the image is no part of it.
  if (std::fgetc(f.get()) != EOF) return refuse("the file has bytes past the end of its image");
  if (!Sha256(imageBytes.data(), kQarlimImageSize, computed)) return refuse("its digest cannot be computed");
  if (std::memcmp(stored, computed, 32) != 0) return refuse("the digest in the file does not match its image");
  std::memcpy(versionText, text, sizeof versionText);
  loadProblemText.clear();
  return true;
}

bool ReadQarlimVersion(const std::string& path, char out[32]) {
  File f(OpenRegularFile(path));
  if (!f) return false;
  char text[33] = {};
  if (readCompanionHead(f.get(), text) || text[0] == 0) return false;
  // A text of 32 characters loses its last one here to fit the caller's buffer.
  text[31] = 0;
  std::memcpy(out, text, 32);
  return true;
}
