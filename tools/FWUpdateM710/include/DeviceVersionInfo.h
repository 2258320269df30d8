#pragma once
// What the tool reads from the camera before an update: its versions, its OEM ID, whether it
// streams, and what an interrupted update left on it.

#include <cstdint>

#include "flash/HXFlash.h"

class DeviceVersionInfo {
public:
  // Null, or a flash whose transport did not open, leaves empty texts and OEM ID 0. First prints what
  // an interrupted update left on the camera: an unfinished companion update, recovery firmware
  // running, a recovery partition not valid.
  explicit DeviceVersionInfo(HXFlash* flash);
  // True while any stream runs, and also when the status cannot be read (the update is refused).
  bool IsCameraStreaming();
  void PrintBootPartitions();

  const char* firmwareVersion() const { return firmwareText; }
  const char* qarlimVersion() const { return qarlimText; }
  uint32_t oemId() const { return oem; }
  // An interrupted companion update was found: a backup of this camera's data, or an erased or
  // unreadable flash file system directory. The camera's companion image then counts as older
  // than any file.
  bool companionUpdateInterrupted() const { return companionInterrupted; }

private:
  HXFlash* flash = nullptr;
  bool companionInterrupted = false;
  char firmwareText[33] = {};
  char qarlimText[33] = {};
  uint32_t oem = 0;
};
