// libFuzzer entry for the ".qbin" header reader that gives the version for display.
#include <cstring>

#include "FileReaders.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char version[32];
  if (ReadQarlimVersion(writeFuzzInput(data, size), version) && std::memchr(version, 0, sizeof version) == nullptr)
    __builtin_trap();  // the version text must end inside its 32 bytes
  return 0;
}
