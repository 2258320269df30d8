#pragma once
// The companion (QARLIM) image update: the ".qbin" file loaded and checked, then written to the
// camera's companion area around the camera's own items.

#include <cstdint>
#include <string>
#include <vector>

#include "UpdateProgress.h"
#include "flash/HXFlash.h"

constexpr uint32_t kQarlimImageSize = 0x60000;

class QarlimUpdater {
public:
  // Over the camera's flash access and progress callback (neither owned).
  explicit QarlimUpdater(HXFlash* flash = nullptr, HXFirmwareUpdateCallback* progress = nullptr);
  // True when the file was read whole (nothing after its image) and its digest matches.
  bool LoadQarlimFile(const std::string& path);
  // Why the last LoadQarlimFile refused the file (empty after a load).
  const std::string& loadProblem() const { return loadProblemText; }
  // Replaces the companion area with the loaded image, keeping the camera's own sectors (0xA1000,
  // 0xA6000-0xA8000), its file-2 words 1-10, its sector 0xA9000 (byte 0 cleared) and, with
  // restoreLensShading, its routine 204; stores the rectification set-up of its calibration again.
  // The camera's items are saved to a backup file (BackupPath) before the first erase and removed
  // after success; a backup left by an interrupted update is used in place of the flash. False
  // when a step failed; nothing is erased when reading the camera's items failed.
  bool WriteQarlimImage(bool restoreLensShading);
  const char* version() const { return versionText; }
  const std::vector<uint8_t>& image() const { return imageBytes; }

  // The tool's state folder: HX_FIRMWARE_STATE_DIR, else $XDG_STATE_HOME/hxstack/firmware, else
  // ~/.local/state/hxstack/firmware.
  static std::string StateFolder();
  // The backup of the camera with that serial number.
  static std::string BackupPath(uint32_t serial);
  // True when that backup exists where the tool may trust it (state folder and file owned by this
  // user or root, writable by no one else).
  static bool HasBackup(uint32_t serial);

private:
  void step() const;

  HXFlash* flash = nullptr;
  HXFirmwareUpdateCallback* progress = nullptr;
  char versionText[33] = {};
  std::vector<uint8_t> imageBytes;
  std::string loadProblemText;
};
