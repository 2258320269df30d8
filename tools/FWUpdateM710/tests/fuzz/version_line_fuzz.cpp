// libFuzzer entry for the ".qhex" version line and its signature blocks; the text also goes through
// the version parser.
#include <cstring>

#include "FileReaders.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = writeFuzzInput(data, size);
  char version[32];
  std::memset(version, 'x', sizeof version);
  FirmwareSignatures signatures;
  if (ReadHexFileVersion(path, version, false, &signatures) && std::memchr(version, 0, sizeof version) == nullptr)
    __builtin_trap();  // the version text must end inside its 32 bytes
  int a, b, c, d;
  if (std::memchr(version, 0, sizeof version)) ParseVersionText(version, a, b, c, d);
  ReadHexFileVersion(path, version, true, nullptr);
  IsWindows8FirmwareFile(path);
  return 0;
}
