// libFuzzer entry for the ".qhex" record reader.
#include "FirmwareUpdater.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FirmwareUpdater updater;
  updater.LoadHexFile(writeFuzzInput(data, size), 3, true);
  return 0;
}
