#pragma once
// Page reads, page writes and sector erases of the camera's 1 MB flash over the command channel,
// with bounds checks and the lock of the firmware area. Called on the caller's thread only; the
// device object serialises its callers, so page sequences never interleave with other commands.

#include <cstdint>
#include <memory>

#include "flash/HXFlashChannel.h"

class HXUVC;

// Progress of long flash work: called with 0 before each page transfer while writing is unlocked.
class HXDeviceCallback {
public:
  virtual ~HXDeviceCallback() = default;
  virtual void onProgress(int value) = 0;
};

// The value the firmware update tool stores in the guard, together with the flag, before it
// rewrites the firmware area.
constexpr uint32_t kFlashUnlockValue = 0x55AA4C4B;

class HXFlash {
public:
  // Over the camera's transport, which the caller keeps alive; with none, over a transport of its
  // own whose controls it opens (the first camera, its Third stream skipped) and deletes with it.
  // Every constructor sends the closing access bracket once.
  explicit HXFlash(HXUVC* transport);
  // Over a transport it owns, whose left/right controls it opens by that device name (the rules
  // of HXUVC::openControlsByName; the Third stream skipped). isOpened() tells whether they opened.
  HXFlash(std::unique_ptr<HXUVC> transport, const char* deviceName);
  // Over a channel the caller keeps alive, or one this object owns.
  explicit HXFlash(HXFlashChannel& channel);
  explicit HXFlash(std::unique_ptr<HXFlashChannel> channel);
  ~HXFlash();
  HXFlash(const HXFlash&) = delete;
  HXFlash& operator=(const HXFlash&) = delete;

  bool isOpened() const { return opened; }

  bool readVersion(char out[16]);
  bool readVersionText(char out[16]) { return readVersion(out); }
  bool eraseSector(uint32_t address);
  bool readPages(uint32_t address, void* buffer, uint32_t pageCount);
  bool writePages(uint32_t address, const void* data, uint32_t pageCount);

  // The write unlock of the firmware area: in force while the flag is set and the guard holds
  // kFlashUnlockValue. Nothing in the library sets it.
  bool writeEnabled() const { return writeUnlocked; }
  void setWriteEnabled(bool enabled) { writeUnlocked = enabled; }
  uint32_t guard() const { return unlockGuard; }
  void setGuard(uint32_t value) { unlockGuard = value; }
  void clearWriteUnlock() {
    writeUnlocked = false;
    unlockGuard = 0;
  }
  bool unlocked() const { return writeUnlocked && unlockGuard == kFlashUnlockValue; }

  void setProgress(HXDeviceCallback* callback) { progress = callback; }
  HXFlashChannel* channel() const { return transport; }
  // The transport given or made at construction; null for a flash over a bare channel.
  HXUVC* uvc() const { return uvcTransport; }

private:
  bool command(uint32_t code, uint32_t subCode, uint32_t argument1, uint32_t argument2, uint8_t* reply = nullptr);
  void bracket(uint32_t state);
  void step();

  bool writeUnlocked = false;
  uint32_t unlockGuard = 0;
  HXFlashChannel* transport = nullptr;
  std::unique_ptr<HXFlashChannel> ownedTransport;
  bool opened = false;
  HXDeviceCallback* progress = nullptr;
  HXUVC* uvcTransport = nullptr;
};
