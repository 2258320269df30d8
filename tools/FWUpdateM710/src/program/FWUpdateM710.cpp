// FWUpdateM710: checks and writes the camera's firmware and companion (QARLIM) image from the
// command line, sets up the registry for the camera's driver transform and checks that set-up.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "DeviceVersionInfo.h"
#include "FileReaders.h"
#include "FirmwareSignature.h"
#include "FirmwareUpdater.h"
#include "QarlimUpdater.h"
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
  Version cameraFirmware() const { return Version(facts->firmwareVersion()); }
  Version cameraQarlim() const { return Version(facts->qarlimVersion()); }

  // Each step of run, in its order. False (or a refusal's exit code) ends the run there.
  bool filesReadable();
  void openCamera();
  bool loadKey();
  void readFileVersions();
  int direction() const;
  int reportComparison(int direction, int& result);
  void printVersions();
  bool filesRecentEnough();
  std::optional<int> refusal(int direction, int& result);
  void confirmUpdates();
  void firmwareUpdate(int& result);
  void qarlimUpdate(int& result);
  void restartCamera();

  // The firmware update on a camera without safe firmware, its recovery partition and on one with it.
  void updateWithoutSafeFirmware(int& result);
  bool updateRecovery(int& result);
  void updateOnSafeFirmware(int& result);
  // Ends the firmware update with this exit code and message; nothing more is updated.
  void firmwareFailed(int& result, int code, const char* format, ...) __attribute__((format(printf, 4, 5)));

public:
  UpdateOptions& o;
  HXFirmwareUpdateCallback progress;
  std::unique_ptr<HXFlash> flash;
  std::unique_ptr<DeviceVersionInfo> facts;
  FirmwareKey key;  // read once, for every updater of the run
  std::unique_ptr<FirmwareUpdater> main;
  FirmwareSignatures signatures;
  char fileFirmware[32] = {}, fileRecovery[32] = {}, fileQarlim[32] = {};
  int signatureState = 2;
  bool waitAtEnd = true;  // every end waits for a key when interactive, except a missing file's
};

int Update::run(int& result) {
  if (!filesReadable()) {
    waitAtEnd = false;
    return -8;
  }
  openCamera();
  if (!loadKey() && firmwareRequested()) return -8;
  readFileVersions();
  const int k = direction();
  if (o.word & kCompareVersions) return reportComparison(k, result);
  printVersions();
  if (!filesRecentEnough()) return -1;
  if (const std::optional<int> code = refusal(k, result)) return *code;
  confirmUpdates();
  if (firmwareRequested()) firmwareUpdate(result);
  if (qarlimRequested()) qarlimUpdate(result);
  restartCamera();
  return result;
}

// The files asked for can be read; the firmware file's versions decide every run, so an empty one,
// which holds none, says so rather than pass for a low version.
bool Update::filesReadable() {
  bool firmwareEmpty = false;
  const bool firmwareReadable = ReadableFile(o.firmwarePath, &firmwareEmpty);
  if (firmwareRequested() && !firmwareReadable) {
    FW_INFO("Invalid firmware file: %s.", o.firmwarePath.c_str());
    if (interactive(o)) std::printf("Invalid firmware file: %s.\n\n", o.firmwarePath.c_str());
    return false;
  }
  if (qarlimRequested() && !ReadableFile(o.qarlimPath)) {
    FW_INFO("Invalid qarlim file: %s.", o.qarlimPath.c_str());
    if (interactive(o)) std::printf("Invalid qarlim file: %s.\n\n", o.qarlimPath.c_str());
    return false;
  }
  if (firmwareReadable && firmwareEmpty) {
    FW_ERROR("The firmware file %s is empty.", o.firmwarePath.c_str());
    std::printf("The firmware file %s is empty.\n\n", o.firmwarePath.c_str());
    return false;
  }
  return true;
}

void Update::openCamera() {
  flash = std::make_unique<HXFlash>(std::make_unique<CHXUVC>(), o.deviceName.c_str());
  flash->setProgress(&progress);
  facts = std::make_unique<DeviceVersionInfo>(flash.get());
}

// A key other than the built-in one is used only from a file no other user can change, and the run
// says so every time.
bool Update::loadKey() {
  std::string keyProblem;
  if (!LoadFirmwareKey(key, keyProblem)) {
    FW_ERROR("%s", keyProblem.c_str());
    std::printf("%s\n", keyProblem.c_str());
    return false;
  }
  if (!key.builtIn()) {
    FW_INFO("checking signatures against the key in %s", key.file.c_str());
    std::printf("checking signatures against the key in %s\n", key.file.c_str());
  }
  return true;
}

void Update::readFileVersions() {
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
}

// 0 when the files hold what the camera has, 1 an upgrade, -1 a downgrade of either.
int Update::direction() const {
  const Version fileFw(fileFirmware), fileQ(fileQarlim), cameraFw = cameraFirmware(), cameraQ = cameraQarlim();
  // An interrupted companion update leaves an image older than any file.
  const bool qarlimInterrupted = facts->companionUpdateInterrupted();
  int k = 0;
  if (!(fileFw == cameraFw && fileQ == cameraQ && !qarlimInterrupted))
    k = fileFw.below(cameraFw) || (!qarlimInterrupted && fileQ.below(cameraQ)) ? -1 : 1;
  if (cameraFw.a == 2) k = 1;  // recovery firmware runs: always older than the file
  return k;
}

int Update::reportComparison(int k, int& result) {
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

void Update::printVersions() {
  const bool anyUpdate = firmwareRequested() || qarlimRequested();
  if ((o.word & (kPrintFileVersions | kFileVersionsBit4 | kFileVersionsBit20)) || anyUpdate) {
    std::printf("Firmware version is %s in file: %s\n\n", fileFirmware, o.firmwarePath.c_str());
    std::printf("QARLIM version is %s in the file: %s\n\n", fileQarlim, o.qarlimPath.c_str());
  }
  if ((o.word & kPrintCameraVersions) || anyUpdate) {
    FW_INFO("Current Firmware Revision is: %s", facts->firmwareVersion());
    std::printf("Current Firmware Revision is: %s\n\n", facts->firmwareVersion());
    if (facts->companionUpdateInterrupted() && cameraQarlim() == Version("255.255.255.255")) {
      // The erased image has no version to show: its erased words read as all ones.
      const char* what = qarlimRequested() ? "this run completes it" : "a QARLIM update completes it";
      FW_INFO("Current QARLIM Revision is: none, the QARLIM image is erased; %s", what);
      std::printf("Current QARLIM Revision is: none, the QARLIM image is erased; %s\n\n", what);
    } else {
      FW_INFO("Current QARLIM Revision is: %s", facts->qarlimVersion());
      std::printf("Current QARLIM Revision is: %s\n\n", facts->qarlimVersion());
    }
  }
}

bool Update::filesRecentEnough() {
  if (Version(fileFirmware).atLeast(70, 21) && Version(fileQarlim).atLeast(70, 10)) return true;
  char message[160];
  std::snprintf(message, sizeof message,
                "Firmware file version must be 1.0.%d.%d or later and QARLIM file version must be 0.0.%d.%d or later.",
                70, 21, 70, 10);
  FW_INFO("%s", message);
  std::printf("%s\n\n", message);
  return false;
}

// The exit code when the camera cannot be updated: none found, another OEM's, a downgrade not
// allowed, or streaming.
std::optional<int> Update::refusal(int k, int& result) {
  flash->setWriteEnabled(true);
  if (!flash->isOpened()) {
    FW_ERROR("No HX7 camera found.");
    std::printf("\n%s\n", "No HX7 camera found.");
    result = -3;
    return result;
  }
  if (o.oemIds.empty()) o.oemIds.push_back(0);
  bool known = false;
  for (uint32_t id : o.oemIds) known = known || id == facts->oemId();
  if (!known) return refuse("Invalid OEM ID.", -2, true);

  result = k == 0 ? 101 : result;
  if (k < 0 && !(o.word & kAllowDowngrade))
    return refuse("Firmware or QARLIM version in the file is lower than the version on the device.", -5, false);
  if (facts->IsCameraStreaming())
    return refuse("Firmware or QARLIM cannot be updated while camera is up running.", -3, false);
  return std::nullopt;
}

// Interactive runs ask before they write; a "no" leaves the camera as it is.
void Update::confirmUpdates() {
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
}

void Update::firmwareUpdate(int& result) {
  main = std::make_unique<FirmwareUpdater>(flash.get(), key, true, &progress);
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
  if (safe)
    updateOnSafeFirmware(result);
  else
    updateWithoutSafeFirmware(result);
}

void Update::firmwareFailed(int& result, int code, const char* format, ...) {
  char message[800];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  result = code;
  FW_ERROR("%s", message);
  std::printf("\n%s\n", message);
  clearUpdates();
}

// The main file and the recovery file are loaded and checked before anything is written: a file
// that cannot be written leaves the camera as it was. The recovery firmware goes first where the
// file is signed.
void Update::updateWithoutSafeFirmware(int& result) {
  if (main->LoadHexFile(o.firmwarePath, 3, true) != 3)
    return firmwareFailed(result, -8, "Failed to create firmware image from '%s': %s.\n", o.firmwarePath.c_str(),
                          main->loadProblem().c_str());
  if (const int check = main->CheckImages(signatures); check != kWriteDone)
    return firmwareFailed(result, writeFailure(check), "Firmware upload failed.\n");
  if (signatures.present && !updateRecovery(result)) return;
  const int code = main->WriteImages(signatures, false);
  if (code != kWriteDone || !main->VerifyImages() || !main->MarkPartitionValid())
    return firmwareFailed(result, writeFailure(code), "Firmware upload failed.\n");
  const char* message = "Firmware upload succeeded.\n";
  FW_ERROR("%s", message);
  std::printf("\n%s\n", message);
}

// Its signatures, where it has them, are checked like the main file's; without them it is written
// as the unsigned file a camera without safe firmware takes. False when the update ends here.
bool Update::updateRecovery(int& result) {
  std::printf("\nRecovery firmware version is %s in file: %s\n", fileRecovery, o.recoveryPath.c_str());
  std::fflush(stdout);
  FirmwareUpdater recovery(flash.get(), key, false, nullptr);
  recovery.allowKeyWrite(o.writeKey);
  char version[32] = {};
  FirmwareSignatures recoverySignatures;
  ReadHexFileVersion(o.recoveryPath, version, false, &recoverySignatures);
  const char* problem = fileRecovery[0] != '2'                                 ? "its version is no recovery version"
                        : recovery.LoadHexFile(o.recoveryPath, 1, true) != 3 ? recovery.loadProblem().c_str()
                                                                             : nullptr;
  if (problem) {
    firmwareFailed(result, -8, "Bad Recovery firmware image or failed to create recovery firmware image from '%s': %s.\n",
                   o.recoveryPath.c_str(), problem);
    return false;
  }
  if (!recoverySignatures.present) std::printf("\nThe recovery firmware file %s is unsigned.\n", o.recoveryPath.c_str());
  if (recovery.CheckImages(recoverySignatures) != kWriteDone) {
    firmwareFailed(result, -8,
                   "Bad Recovery firmware image or failed to create recovery firmware image from '%s': its "
                   "signatures are refused.\n",
                   o.recoveryPath.c_str());
    return false;
  }
  const int code = recovery.WriteImages(recoverySignatures, true);
  if (code != kWriteDone || !recovery.VerifyImages() || !recovery.MarkPartitionValid()) {
    firmwareFailed(result, writeFailure(code), "Recovery firmware upload failed.\n");
    return false;
  }
  const char* message = "Recovery firmware upload succeeded.\n";
  FW_ERROR("%s", message);
  std::printf("\n%s\n", message);
  return true;
}

// Safe firmware erases its partition itself and takes only signed files.
void Update::updateOnSafeFirmware(int& result) {
  if (main->LoadHexFile(o.firmwarePath, 3, false) != 3)
    return firmwareFailed(result, -8, "Firmware update Failed. Because firmware image could not be created from '%s': %s.\n",
                          o.firmwarePath.c_str(), main->loadProblem().c_str());
  const int code = main->WriteImages(signatures, false);
  signatureState = main->signatureState();
  if (code != kWriteDone) return firmwareFailed(result, writeFailure(code), "Firmware update failed.");
  result = 0;
  const char* message = "Firmware update succeeded.";
  FW_INFO("%s", message);
  std::printf("\n%s\n", message);
}

void Update::qarlimUpdate(int& result) {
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

// A camera that took a firmware update restarts into it: by the restart command where safe firmware
// runs recovery firmware or took a signed file, else by its reset control.
void Update::restartCamera() {
  if (main && firmwareRequested()) {
    if (main->runsSafeFirmware() && (cameraFirmware().a == 2 || signatureState == 0))
      main->ResetByCommand();
    else
      main->ResetByControl();
  }
  main.reset();
}

// Logs and prints what ended the run early; called in a catch block.
void reportCaught() {
  try {
    throw;
  } catch (const std::exception& e) {
    FW_ERROR("Exception caught: %s", e.what());
    std::printf("\n%s\n", e.what());
  } catch (...) {
    FW_ERROR("Internal Error!");
    std::printf("\n%s\n", "Internal Error!");
  }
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
    } catch (...) {
      reportCaught();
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
  } catch (...) {
    reportCaught();
  }
  hitEnterToExit(options);
  return result;
}
