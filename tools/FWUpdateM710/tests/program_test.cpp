// The firmware update program as a process on a persistent simulated camera: which command lines
// write what to which camera, the refusals that write nothing, the prompts, and a second instance.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "ProgramFixture.h"

namespace fwtest {
namespace {

using simcam::kStatusSafeFirmware;

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// What a case expects of the camera afterwards.
enum class Flash { Unchanged, Updated, MainOnly };

struct Case {
  const char* name;
  uint32_t statusFlags;
  std::string cameraFirmware;  // the factory's main firmware version
  uint32_t oemId;
  std::vector<std::string> args;  // after the files' options when `files`
  bool files;
  int code;
  std::vector<std::string> lines;
  Flash flash;
};

class ProgramCases : public ProgramFixture {};

TEST_F(ProgramCases, CommandLinesOnCameraStates) {
  const Case cases[] = {
      {"a camera without safe firmware takes recovery, firmware and QARLIM", 0, "1.0.72.0", 0, {}, true, 0,
       {"Recovery firmware version is 2.0.72.5 in file: ", "Recovery firmware upload succeeded.",
        "Firmware upload succeeded.", "QARLIM update succeeded.", "Current Firmware Revision is: 1.0.72.0"},
       Flash::Updated},
      {"safe firmware takes the signed file without a recovery write", kStatusSafeFirmware, "1.0.72.0", 0, {}, true, 0,
       {"Firmware update succeeded.", "QARLIM update succeeded."}, Flash::MainOnly},
      {"an older file is refused", 0, "1.0.80.0", 0, {}, true, -5,
       {"Firmware or QARLIM version in the file is lower than the version on the device."}, Flash::Unchanged},
      {"an older file is taken with -force", 0, "1.0.80.0", 0, {"-force"}, true, 0, {"Firmware upload succeeded."},
       Flash::Updated},
      {"a camera of another OEM", 0, "1.0.72.0", 7, {}, true, -2, {"Invalid OEM ID."}, Flash::Unchanged},
      {"the OEM in the list", 0, "1.0.72.0", 7, {"-oemId:3,7"}, true, 0, {"QARLIM update succeeded."}, Flash::Updated},
      {"only the listed OEM", 0, "1.0.72.0", 0, {"-oemId:3,7"}, true, -2, {"Invalid OEM ID."}, Flash::Unchanged},
      {"printVer writes nothing", 0, "1.0.72.0", 0, {"-printVer"}, true, 0,
       {"Current Firmware Revision is: 1.0.72.0", "Current QARLIM Revision is: 1.0.3.0"}, Flash::Unchanged},
      {"printFileVer writes nothing", 0, "1.0.72.0", 0, {"-printFileVer"}, true, 0,
       {"Firmware version is 1.0.72.5 in file: "}, Flash::Unchanged},
      {"cmpVer: the file is newer", 0, "1.0.72.0", 0, {"-cmpVer"}, true, 1, {"Upgrade required."}, Flash::Unchanged},
      {"cmpVer: the camera is newer", 0, "1.0.80.0", 0, {"-cmpVer"}, true, 2, {"Downgrade required."},
       Flash::Unchanged},
      {"no firmware and no QARLIM update", 0, "1.0.72.0", 0, {"-o", "-n"}, true, 0, {}, Flash::Unchanged},
      {"an unsigned file on safe firmware", kStatusSafeFirmware, "1.0.72.0", 0, {"-f", "unsigned.qhex"}, true, -1,
       {"Downgrade firmware from safe version to pre-safe version is not allowed."}, Flash::Unchanged},
  };
  writeFile("unsigned.qhex", firmware.hexText(Firmware::Signing::None));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simcam::CameraConfig config;
    config.statusFlags = c.statusFlags;
    config.firmwareVersion = c.cameraFirmware;
    makeState(config, [&](simcam::Camera& camera) {
      if (c.oemId == 0) return;
      Bytes id(4);
      std::memcpy(id.data(), &c.oemId, 4);
      camera.writeFlashRaw(0xA1000 + 2048 + 112, id);
    });
    const CameraFacts before = facts();
    std::vector<std::string> args = c.files ? allFiles() : std::vector<std::string>{"-confirmed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.code, exitCode(c.code)) << r.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    const CameraFacts after = facts();
    EXPECT_TRUE(after.boots);
    switch (c.flash) {
      case Flash::Unchanged: EXPECT_TRUE(after.flash == before.flash); break;
      case Flash::Updated:
        EXPECT_FALSE(after.bootsRecovery);
        EXPECT_EQ(after.running, "1.0.72.5");
        EXPECT_EQ(after.qarlimWord, kImageQarlimWord);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.flash.data() + 0x50000 + kManifestSize + 8)),
                  "2.0.72.5");
        break;
      case Flash::MainOnly:
        EXPECT_FALSE(after.bootsRecovery);
        EXPECT_EQ(after.running, "1.0.72.5");
        EXPECT_EQ(after.qarlimWord, kImageQarlimWord);
        EXPECT_TRUE(std::equal(after.flash.begin() + 0x50000, after.flash.begin() + 0xA0000,
                               before.flash.begin() + 0x50000))
            << "recovery partition untouched";
        break;
    }
  }
}

TEST_F(ProgramCases, SameVersionsRewriteAndEndWith101) {
  makeState({});
  ASSERT_EQ(run(allFiles()).code, 0);
  // Camera and files agree now: the firmware is written again, and no later step changes 101.
  const ToolRun again = run({"-confirmed", "-n", "-f", firmwarePath, "-g", recoveryPath, "-y", qarlimPath});
  EXPECT_EQ(again.code, 101) << again.out;
  EXPECT_TRUE(has(again.out, "Firmware upload succeeded.")) << again.out;
  // A QARLIM update that succeeds sets 0.
  EXPECT_EQ(run({"-confirmed", "-o", "-y", qarlimPath, "-f", firmwarePath, "-g", recoveryPath}).code, 0);
}

// Bad input: each gives its message and code, and the camera is not written.
TEST_F(ProgramCases, RefusalsWriteNothing) {
  makeState({});
  const CameraFacts before = facts();
  const std::string longName = "/" + std::string(300, 'a') + ".qhex";
  const std::string hostile = writeFile("cut.qhex", std::string("1.0.72.5.") + std::string(600, 'Z') + "\n:0A00");
  const std::string shortQbin = writeFile("short.qbin", std::string("\x09\0\0\0" "0.0.70.32", 13));
  // Refusals that say why, and where.
  const std::string fw = firmware.hexText(Firmware::Signing::Good);
  const std::string body = fw.substr(0, fw.rfind(":00000001FF"));
  const size_t third = fw.find('\n', fw.find('\n', fw.find('\n') + 1) + 1);  // the end of line 3
  std::string badCheck = fw;
  badCheck[third - 1] = badCheck[third - 1] == '0' ? '1' : '0';
  const std::string badCheckFile = writeFile("check.qhex", badCheck);
  const std::string noEnd = writeFile("noend.qhex", body);
  const std::string shortRecord = writeFile("short.qhex", body + ":0A000000010203\n:00000001FF\n");
  const std::string longUpper = writeFile("upper.qhex", body + ":03000004400000B9\n:00000001FF\n");
  auto record = [](uint32_t type, uint32_t offset, std::vector<uint8_t> data) {
    char buf[16];
    uint32_t sum = uint32_t(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(data.size()), unsigned(offset), unsigned(type));
    std::string out = buf;
    for (uint8_t b : data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      out += buf;
      sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X\n", unsigned(-sum & 0xFF));
    return out + buf;
  };
  const std::string outOfRange =
      writeFile("range.qhex", "1.0.72.5\n" + record(4, 0, {0x3F, 0xFE}) + record(0, 0x10, {1, 2, 3, 4}) + ":00000001FF\n");
  const std::string tooLarge = writeFile(
      "large.qhex", "1.0.72.5\n" + record(4, 0, {0x3F, 0xFF}) + record(0, 0, {1, 2, 3, 4}) + record(0, 0xFFFC, {1, 2, 3, 4}) +
                        record(4, 0, {0x40, 0x00}) + record(0, 0, {1, 2, 3, 4}) + record(4, 0, {0x40, 0x03}) +
                        record(0, 0xFFFC, {1, 2, 3, 4}) + ":00000001FF\n");
  Bytes companion = companionFile();
  Bytes trailing = companion;
  trailing.push_back(0);
  const std::string trailingQbin = writeFile("trailing.qbin", trailing);
  companion[4 + 9 + 32 + 100] ^= 1;
  const std::string wrongDigestQbin = writeFile("digest.qbin", companion);
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string line;
  } cases[] = {
      {{"-x"}, {}, -1, "FWUpdateM710.exe:\n\tExample Usage:\n"},
      {{"-fx"}, {}, -1, "Unknown option '-fx'"},
      {{"-cfg"}, {}, -1, "Unknown option '-cfg'"},
      {{"-printVerX"}, {}, -1, "Unknown option '-printVerX'"},
      {{"-f"}, {}, -1, "Use -f <path to firmware file>"},
      {{"-g"}, {}, -1, "Use -g <path to firmware recovery file>"},
      {{"-p"}, {}, -1, "Use -p <custom firmware files path>"},
      {{"-y"}, {}, -1, "Use -y <path to QARLIM file>"},
      {{"-d"}, {}, -1, "\t\t[-d <device-name>]"},
      {{"-f", ".qhex"}, {}, -1, "Invalid firmware file!"},
      {{"-f", "firmware.bin"}, {}, -1, "Invalid firmware file!"},
      {{"-y", ".qbin"}, {}, -1, "Invalid QARLIM file!"},
      {{"-oemId:"}, {}, -1, "FWUpdateM710.exe:"},
      {{"-oemId:1,x"}, {}, -1, "FWUpdateM710.exe:"},
      {{"-oemId:1,,2"}, {}, -1, "FWUpdateM710.exe:"},
      {{"-oemId:99999999999"}, {}, -1, "FWUpdateM710.exe:"},
      {{"-f", longName}, {}, -1, "Path too long: "},
      {{"-g", longName}, {}, -1, "Path too long: "},
      {{"-d", std::string(300, 'd')}, {}, -1, "Path too long: "},
      {{"-p", std::string(520, 'p')}, {}, -1, "Path too long: "},
      {{"-p", std::string(400, 'p')}, {}, -1, "Path too long: "},  // the folder fits, its file names not
      {{}, {{"HXRoot", std::string(600, 'r')}}, -1, "Path too long: "},
      {{"-p", "/x", "-y", "/x/a.qbin"}, {}, -1, ""},
      {{"-f", "missing.qhex"}, {}, -8, ""},
      {{"-o", "-y", "missing.qbin"}, {}, -8, ""},
      {{"-f", hostile}, {}, -8, "Failed to create firmware image from '" + hostile + "': truncated at line 2."},
      {{"-f", outOfRange}, {}, -8, "': data outside the image's addresses at line 3."},
      {{"-f", badCheckFile}, {}, -8, "': bad check byte at line 3."},
      {{"-f", noEnd}, {}, -8, "': no end record."},
      {{"-f", shortRecord}, {}, -8, "': short record at line "},
      {{"-f", longUpper}, {}, -8, "': record type 04 with 3 data bytes at line "},
      {{"-f", tooLarge}, {}, -8, "': image too large for its partition."},
      {{"-o", "-y", shortQbin}, {}, -8, "Failed to create QARLIM image: the file ends before its digest."},
      {{"-o", "-y", trailingQbin}, {}, -8, "Failed to create QARLIM image: the file has bytes past the end of its image."},
      {{"-o", "-y", wrongDigestQbin}, {}, -8, "Failed to create QARLIM image: the digest in the file does not match its image."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-confirmed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.size() > 1 ? args[1].substr(0, 40) : "(HXRoot)");
    // The other files are the sound ones, so only the bad value decides.
    std::map<std::string, std::string> extra = c.env;
    extra.emplace("HXRoot", dir + "/root");
    ::mkdir((dir + "/root").c_str(), 0700);
    ::mkdir((dir + "/root/Data").c_str(), 0700);
    ::mkdir((dir + "/root/Data/HXFirmware").c_str(), 0700);
    std::system(("cp '" + firmwarePath + "' '" + dir + "/root/Data/HXFirmware/HX7_Firmware.qhex'").c_str());
    std::system(("cp '" + recoveryPath + "' '" + dir + "/root/Data/HXFirmware/HX7_Firmware_Recovery.qhex'").c_str());
    std::system(("cp '" + qarlimPath + "' '" + dir + "/root/Data/HXFirmware/HX7_Firmware.qbin'").c_str());
    const ToolRun r = run(args, {}, extra);
    EXPECT_EQ(r.code, exitCode(c.code)) << r.out;
    EXPECT_TRUE(has(r.out, c.line)) << c.line << "\n" << r.out;
    EXPECT_TRUE(facts().flash == before.flash);
  }
}

// Files that are no firmware: a pipe named as the firmware or companion file is refused at once
// (it used to block the run, mutex held, until killed), and an empty firmware file says so.
TEST_F(ProgramCases, PipesAndEmptyFilesAreRefusedAtOnce) {
  makeState({});
  const CameraFacts before = facts();
  const std::string fifo = dir + "/fifo.qhex";
  const std::string fifoQbin = dir + "/fifo.qbin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoQbin.c_str(), 0600), 0);
  const std::string empty = writeFile("empty.qhex", std::string());
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-f", fifo, "-g", recoveryPath, "-y", qarlimPath}, ""},
      {{"-o", "-y", fifoQbin, "-f", firmwarePath, "-g", recoveryPath}, ""},
      {{"-f", empty, "-g", recoveryPath, "-y", qarlimPath}, "The firmware file " + empty + " is empty."},
      {{"-o", "-y", qarlimPath, "-f", empty, "-g", recoveryPath}, "The firmware file " + empty + " is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"-confirmed"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int outFd = -1, inFd = -1;
    const pid_t pid = start(args, {}, outFd, inFd);
    // A run that blocks is ended here rather than left to hang the suite.
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(watch, 0);
    pollfd entry{watch, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, 60000) == 1;
    ::close(watch);
    if (!ended) ::kill(pid, SIGKILL);
    const ToolRun r = finish(pid, outFd, inFd);
    ASSERT_TRUE(ended) << "the run blocked on the file";
    EXPECT_EQ(r.code, exitCode(-8)) << r.out;
    EXPECT_TRUE(has(r.out, c.line)) << c.line << "\n" << r.out;
    EXPECT_TRUE(facts().flash == before.flash);
  }
}

// A companion update stopped after its erase leaves no version to show: the run says the image
// is erased and whether it completes it.
TEST_F(ProgramCases, AnErasedCompanionImageIsSaidToBeErased) {
  makeState({}, [](simcam::Camera& camera) { camera.writeFlashRaw(0xA0000, Bytes(4096, 0xFF)); });
  const ToolRun printed = run({"-confirmed", "-printVer"});
  EXPECT_TRUE(has(printed.out, "Current QARLIM Revision is: none, the QARLIM image is erased; a QARLIM update completes it"))
      << printed.out;
  EXPECT_FALSE(has(printed.out, "255.255.255.255")) << printed.out;
  const ToolRun updated = run(allFiles());
  EXPECT_EQ(updated.code, 0) << updated.out;
  EXPECT_TRUE(has(updated.out, "Current QARLIM Revision is: none, the QARLIM image is erased; this run completes it"))
      << updated.out;
  EXPECT_TRUE(has(updated.out, "QARLIM update succeeded.")) << updated.out;
}

// Which key the shipped program trusts, and which key reaches the camera; recovery files' signatures.
TEST_F(ProgramCases, KeysAndRecoverySignatures) {
  const std::string key = env["HX_FIRMWARE_KEY"];
  ::mkdir((dir + "/open").c_str(), 0777);
  ::chmod((dir + "/open").c_str(), 0777);
  const std::string openKey = dir + "/open/key.bin";
  std::system(("cp '" + key + "' '" + openKey + "'").c_str());
  const std::string recoveryOtherKey = writeFile("rec-other.qhex", recovery.hexText(Firmware::Signing::OtherKey));
  const std::string recoveryCut = writeFile("rec-cut.qhex", recovery.hexText(Firmware::Signing::CutShort));
  const std::string recoverySigned = writeFile("rec-signed.qhex", recovery.hexText(Firmware::Signing::Good));
  const Bytes erased(kKeyBlockSize, 0xFF);
  enum class Key { Erased, Tests };
  const struct {
    const char* name;
    std::string keySetting;
    std::string recoveryFile;
    std::vector<std::string> more;
    int code;
    std::vector<std::string> lines;
    bool written;
    Key keyAfter;
  } cases[] = {
      {"no key named: a file signed by the tests' key is refused", "", recoveryPath, {}, -8,
       {"Bad signature blocks in " + firmwarePath}, false, Key::Erased},
      {"the tests' key named: accepted and said, but not written", key, recoveryPath, {}, 0,
       {"checking signatures against the key in " + key, "is not written to the camera (-writeKey writes it)",
        "The recovery firmware file " + recoveryPath + " is unsigned."},
       true, Key::Erased},
      {"the tests' key named and -writeKey", key, recoveryPath, {"-writeKey"}, 0, {"QARLIM update succeeded."}, true,
       Key::Tests},
      {"a key others can change is refused", openKey, recoveryPath, {"-writeKey"}, -8,
       {"HX_FIRMWARE_KEY: " + dir + "/open can be written by other users"}, false, Key::Erased},
      {"a recovery file signed by another key", key, recoveryOtherKey, {}, -8,
       {"Bad Recovery firmware image", "its signatures are refused"}, false, Key::Erased},
      {"a recovery file with a cut signature line", key, recoveryCut, {}, -8, {"Bad signature blocks in " + recoveryCut},
       false, Key::Erased},
      {"a signed recovery file", key, recoverySigned, {}, 0, {"Recovery firmware upload succeeded."}, true, Key::Erased},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeState({});
    const CameraFacts before = facts();
    std::vector<std::string> args = {"-confirmed", "-f", firmwarePath, "-g", c.recoveryFile, "-y", qarlimPath};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ToolRun r = run(args, {}, {{"HX_FIRMWARE_KEY", c.keySetting}});
    EXPECT_EQ(r.code, exitCode(c.code)) << r.out;
    for (const std::string& line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    const CameraFacts after = facts();
    if (c.written) {
      EXPECT_EQ(after.running, "1.0.72.5");
    } else {
      EXPECT_TRUE(after.flash == before.flash) << "nothing is written";
    }
    const Bytes keyNow(after.flash.begin() + 0xA8000, after.flash.begin() + 0xA8000 + kKeyBlockSize);
    EXPECT_EQ(keyNow, c.keyAfter == Key::Tests ? toolKey().block : erased);
  }
}

TEST_F(ProgramCases, DefaultFilesComeFromHXRootOrTheDataFolder) {
  makeState({});
  const std::string root = dir + "/root/";
  const ToolRun rooted = run({"-confirmed", "-printFileVer"}, {}, {{"HXROOT", root}});
  EXPECT_TRUE(has(rooted.out, "in file: " + dir + "/root/Data/HXFirmware/HX7_Firmware.qhex")) << rooted.out;
  EXPECT_TRUE(has(rooted.out, "in the file: " + dir + "/root/Data/HXFirmware/HX7_Firmware.qbin")) << rooted.out;
  // An empty HXRoot counts as not set; one trailing separator is dropped.
  const ToolRun empty = run({"-confirmed", "-printFileVer"}, {}, {{"HXRoot", ""}, {"HXROOT", dir + "/other\\"}});
  EXPECT_TRUE(has(empty.out, "in file: " + dir + "/other/Data/HXFirmware/HX7_Firmware.qhex")) << empty.out;
  const ToolRun plain = run({"-confirmed", "-printFileVer"});
  EXPECT_TRUE(has(plain.out, "in file: ../Data/HXFirmware/HX7_Firmware.qhex")) << plain.out;
  // Without -p and HXRoot the Windows 7 names are looked for in the current folder.
  const ToolRun seven = run({"-confirmed", "-7", "-printFileVer", "-log:" + dir});
  EXPECT_TRUE(has(seven.out, "in file: HX7_Firmware_Win7.qhex\n")) << seven.out;
  EXPECT_TRUE(has(seven.out, "No version information in recovery firmware file: HX7_Firmware_Recovery_Win7.qhex."))
      << seven.out;
  const ToolRun folder = run({"-confirmed", "-p", "/some/where", "-x"});
  EXPECT_TRUE(has(folder.out, "defaults to /some/where/HX7_Firmware.qbin\n")) << folder.out;
}

TEST_F(ProgramCases, NoCameraAndTheDeviceName) {
  describe("none\n");
  const ToolRun none = run(allFiles());
  EXPECT_EQ(none.code, -3) << none.out;
  EXPECT_TRUE(has(none.out, "No HX7 camera found.")) << none.out;
  EXPECT_EQ(run({"-confirmed", "-cmpVer"}).code, -3);

  describe("camera state=" + statePath + "\n");
  makeState({});
  const std::string link =
      "\\\\?\\USB#VID_2F5E&PID_0A80&MI_00#7&000F4241&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
  const std::vector<std::string> names = {"Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right", link};
  for (const std::string& name : names) {
    const ToolRun r = run({"-confirmed", "-cmpVer", "-d", name, "-f", firmwarePath, "-y", qarlimPath});
    EXPECT_EQ(r.code, 1) << name << "\n" << r.out;
  }
  // Another camera's interface is not this one.
  const ToolRun other = run({"-confirmed", "-cmpVer", "-d", "\\\\?\\usb#vid_2f5e&pid_0a80&mi_00#7&00000001&0&0000#{x}"});
  EXPECT_EQ(other.code, -3) << other.out;
}

TEST_F(ProgramCases, PromptsReadOneCharacter) {
  makeState({});
  const CameraFacts before = facts();
  std::vector<std::string> args = allFiles();
  args.erase(args.begin());  // interactive
  const ToolRun no = run(args, "n\n");
  EXPECT_TRUE(has(no.out, "Do you like proceed to update both firmware and QARLIM (Y or N)?")) << no.out;
  EXPECT_TRUE(has(no.out, "Update aborted.")) << no.out;
  EXPECT_TRUE(has(no.out, "Hit enter key to exit...")) << no.out;
  EXPECT_EQ(no.code, 0);
  EXPECT_TRUE(facts().flash == before.flash);
  // Windows 10 here: the Windows 7 question never comes.
  const ToolRun yes = run(args, "y\n");
  EXPECT_FALSE(has(yes.out, "Install windows 8 version")) << yes.out;
  EXPECT_TRUE(has(yes.out, "QARLIM update succeeded.")) << yes.out;
  EXPECT_EQ(yes.code, 0);
  EXPECT_EQ(facts().running, "1.0.72.5");
}

TEST_F(ProgramCases, ASecondInstanceIsRefusedAndAKilledOneBlocksNothing) {
  makeState({});
  // The first waits for its key, holding the mutex.
  int outFd = -1, inFd = -1;
  const pid_t first = start({"-printVer", "-f", firmwarePath, "-y", qarlimPath}, "", outFd, inFd);
  std::string seen;
  char buffer[256];
  while (!has(seen, "Hit enter key to exit...")) {
    const ssize_t n = ::read(outFd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, size_t(n));
  }
  ASSERT_TRUE(has(seen, "Hit enter key to exit...")) << seen;
  const ToolRun second = run({"-confirmed", "-printVer"});
  EXPECT_EQ(second.code, -3);
  EXPECT_TRUE(has(second.out, "FWUpdateM710 is running already")) << second.out;
  ::kill(first, SIGKILL);
  EXPECT_TRUE(finish(first, outFd, inFd).killed);
  const ToolRun third = run({"-confirmed", "-printVer", "-f", firmwarePath, "-y", qarlimPath});
  EXPECT_EQ(third.code, 0) << third.out;
}

TEST_F(ProgramCases, LogFileRecordsTheSteps) {
  makeState({});
  ::mkdir((dir + "/logs").c_str(), 0700);
  ASSERT_EQ(run({"-confirmed", "-printVer", "-f", firmwarePath, "-y", qarlimPath, "-log:" + dir + "/logs"}).code, 0);
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/logs")) {
    EXPECT_EQ(entry.path().extension(), ".log");
    std::ifstream in(entry.path());
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(has(text, "INFO HX - Firmware version in file: " + firmwarePath + " is 1.0.72.5.")) << text;
  EXPECT_TRUE(has(text, "INFO HX - Current Firmware Revision is: 1.0.72.0")) << text;
}

}  // namespace
}  // namespace fwtest
