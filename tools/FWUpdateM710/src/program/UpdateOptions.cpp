/*
 * Turns the command line into an UpdateOptions: a word of flag bits, the file paths and a list of
 * OEM IDs. SetDefaultFiles supplies the starting paths, ParseOptions applies the arguments from
 * left to right, and SettleOptions then resolves conflicts between the flags, so it has to run
 * after parsing. ParseOptions returns nothing; bad input is reported by setting kShowUsage in the
 * word, and parsing carries on with the next argument. Paths pass through length checks before
 * they are stored, so a refused value leaves the previous one in place.
 */
#include "UpdateOptions.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Only the text is lowered, so tail must be given in lower case: "A.QHEX" matches ".qhex", but
// nothing would match ".QHEX".
bool endsWithNoCase(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) return false;
  return true;
}

bool endsWithSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// A value that does not fit where it goes is refused as a whole.
bool fits(const std::string& value, size_t limit, UpdateOptions& options) {
  if (value.size() <= limit) return true;
  std::printf("Path too long: %s\n", value.c_str());
  options.word |= kShowUsage;
  return false;
}

// Copies the value only if it fits; otherwise the old path stays and fits has already asked for
// the usage text.
bool setPath(std::string& path, const std::string& value, UpdateOptions& options) {
  if (!fits(value, kMaxPathLength, options)) return false;
  path = value;
  return true;
}

// The file an update option names, with its ending (any case) after at least one character; a
// fitting one asks for that update.
void setUpdateFile(const std::string& value, const char* ending, const char* invalid, std::string& path,
                   uint32_t update, UpdateOptions& options) {
  // Both endings in use have five characters, so a minimum of six leaves at least one for the
  // name: "a.qhex" passes and ".qhex" is refused.
  if (value.size() < 6 || !endsWithNoCase(value, ending)) {
    std::printf("%s\n\n", invalid);
    options.word |= kShowUsage;
  } else if (setPath(path, value, options)) {
    options.word |= update;
  }
}

// The folder is joined as it stands and must already end with a separator. Each setPath call
// stands before "&& ok", so a failure on one name does not keep the others from being set.
bool setDefaultNames(UpdateOptions& options, const std::string& folder) {
  bool ok = setPath(options.firmwarePath, folder + "HX7_Firmware.qhex", options);
  ok = setPath(options.recoveryPath, folder + "HX7_Firmware_Recovery.qhex", options) && ok;
  return setPath(options.qarlimPath, folder + "HX7_Firmware.qbin", options) && ok;
}

// Builds the name from the local time to the second, as eight digits, an underscore and six
// digits. An empty folder gives a name relative to the current directory, and two runs within the
// same second get the same name.
std::string logFileName(const std::string& folder) {
  std::string name = folder;
  if (!name.empty() && !endsWithSeparator(name)) name += '/';
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return name + stamp + ".log";
}

// The value of an option that takes one; null (with show usage) when it is missing.
const char* valueOf(int argc, const char* const* argv, int& i, const char* missing, UpdateOptions& options) {
  // Stepping i here makes the caller's loop pass over the value. The next argument is taken
  // whatever it looks like, so in "-f -force" the file name is "-force".
  if (i + 1 < argc) return argv[++i];
  if (missing) std::printf("%s", missing);
  options.word |= kShowUsage;
  return nullptr;
}

void unknown(const char* arg, UpdateOptions& options) {
  std::printf("\nUnknown option '%s'\n\n", arg);
  options.word |= kShowUsage;
}

}  // namespace

// HXRoot comes first, and HXROOT is consulted if that is unset or empty. One trailing separator is
// dropped before joining, so "/opt/hx/" and "/opt/hx" both give "/opt/hx/Data/HXFirmware/". If
// that folder is too long, the function returns false before changing any path.
bool SetDefaultFiles(UpdateOptions& options) {
  const char* root = std::getenv("HXRoot");
  if (!root || !*root) root = std::getenv("HXROOT");
  if (root && *root) {
    std::string base = root;
    if (endsWithSeparator(base)) base.pop_back();
    base += "/Data/HXFirmware/";
    if (!fits(base, kMaxBaseLength, options)) return false;
    options.baseFolder = base;
    return setDefaultNames(options, base);
  }
  options.baseFolder.clear();
  return setDefaultNames(options, "../Data/HXFirmware/");
}

// Expects "oemId", one separator character that is skipped unchecked, then decimal numbers split
// by commas: "oemId:12,7" yields 12 and 7. Numbers are gathered in found and appended at the end,
// so a bad item leaves list untouched, while a repeated option adds to the earlier IDs.
bool ParseOemIdList(const char* text, std::vector<uint32_t>& list) {
  if (std::strncmp(text, "oemId", 5) != 0 || std::strlen(text) < 6) return false;
  const std::string rest = text + 6;
  std::vector<uint32_t> found;
  size_t at = 0;
  while (true) {
    // A comma at an item's very start belongs to the item, which then is no number.
    size_t end = rest.find(',', at + 1);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(at, end - at);
    // An empty item comes from an empty list or a trailing comma, as in "12,". Ten digits are
    // enough for 4294967295, and the cap keeps the 64-bit sum below from overflowing.
    if (item.empty() || item.size() > 10) return false;
    uint64_t value = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + uint64_t(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 is accepted and 4294967296 refused.
    if (value > 0xFFFFFFFFu) return false;
    found.push_back(uint32_t(value));
    if (end >= rest.size()) break;
    at = end + 1;
  }
  list.insert(list.end(), found.begin(), found.end());
  return !list.empty();
}

// Options take effect in the order given. Since -p rebuilds all three file paths, a -f, -g or -y
// meant to replace one of them has to come after it.
void ParseOptions(int argc, const char* const* argv, UpdateOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The first character is dropped without a look, so "-force" and "/force" are the same. An
    // empty argument or a lone "-" leaves no text and falls to the default case, which asks for
    // the usage text.
    const std::string text = arg[0] ? arg + 1 : "";
    switch (text.empty() ? '\0' : text[0]) {
      case '7': options.word |= kWindows7Files; break;
      case 'c':
        // This option clears a bit where the others set one, so it has an effect only if
        // kInteractive was set before parsing.
        if (text == "confirmed")
          options.word &= ~uint32_t(kInteractive);
        else if (text == "checkSetup")
          options.word |= kCheckSetup;
        else if (text == "cmpVer")
          options.word |= kCompareVersions;
        else
          unknown(arg, options);
        break;
      case 'd':
        // No message is passed for a missing value, so that case just sets kShowUsage.
        if (const char* value = valueOf(argc, argv, i, nullptr, options)) setPath(options.deviceName, value, options);
        break;
      case 'f':
        if (text == "force") {
          options.word |= kAllowDowngrade;
        } else if (text == "f") {
          // Set before the value is examined, so it records that the option appeared, not that a
          // usable file was named. SettleOptions relies on it.
          options.givenF = true;
          if (const char* value = valueOf(argc, argv, i, "Use -f <path to firmware file>\n", options))
            setUpdateFile(value, ".qhex", "Invalid firmware file!", options.firmwarePath, kFirmwareUpdate, options);
        } else {
          unknown(arg, options);
        }
        break;
      case 'g': {
        options.givenG = true;
        const char* value = valueOf(argc, argv, i, "Use -g <path to firmware recovery file>\n", options);
        // Unlike -f and -y, the file's ending is not checked here. The recovery file asks for the
        // same firmware update flag as -f.
        if (value && setPath(options.recoveryPath, value, options)) options.word |= kFirmwareUpdate;
        break;
      }
      case 'l':
        if (text.compare(0, 4, "log:") == 0) {
          options.word |= kLogFile;
          options.logFile = logFileName(text.substr(4));
        } else {
          options.word |= kShowUsage;
        }
        break;
      // Apart from the exact text "notHideRGB", anything beginning with n means no QARLIM update.
      case 'n': options.word |= text == "notHideRGB" ? kNotHideRgb : kNoQarlimUpdate; break;
      case 'o':
        if (text.compare(0, 5, "oemId") == 0) {
          // "oemId:" alone has six characters, so seven is the shortest text that can hold an ID.
          if (text.size() < 7 || !ParseOemIdList(text.c_str(), options.oemIds)) options.word |= kShowUsage;
        } else {
          options.word |= kNoFirmwareUpdate;
        }
        break;
      case 'p':
        if (text == "printVer") {
          options.word |= kPrintCameraVersions;
        } else if (text == "printFileVer") {
          options.word |= kPrintFileVersions;
        } else if (text == "p") {
          options.givenP = true;
          const char* value = valueOf(argc, argv, i, "Use -p <custom firmware files path>\n", options);
          if (!value) break;
          std::string base = value;
          if (!endsWithSeparator(base)) base += '/';
          // Measured after the separator is added, so the limit covers the folder exactly as
          // stored. The full paths are checked again in setDefaultNames.
          if (!fits(base, kMaxBaseLength, options)) break;
          options.baseFolder = base;
          setDefaultNames(options, base);
        } else {
          unknown(arg, options);
        }
        break;
      case 's': options.restoreLensShading = true; break;
      case 'u': options.word |= kUpdateRegistry; break;
      case 'w':
        if (text == "writeKey")
          options.writeKey = true;
        else
          options.word |= kShowUsage;
        break;
      case 'y': {
        options.givenY = true;
        if (const char* value = valueOf(argc, argv, i, "Use -y <path to QARLIM file>\n", options))
          setUpdateFile(value, ".qbin", "Invalid QARLIM file!", options.qarlimPath, kQarlimUpdate, options);
        break;
      }
      default: options.word |= kShowUsage; break;
    }
  }
}

// Works on the finished word, so the order of flags on the command line does not matter here: "-o
// -f a.qhex" and "-f a.qhex -o" both end without a firmware update.
void SettleOptions(UpdateOptions& options) {
  // Done after parsing so that a folder from -p is used whether it came before or after -7. The
  // QARLIM path keeps its name.
  if (options.word & kWindows7Files) {
    setPath(options.firmwarePath, options.baseFolder + "HX7_Firmware_Win7.qhex", options);
    setPath(options.recoveryPath, options.baseFolder + "HX7_Firmware_Recovery_Win7.qhex", options);
  }
  uint32_t& w = options.word;
  // The registry set-up alone writes no firmware: only files named with it are written.
  if ((w & kUpdateRegistry) && !options.givenF && !options.givenG) w &= ~uint32_t(kFirmwareUpdate);
  // Handled apart from the firmware: "-updateRegistry -f a.qhex" keeps the firmware update and
  // drops the QARLIM one.
  if ((w & kUpdateRegistry) && !options.givenY) w &= ~uint32_t(kQarlimUpdate);
  // Requests that report, compare or check rule out both updates, even when a file was named.
  // kNoFirmwareUpdate and kNoQarlimUpdate each rule out just their own.
  const uint32_t noUpdate =
      kFileVersionsBit4 | kPrintFileVersions | kPrintCameraVersions | kFileVersionsBit20 | kCompareVersions | kCheckSetup;
  if (w & (noUpdate | kNoFirmwareUpdate)) w &= ~uint32_t(kFirmwareUpdate);
  if (w & (noUpdate | kNoQarlimUpdate)) w &= ~uint32_t(kQarlimUpdate);
}

// The three "defaults to" lines print the paths held in options at the time of the call, so these
// must be filled in beforehand, and they show any replacements made by then.
void PrintUsage(const UpdateOptions& options) {
  std::printf("FWUpdateM710.exe:\n");
  std::printf("\tExample Usage:\n");
  std::printf("\t\tFWUpdateM710.exe\n");
  std::printf("\t\t\t--Update device with newer version of firmware at default location\n");
  std::printf("\t\tFWUpdateM710.exe -oemId:id1[,id2,id3] [-force] [-confirmed] [-log] [-updateRegistry]\n");
  std::printf("\t\t\t-- Update firmware if the device matches one of the OEM IDs in the list with some options chosen\n");
  std::printf("\tDetailed Usage:\n");
  std::printf("\t\t[-oemId:d1[,id2,id3]]      -- OEM ID list\n");
  std::printf("\t\t[-force]                   -- Allow downgrade based on versions\n");
  std::printf("\t\t[-confirmed]               -- Update firmware without user confirmation\n");
  std::printf("\t\t[-log:DirectoryPath]       -- Add firmware udpate log file to the directory specified\n");
  std::printf("\t\t[-updateRegistry]          -- Add MFT0 and SkipCameraEnumrationRegistryKeys. (Windows Only)\n");
  std::printf("\t\t[-cmpVer]                  -- Compare the firmware version on device with the firmware version in the specified or default file\n");
  std::printf("\t\t                              Return code: 0 = equal\n");
  std::printf("\t\t                                           1 = firmware version in the file is greater than the one on device\n");
  std::printf("\t\t                                           2 = firmware version on device is greater than the one in the file\n");
  std::printf("\t\t[-checkSetup]              -- Check if MFT0 files exist and are registered (Windows Only)\n");
  std::printf("\t\t[-printVer]                -- Prints the device firmware versions\n");
  std::printf("\t\t[-notHideRGB]              -- Not to hide the color camera when used with updateRegistry\n");
  std::printf("\t\t[-printFileVer]            -- Prints the firmware versions in the default or speciified firmware files\n");
  std::printf("\t\t[-n]                       -- No QARLIM update\n");
  std::printf("\t\t[-o]                       -- No firmware update\n");
  std::printf("\t\t[-p <directory path>]      -- Firmware file and QARLIM file directory path to use with default file names\n");
  std::printf("\t\t[-f <filepath>]            -- File Path of an Quorin-Extended-HEX-formatted firmware file: defaults to %s\n", options.firmwarePath.c_str());
  std::printf("\t\t[-g <filepath>]            -- File Path of an Quorin-Extended-HEX-formatted recovery firmware file: defaults to %s\n", options.recoveryPath.c_str());
  std::printf("\t\t[-s]                       -- Preserve lens shading correction\n");
  std::printf("\t\t[-y <filepath>]            -- File path of an Quorin proprietary QARLIM file: defaults to %s\n", options.qarlimPath.c_str());
  std::printf("\t\t[-d <device-name>]         -- File path of the VaDu camera device. e.g. /dev/video1 for Linux-based systems (Linux only)\n");
  std::printf("\t\t[-writeKey]                -- Write the key in the file HX_FIRMWARE_KEY names into the camera (only the built-in key is written without it)\n");
}
