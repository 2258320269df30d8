// FWUpdateM710: checks and writes the camera's firmware and companion (QARLIM) image from the
// command line, sets up the registry for the camera's driver transform and checks that set-up.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "FirmwareFiles.h"
#include "ProgramLog.h"
#include "UpdateOptions.h"
#include "device/HXUVCImpl.h"
#include "flash/HXFlash.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/synch.h"

namespace {

bool interactive(const UpdateOptions& o) { return (o.word & kInteractive) != 0; }

void waitForKey() {
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  (void)std::getchar();
}

bool askYes() {
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  const int c = std::getchar();
  return c == 'Y' || c == 'y';
}

void hitEnterToExit(const UpdateOptions& o) {
  if (!interactive(o)) return;
  std::printf("\nHit enter key to exit...\n");
  std::fflush(stdout);
  waitForKey();
}

bool IsWindows8OrLater() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 2;
  info.wServicePackMajor = 0;
  ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

struct Version {
  int a = 0, b = 0, c = 0, d = 0;
  explicit Version(const char* text) { ParseVersionText(text, a, b, c, d); }
  bool operator==(const Version&) const = default;
  int build() const {
    int build = 0, minor = 0;
    NormaliseVersion(c, d, build, minor);
    return build;
  }
  int minor() const {
    int build = 0, minor = 0;
    NormaliseVersion(c, d, build, minor);
    return minor;
  }
  bool below(const Version& other) const {
    return build() < other.build() || (build() == other.build() && minor() < other.minor());
  }
  bool atLeast(int build, int minor) const { return this->build() > build || (this->build() == build && this->minor() >= minor); }
};

// 0 or 9 (nothing or a refused file reached the camera) is a bad image; anything else a failed write.
int writeFailure(int code) { return code == kWriteEraseFailed || code == kWriteRefused ? -8 : -10000; }

// The run from the file checks on; returns the exit code. `result` is kept current, so an exception
// ends the run with the code as it stood. The caller waits for the key at the end.
class Update {
public:
  explicit Update(UpdateOptions& options) : o(options) {}
  int run(int& result);

private:
  bool firmwareRequested() const { return (o.word & kFirmwareUpdate) != 0; }
  bool qarlimRequested() const { return (o.word & kQarlimUpdate) != 0; }
  void clearUpdates() { o.word &= ~uint32_t(kFirmwareUpdate | kQarlimUpdate); }
  int refuse(const char* message, int code, bool error) {
    if (error)
      FW_ERROR("%s", message);
    else
      FW_INFO("%s", message);
    std::printf("\n%s\n", message);
    return code;
  }
  void firmwareUpdate(int& result);

public:
  UpdateOptions& o;
  HXFirmwareUpdateCallback progress;
  std::unique_ptr<HXFlash> flash;
  std::unique_ptr<DeviceVersionInfo> facts;
  std::unique_ptr<FirmwareUpdater> main;
  FirmwareSignatures signatures;
  char fileFirmware[32] = {}, fileRecovery[32] = {}, fileQarlim[32] = {};
  int signatureState = 2;
  bool waitAtEnd = true;  // every end waits for a key when interactive, except a missing file's
};

int Update::run(int& result) {
  bool firmwareEmpty = false;
  const bool firmwareReadable = ReadableFile(o.firmwarePath, &firmwareEmpty);
  if (firmwareRequested()) {
    if (!firmwareReadable) {
      FW_INFO("Invalid firmware file: %s.", o.firmwarePath.c_str());
      if (interactive(o)) std::printf("Invalid firmware file: %s.\n\n", o.firmwarePath.c_str());
      waitAtEnd = false;
      return -8;
    }
  }
  if (qarlimRequested()) {
    if (!ReadableFile(o.qarlimPath)) {
      FW_INFO("Invalid qarlim file: %s.", o.qarlimPath.c_str());
      if (interactive(o)) std::printf("Invalid qarlim file: %s.\n\n", o.qarlimPath.c_str());
      waitAtEnd = false;
      return -8;
    }
  }
  // Its versions decide every run: an empty one holds none, and says so rather than a low version.
  if (firmwareReadable && firmwareEmpty) {
    FW_ERROR("The firmware file %s is empty.", o.firmwarePath.c_str());
    std::printf("The firmware file %s is empty.\n\n", o.firmwarePath.c_str());
    waitAtEnd = false;
    return -8;
  }

  flash = std::make_unique<HXFlash>(std::make_unique<CHXUVC>(), o.deviceName.c_str());
  flash->setProgress(&progress);
  facts = std::make_unique<DeviceVersionInfo>(flash.get());

  // A key other than the built-in one is used only from a file no other user can change, and the
  // run says so every time.
  FirmwareKey key;
  std::string keyProblem;
  if (!LoadFirmwareKey(key, keyProblem)) {
    FW_ERROR("%s", keyProblem.c_str());
    std::printf("%s\n", keyProblem.c_str());
    if (firmwareRequested()) return -8;
  } else if (!key.builtIn()) {
    FW_INFO("checking signatures against the key in %s", key.file.c_str());
    std::printf("checking signatures against the key in %s\n", key.file.c_str());
  }

  if (ReadHexFileVersion(o.firmwarePath, fileFirmware, false, &signatures)) {
    FW_INFO("Firmware version in file: %s is %s.", o.firmwarePath.c_str(), fileFirmware);
  } else {
    FW_ERROR("No version information in firmware file: %s.", o.firmwarePath.c_str());
    std::printf("No version information in firmware file: %s.\n\n", o.firmwarePath.c_str());
  }
  if (ReadHexFileVersion(o.recoveryPath, fileRecovery, true, nullptr)) {
    FW_INFO("Recovery firmware version in file: %s is %s.", o.recoveryPath.c_str(), fileRecovery);
  } else {
    FW_ERROR("No version information in recovery firmware file: %s.", o.recoveryPath.c_str());
    std::printf("No version information in recovery firmware file: %s.\n\n", o.recoveryPath.c_str());
  }
  if (ReadQarlimVersion(o.qarlimPath, fileQarlim)) {
    FW_INFO("QARLIM version in file: %s is %s.", o.qarlimPath.c_str(), fileQarlim);
  } else {
    FW_ERROR("No version information in QARLIM file: %s.", o.qarlimPath.c_str());
    std::printf("No version information in QARLIM file: %s.\n\n", o.qarlimPath.c_str());
  }
  FW_INFO("Firmware version: %s.", facts->firmwareVersion());
  FW_INFO("Qarlim version: %s.", facts->qarlimVersion());
  const Version fileFw(fileFirmware), fileQ(fileQarlim), cameraFw(facts->firmwareVersion()),
      cameraQ(facts->qarlimVersion());

  // An interrupted companion update leaves an image older than any file.
  const bool qarlimInterrupted = facts->companionUpdateInterrupted();
  int k = 0;
  if (!(fileFw == cameraFw && fileQ == cameraQ && !qarlimInterrupted))
    k = fileFw.below(cameraFw) || (!qarlimInterrupted && fileQ.below(cameraQ)) ? -1 : 1;
  if (cameraFw.a == 2) k = 1;  // recovery firmware runs: always older than the file

  if (o.word & kCompareVersions) {
    if (flash->isOpened()) {
      const char* message = k == 0 ? "No upgrade required." : k > 0 ? "Upgrade required." : "Downgrade required.";
      result = k == 0 ? 0 : k > 0 ? 1 : 2;
      FW_INFO("%s", message);
      std::printf("\n%s\n", message);
    } else {
      result = -3;
      FW_ERROR("No HX7 camera found.");
      std::printf("\n%s\n", "No HX7 camera found.");
    }
    return result;
  }

  if (o.oemIds.empty()) o.oemIds.push_back(0);
  const bool anyUpdate = firmwareRequested() || qarlimRequested();
  if ((o.word & (kPrintFileVersions | kFileVersionsBit4 | kFileVersionsBit20)) || anyUpdate) {
    std::printf("Firmware version is %s in file: %s\n\n", fileFirmware, o.firmwarePath.c_str());
    std::printf("QARLIM version is %s in the file: %s\n\n", fileQarlim, o.qarlimPath.c_str());
  }
  if ((o.word & kPrintCameraVersions) || anyUpdate) {
    FW_INFO("Current Firmware Revision is: %s", facts->firmwareVersion());
    std::printf("Current Firmware Revision is: %s\n\n", facts->firmwareVersion());
    if (qarlimInterrupted && cameraQ == Version("255.255.255.255")) {
      // The erased image has no version to show: its erased words read as all ones.
      const char* what = qarlimRequested() ? "this run completes it" : "a QARLIM update completes it";
      FW_INFO("Current QARLIM Revision is: none, the QARLIM image is erased; %s", what);
      std::printf("Current QARLIM Revision is: none, the QARLIM image is erased; %s\n\n", what);
    } else {
      FW_INFO("Current QARLIM Revision is: %s", facts->qarlimVersion());
      std::printf("Current QARLIM Revision is: %s\n\n", facts->qarlimVersion());
    }
  }
  if (!fileFw.atLeast(70, 21) || !fileQ.atLeast(70, 10)) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "Firmware file version must be 1.0.%d.%d or later and QARLIM file version must be 0.0.%d.%d or later.",
                  70, 21, 70, 10);
    FW_INFO("%s", message);
    std::printf("%s\n\n", message);
    return -1;
  }

  flash->setWriteEnabled(true);
  if (!flash->isOpened()) {
    FW_ERROR("No HX7 camera found.");
    std::printf("\n%s\n", "No HX7 camera found.");
    result = -3;
    return result;
  }
  bool known = false;
  for (uint32_t id : o.oemIds) known = known || id == facts->oemId();
  if (!known) return refuse("Invalid OEM ID.", -2, true);

  result = k == 0 ? 101 : result;
  if (k < 0 && !(o.word & kAllowDowngrade))
    return refuse("Firmware or QARLIM version in the file is lower than the version on the device.", -5, false);
  if (facts->IsCameraStreaming())
    return refuse("Firmware or QARLIM cannot be updated while camera is up running.", -3, false);

  if (interactive(o) && (firmwareRequested() || qarlimRequested())) {
    std::printf(firmwareRequested() && qarlimRequested() ? "\n\nDo you like proceed to update both firmware and QARLIM (Y or N)?"
                : firmwareRequested()                    ? "\n\nDo you like proceed to update firmware (Y or N)?"
                                                         : "\n\nDo you like proceed to update QARLIM (Y or N)?");
    std::fflush(stdout);
    if (!askYes()) {
      FW_INFO("Update aborted.");
      std::printf("\n\n%s\n", "Update aborted.");
      clearUpdates();
    }
  }
  if (firmwareRequested() && interactive(o) && !IsWindows8OrLater() && IsWindows8FirmwareFile(o.firmwarePath)) {
    std::printf(
        "\nInstall windows 8 version of the firmware will not enumerate on windows 7 or earlier version of windows.\n\n"
        "Do you still like to proceed?");
    std::fflush(stdout);
    if (!askYes()) {
      std::printf("\nUpdate aborted\n");
      clearUpdates();
    } else {
      std::printf("\n");
    }
  }

  if (firmwareRequested()) firmwareUpdate(result);

  if (qarlimRequested()) {
    FW_INFO("Starting QARLIM update.");
    std::printf("\n\n%s\n", "Starting QARLIM update.");
    auto qarlim = std::make_unique<QarlimUpdater>(flash.get(), &progress);
    const char* message;
    std::string refusal;
    if (!qarlim->LoadQarlimFile(o.qarlimPath)) {
      result = -8;
      refusal = "Failed to create QARLIM image: " + qarlim->loadProblem() + ".";
      message = refusal.c_str();
      FW_ERROR("%s", message);
    } else if (qarlim->WriteQarlimImage(o.restoreLensShading)) {
      result = 0;
      message = "QARLIM update succeeded.";
      FW_INFO("%s", message);
    } else {
      result = -10000;
      message = "QARLIM update failed.";
      FW_ERROR("%s", message);
    }
    std::printf("\n%s\n", message);
  }

  if (main && firmwareRequested()) {
    if (main->runsSafeFirmware() && (cameraFw.a == 2 || signatureState == 0))
      main->ResetByCommand();
    else
      main->ResetByControl();
  }
  main.reset();
  return result;
}

void Update::firmwareUpdate(int& result) {
  main = std::make_unique<FirmwareUpdater>(flash.get(), true, &progress);
  main->allowKeyWrite(o.writeKey);
  const bool safe = main->runsSafeFirmware();
  if (safe && !signatures.present) {
    result = -1;
    FW_ERROR("Downgrade firmware from safe version to pre-safe version is not allowed.\n");
    std::printf("\n%s\n", "Downgrade firmware from safe version to pre-safe version is not allowed.\n");
    clearUpdates();
    return;
  }
  FW_INFO("Update Firmware...");
  std::printf("\n\nStarting firmware update.  DO NOT DISCONNECT OR INTERRUPT UNTIL FULLY COMPLETED!\n");
  std::fflush(stdout);

  char message[800];
  auto fail = [&](int code) {
    result = code;
    FW_ERROR("%s", message);
    std::printf("\n%s\n", message);
    clearUpdates();
  };
  // The recovery firmware goes first where the camera has no safe firmware and the file is signed.
  const bool withRecovery = !safe && signatures.present;
  if (!safe) {
    // The main file and the recovery file are loaded and checked before anything is written: a
    // file that cannot be written leaves the camera as it was.
    int check = kWriteDone;
    if (main->LoadHexFile(o.firmwarePath, 3, true) != 3) {
      std::snprintf(message, sizeof message, "Failed to create firmware image from '%s': %s.\n", o.firmwarePath.c_str(),
                    main->loadProblem().c_str());
      return fail(-8);
    }
    if ((check = main->CheckImages(signatures)) != kWriteDone) {
      std::snprintf(message, sizeof message, "Firmware upload failed.\n");
      return fail(writeFailure(check));
    }
    if (withRecovery) {
      std::printf("\nRecovery firmware version is %s in file: %s\n", fileRecovery, o.recoveryPath.c_str());
      std::fflush(stdout);
      FirmwareUpdater recovery(flash.get(), false, nullptr);
      recovery.allowKeyWrite(o.writeKey);
      char version[32] = {};
      FirmwareSignatures recoverySignatures;
      ReadHexFileVersion(o.recoveryPath, version, false, &recoverySignatures);
      const char* problem = fileRecovery[0] != '2'                                 ? "its version is no recovery version"
                            : recovery.LoadHexFile(o.recoveryPath, 1, true) != 3 ? recovery.loadProblem().c_str()
                                                                                 : nullptr;
      if (problem) {
        std::snprintf(message, sizeof message,
                      "Bad Recovery firmware image or failed to create recovery firmware image from '%s': %s.\n",
                      o.recoveryPath.c_str(), problem);
        return fail(-8);
      }
      // Its signatures, where it has them, are checked like the main file's; without them it is
      // written as the unsigned file a camera without safe firmware takes.
      if (!recoverySignatures.present) std::printf("\nThe recovery firmware file %s is unsigned.\n", o.recoveryPath.c_str());
      if ((check = recovery.CheckImages(recoverySignatures)) != kWriteDone) {
        std::snprintf(message, sizeof message,
                      "Bad Recovery firmware image or failed to create recovery firmware image from '%s': its "
                      "signatures are refused.\n",
                      o.recoveryPath.c_str());
        return fail(-8);
      }
      const int code = recovery.WriteImages(recoverySignatures, true);
      if (code == kWriteDone && recovery.VerifyImages() && recovery.MarkPartitionValid()) {
        std::snprintf(message, sizeof message, "Recovery firmware upload succeeded.\n");
        FW_ERROR("%s", message);
        std::printf("\n%s\n", message);
      } else {
        std::snprintf(message, sizeof message, "Recovery firmware upload failed.\n");
        return fail(writeFailure(code));
      }
    }
    const int code = main->WriteImages(signatures, false);
    if (code == kWriteDone && main->VerifyImages() && main->MarkPartitionValid()) {
      std::snprintf(message, sizeof message, "Firmware upload succeeded.\n");
      FW_ERROR("%s", message);
    } else {
      std::snprintf(message, sizeof message, "Firmware upload failed.\n");
      return fail(writeFailure(code));
    }
  } else if (main->LoadHexFile(o.firmwarePath, 3, false) == 3) {
    const int code = main->WriteImages(signatures, false);
    signatureState = main->signatureState();
    if (code == kWriteDone) {
      result = 0;
      std::snprintf(message, sizeof message, "Firmware update succeeded.");
      FW_INFO("%s", message);
    } else {
      std::snprintf(message, sizeof message, "Firmware update failed.");
      return fail(writeFailure(code));
    }
  } else {
    std::snprintf(message, sizeof message,
                  "Firmware update Failed. Because firmware image could not be created from '%s': %s.\n",
                  o.firmwarePath.c_str(), main->loadProblem().c_str());
    return fail(-8);
  }
  std::printf("\n%s\n", message);
}

// Closes the named mutex when the program ends, whichever way.
struct MutexHandle {
  HANDLE handle = nullptr;
  ~MutexHandle() {
    if (handle) CloseHandle(handle);
  }
};

// Steps 2 on, once the options are read; `result` holds the exit code as it stands.
int runProgram(UpdateOptions& options, int& result) {
  if (options.word & kLogFile) configureHXLogger(4, options.logFile.c_str());
  if (options.word & kShowUsage) {
    PrintUsage(options);
    FW_ERROR("Bad parameters");
    hitEnterToExit(options);
    return -1;
  }
  if (options.givenP && (options.givenF || options.givenG || options.givenY)) {
    const char* message = "-p option cannot be used with any one of the -f, -y, and -g options.";
    FW_ERROR("%s", message);
    if (interactive(options)) {
      std::printf("%s\n", message);
      hitEnterToExit(options);
    }
    return -1;
  }
  SettleOptions(options);
  if (options.word & kShowUsage) {  // a Windows 7 name that does not fit
    PrintUsage(options);
    FW_ERROR("Bad parameters");
    hitEnterToExit(options);
    return -1;
  }
  if (options.word & kWindows7Files) FW_INFO("To insall windows 7 version of the firmware");
  FW_INFO("%u", options.word);

  // Held until the program ends; a killed holder's lock goes with its process.
  MutexHandle mutex{CreateMutexW(nullptr, FALSE, u"HX_FIRMWARE_UPDTAE")};
  if (!mutex.handle) {
    // Without it a second instance could write the same flash at once.
    FW_ERROR("Cannot create the mutex HX_FIRMWARE_UPDTAE (error %d)", int(GetLastError()));
    std::printf("\nCannot create the mutex HX_FIRMWARE_UPDTAE (error %d)\n", int(GetLastError()));
    hitEnterToExit(options);
    return -3;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    FW_INFO("FWUpdateM710 is running already");
    std::printf("\n%s\n", "FWUpdateM710 is running already");
    hitEnterToExit(options);
    return -3;
  }

  if (options.word & kCheckSetup) {
    result = CheckMFT0();
    hitEnterToExit(options);
    return result;
  }
  if (options.word & kUpdateRegistry) {
    if (interactive(options)) std::printf("Warning: update registry can only be sucessful with admin privilege!\n");
    result = UpdateRegistry((options.word & kNotHideRgb) != 0);
    if (!(options.word & (kFirmwareUpdate | kQarlimUpdate))) return result;
  }

  bool wait = true;
  {
    Update update(options);
    try {
      result = update.run(result);
    } catch (const std::exception& e) {
      FW_ERROR("Exception caught: %s", e.what());
      std::printf("\n%s\n", e.what());
    } catch (...) {
      FW_ERROR("Internal Error!");
      std::printf("\n%s\n", "Internal Error!");
    }
    wait = update.waitAtEnd;
  }
  if (wait) hitEnterToExit(options);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  UpdateOptions options;
  SetDefaultFiles(options);
  ParseOptions(argc, argv, options);
  int result = 0;
  try {
    return runProgram(options, result);
  } catch (const std::exception& e) {
    FW_ERROR("Exception caught: %s", e.what());
    std::printf("\n%s\n", e.what());
  } catch (...) {
    FW_ERROR("Internal Error!");
    std::printf("\n%s\n", "Internal Error!");
  }
  hitEnterToExit(options);
  return result;
}
