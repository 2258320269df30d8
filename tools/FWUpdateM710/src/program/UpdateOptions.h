#pragma once
// The firmware update program's command line: the option word, the files it names and the checks
// that refuse a value before anything is done with it.

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  kShowUsage = 0x1,
  kInteractive = 0x2,
  kFileVersionsBit4 = 0x4,  // tested like kPrintFileVersions; no option sets it
  kPrintFileVersions = 0x8,
  kPrintCameraVersions = 0x10,
  kFileVersionsBit20 = 0x20,  // the same
  kFirmwareUpdate = 0x40,
  kNoFirmwareUpdate = 0x80,
  kQarlimUpdate = 0x100,
  kNoQarlimUpdate = 0x200,
  kWindows7Files = 0x400,
  kAllowDowngrade = 0x800,
  kCompareVersions = 0x1000,
  kCheckSetup = 0x2000,
  kUpdateRegistry = 0x4000,
  kLogFile = 0x8000,
  kNotHideRgb = 0x10000,
};
constexpr uint32_t kInitialOptions = kInteractive | kFirmwareUpdate | kQarlimUpdate;

// Room the paths had in their fixed buffers: a longer value is refused, never cut short.
constexpr size_t kMaxPathLength = 254;
constexpr size_t kMaxBaseLength = 510;

struct UpdateOptions {
  uint32_t word = kInitialOptions;
  std::string firmwarePath, recoveryPath, qarlimPath;
  std::string baseFolder;  // empty: the default folder
  std::string deviceName;
  std::string logFile;
  std::vector<uint32_t> oemIds;
  bool restoreLensShading = false;
  bool writeKey = false;  // -writeKey: a key from HX_FIRMWARE_KEY may be written into the camera
  bool givenF = false, givenG = false, givenY = false, givenP = false;
};

// The default files: under HXRoot (else HXROOT) + "/Data/HXFirmware/" when one is set and not
// empty, else under "../Data/HXFirmware/". False, with "Path too long: %s" printed and show usage
// set, when they do not fit.
bool SetDefaultFiles(UpdateOptions& options);
// The options of argv[1..argc-1]; refusals print their message and set show usage.
void ParseOptions(int argc, const char* const* argv, UpdateOptions& options);
// After parsing: the Windows 7 names (-7) and the updates the other options leave standing.
void SettleOptions(UpdateOptions& options);
// The text after the option's first character ("oemId:1,2,3"): appends each ID; false for text
// without the "oemId" prefix, an empty list or an item that is no decimal 32-bit number.
bool ParseOemIdList(const char* text, std::vector<uint32_t>& list);
void PrintUsage(const UpdateOptions& options);
