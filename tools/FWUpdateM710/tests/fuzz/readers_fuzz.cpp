// Feeds one input to every file reader of the tool; the readers take paths, so it goes through a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "FirmwareFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fwupdate_fuzz_" + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  FirmwareUpdater updater;
  updater.LoadHexFile(path, 3, true);
  char version[32];
  FirmwareSignatures signatures;
  ReadHexFileVersion(path, version, false, &signatures);
  QarlimUpdater qarlim;
  qarlim.LoadQarlimFile(path);
  ReadQarlimVersion(path, version);
  std::remove(path.c_str());
  return 0;
}
