#pragma once
// The firmware update program run as a process: a persistent simulated camera (a state file named
// by the camera description), a private registry, runtime folder and tool state, the signing key
// the program trusts, and the three files it writes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "CameraFixture.h"
#include "simcam/Wire.h"

extern char** environ;

namespace fwtest {

constexpr uint32_t kDirectory = 0xA0000, kCompanionArea = 0x60000;
constexpr uint32_t kImageQarlimWord = 0x00004620;  // 0.0.70.32

struct ToolRun {
  int code = -1000;  // the exit code as the program returned it (sign restored)
  bool killed = false;
  std::string out;
};

// Every flash fact a test looks at afterwards, read from the state file.
struct CameraFacts {
  bool boots = false;          // some firmware runs (the camera can stream)
  bool bootsRecovery = false;  // the main partition does not boot
  std::string running;         // the version the running firmware names
  uint32_t qarlimWord = 0;
  Bytes flash;
};

class ProgramFixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "fwprogram.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir = pattern;
    ::mkdir((dir + "/run").c_str(), 0700);
    const std::string key = dir + "/key.bin";
    std::ofstream(key, std::ios::binary)
        .write(reinterpret_cast<const char*>(toolKey().block.data()), std::streamsize(kKeyBlockSize));
    statePath = dir + "/camera.state";
    describe("camera state=" + statePath + "\n");
    env = {{"HX_FIRMWARE_KEY", key},
           {"HX_FIRMWARE_STATE_DIR", dir + "/state"},
           {"HX_REGISTRY_PATH", dir + "/registry"},
           {"HX_RUNTIME_DIR", dir + "/run"},
           {"HX_SIMCAM_CONFIG", dir + "/cameras.txt"}};
    // log4cxx 1.0 deletes a rolling appender's private state through the wrong type when the
    // program ends after "-log:": harmless, but AddressSanitizer stops on it in sanitizer builds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "new_delete_type_mismatch=0";
    firmwarePath = writeFile("fw.qhex", firmware.hexText(Firmware::Signing::Good));
    recoveryPath = writeFile("rec.qhex", recovery.hexText(Firmware::Signing::None));
    qarlimPath = writeFile("image.qbin", companionFile());
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  void describe(const std::string& text) { std::ofstream(dir + "/cameras.txt") << text; }

  std::string writeFile(const std::string& name, const std::string& text) { return writeFileIn(dir, name, text); }
  std::string writeFile(const std::string& name, const Bytes& bytes) {
    return writeFileIn(dir, name, std::string(bytes.begin(), bytes.end()));
  }

  // The companion file: a factory camera's area naming version 0.0.70.32.
  static Bytes companionFile() {
    auto source = simcam::Camera::create({});
    Bytes image = source->readFlash(kDirectory, kCompanionArea);
    std::memcpy(image.data() + 24, &kImageQarlimWord, 4);
    const std::string text = "0.0.70.32";
    const Bytes digest = sha256(image.data(), image.size());
    Bytes file(4 + text.size() + 32, 0);
    file[0] = uint8_t(text.size());
    std::memcpy(file.data() + 4, text.data(), text.size());
    std::memcpy(file.data() + 4 + text.size(), digest.data(), 32);
    file.insert(file.end(), image.begin(), image.end());
    return file;
  }

  // The camera of the state file, made (or changed) here and saved when the function returns.
  void makeState(simcam::CameraConfig config, const std::function<void(simcam::Camera&)>& edit = {}) {
    std::remove(statePath.c_str());
    auto camera = simcam::Camera::openPersistent(statePath, config);
    ASSERT_TRUE(camera);
    if (edit) edit(*camera);
  }
  CameraFacts facts() const {
    CameraFacts f;
    auto camera = simcam::Camera::openPersistent(statePath);
    if (!camera) return f;
    f.flash = camera->readFlash(0, simcam::kFlashSize);
    f.boots = camera->runsFirmware();
    f.bootsRecovery = (camera->statusWord() & simcam::kStatusRecoveryBooted) != 0;
    std::memcpy(&f.qarlimWord, f.flash.data() + kDirectory + 24, 4);
    for (uint32_t base : {0u, 0x50000u}) {
      if (f.bootsRecovery != (base != 0)) continue;
      const char* at = reinterpret_cast<const char*>(f.flash.data() + base + kManifestSize + 8);
      f.running.assign(at, strnlen(at, 16));
    }
    return f;
  }

  // Starts the program with these arguments; its standard input reads `input`, its standard output
  // and error come through one pipe.
  pid_t start(const std::vector<std::string>& args, const std::string& input, int& outFd, int& inFd,
              const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> variables;
    std::map<std::string, std::string> all = env;
    for (const auto& [k, v] : extra) all[k] = v;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!all.count(name) && name != "HXRoot" && name != "HXROOT") variables.push_back(entry);
    }
    for (const auto& [k, v] : all) variables.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (!input.empty()) {
      EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    }
    outFd = out[0];
    inFd = in[1];
    return pid;
  }
  static ToolRun finish(pid_t pid, int outFd, int inFd, std::string out = {}) {
    ToolRun run;
    ::close(inFd);
    char buffer[4096];
    for (ssize_t n; (n = ::read(outFd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, size_t(n));
    }
    ::close(outFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.killed = WIFSIGNALED(status);
    run.code = WIFEXITED(status) ? int(int8_t(WEXITSTATUS(status))) : -1000;
    run.out = std::move(out);
    return run;
  }
  // Runs the program to its end; standard input holds `input` and then ends.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = {},
          const std::map<std::string, std::string>& extra = {}) {
    int outFd = -1, inFd = -1;
    const pid_t pid = start(args, input, outFd, inFd, extra);
    return finish(pid, outFd, inFd);
  }

  std::vector<std::string> allFiles() const {
    return {"-confirmed", "-f", firmwarePath, "-g", recoveryPath, "-y", qarlimPath};
  }

  const Firmware firmware = Firmware::make("1.0.72.5", 0x3000, 0xC000, 21);
  const Firmware recovery = Firmware::make("2.0.72.5", 0x2000, 0x6000, 22);
  std::map<std::string, std::string> env;
  std::string program = FWUPDATE_PROGRAM;
  std::string dir, statePath, firmwarePath, recoveryPath, qarlimPath;
};

// The exit codes as a process reports them: the low eight bits, signed.
inline int exitCode(int code) { return int(int8_t(code & 0xFF)); }

}  // namespace fwtest
