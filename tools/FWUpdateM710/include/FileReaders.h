#pragma once
// Readers of the tool's input files: the ".qhex" firmware file's version line with its signature
// blocks, the ".qbin" companion file's version, and version texts.

#include <cstdint>
#include <string>

// The signature blocks a firmware file carries; one record per loaded file.
struct FirmwareSignatures {
  uint8_t first[256] = {};
  uint8_t second[256] = {};
  bool present = false;  // a signature line was found
  bool bad = false;      // a signature line was found but could not be decoded whole
  std::string file;      // the file they came from
};

// Whether `path` names a regular file that can be read (a pipe or a device never does, and is never
// waited on); `empty` is set when it holds no byte.
bool ReadableFile(const std::string& path, bool* empty = nullptr);
// Version text (at most 31 characters) into out, and unless versionOnly the signature blocks.
bool ReadHexFileVersion(const std::string& path, char out[32], bool versionOnly, FirmwareSignatures* signatures);
bool IsWindows8FirmwareFile(const std::string& path);
void ParseVersionText(const char* text, int& a, int& b, int& c, int& d);
// Build number and build minor of a version a.b.c.d.
void NormaliseVersion(int c, int d, int& build, int& minor);
// The companion file's version text for display; false when there is none.
bool ReadQarlimVersion(const std::string& path, char out[32]);
