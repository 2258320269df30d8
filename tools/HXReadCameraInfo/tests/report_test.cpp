// The camera information program run as a process against simulated cameras; its report is
// compared with one built from the cameras' factory data.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ReadCameraInfo.h"
#include "hxapi/HXCameraHeadContents.h"
#include "simcam/Camera.h"
#include "simcam/FactoryImage.h"
#include "simcam/VideoCamera.h"
#include "simcam/Wire.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigVariable = "HX_SIMCAM_CONFIG";

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One attached camera as the report should show it.
struct Attached {
    std::string firmware;
    HXCameraHeadContents head;
};

Attached factoryCamera(uint32_t serial, const std::string& firmware) {
    Attached camera{firmware, {}};
    const auto block = simcam::factoryHeadBlock(serial);
    std::memcpy(&camera.head, block.data(), sizeof camera.head);
    return camera;
}

// Written from the report's layout, the type names and time text from the functions their own
// tests check.
std::string expectedReport(const std::vector<Attached>& cameras) {
    std::ostringstream out;
    out << "Number of HX Cameras Detected " << cameras.size() << "\n";
    for (const Attached& c : cameras) {
        const HXCameraHeadContents& h = c.head;
        out << "\nSerial number " << h.serialNumber << " data: \n";
        out << "HXAPI version:           " << HX_LIBRARY_VERSION << "\n\n";
        out << "Camera:                  " << (h.prq == 1 ? "PRQ" : "non-PRQ") << "\n";
        out << "Serial number:           " << h.serialNumber << "\n";
        out << "Firmware version:        " << c.firmware << "\n";
        out << "OEM ID:                  " << h.oemId << "\n";
        out << "Info contents version:   " << h.headVersion << "\n";
        out << "Module Version:          " << int{h.moduleModelNumber[0]} << "."
            << int{h.moduleModelNumber[1]} << "." << int{h.moduleModelNumber[2]} << "."
            << int{h.moduleModelNumber[3]} << "\n";
        out << "Imager Model number:     " << h.imagerModelNumber << "\n";
        out << "Module Revision number:  " << h.moduleRevisionNumber << "\n";
        out << "Calibrated on:           " << FormatCalibrationTime(h.calibrationDate) << "\n\n";
        out << "Emitter type:            ";
        EmitterTypeName(out, h.emitterType) << "\n\n";
        out << "Lens type:               ";
        LensTypeName(out, h.lensType) << "\n";
        out << "Lens coating type:       ";
        LensCoatingTypeName(out, h.lensCoatingType) << "\n";
        out << "Nominal baseline:        " << h.nominalBaseline << " mm\n\n";
        out << "Third lens type:         ";
        LensTypeName(out, h.lensTypeThird) << "\n";
        out << "Third lens coating type: ";
        LensCoatingTypeName(out, h.lensCoatingTypeThird) << "\n";
        out << "Third nominal baseline:  " << h.nominalBaselineThird << " mm\n\n";
        if (h.platformCameraSupport != 0) {
            out << "  Platform camera support:   " << int{h.platformCameraSupport} << "\n";
            out << "  Platform camera focus:     " << h.platformCameraFocus << "\n";
            out << "  Platform nominal baseline: " << h.nominalBaselinePlatform[0] << ","
                << h.nominalBaselinePlatform[1] << "," << h.nominalBaselinePlatform[2] << " mm\n";
            out << "  Platform lens type:        ";
            LensTypeName(out, h.lensTypePlatform) << "\n";
            out << "  Platform imager type:      " << int32_t{h.imagerTypePlatform} << "\n\n";
        }
    }
    return out.str();
}

class ReadCameraInfoReport : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(testing::TempDir()) / "readcamerainfo.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    fs::path writeConfig(const std::string& text) {
        const fs::path path = dir_ / "cameras.txt";
        std::ofstream(path) << text;
        return path;
    }

    // Runs the program in the test's directory with standard input at end of file, so a wait for
    // a key ends at once; `config` null leaves the host with its default camera.
    ToolRun runTool(const std::optional<fs::path>& config) {
        ToolRun run;
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, kConfigVariable, std::strlen(kConfigVariable)) != 0 ||
                (*e)[std::strlen(kConfigVariable)] != '=') {
                variables.emplace_back(*e);
            }
        }
        if (config) variables.push_back(std::string(kConfigVariable) + "=" + config->string());
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);

        const fs::path outPath = dir_ / "stdout.txt", errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        char program[] = HX_READ_CAMERA_INFO;
        char* argv[] = {program, nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
            return run;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = readFile(outPath);
        run.err = readFile(errPath);
        return run;
    }

    fs::path dir_;
};

TEST_F(ReadCameraInfoReport, DefaultCameraOfANewMachine) {
    const simcam::CameraConfig defaults;
    const ToolRun run = runTool(std::nullopt);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expectedReport({factoryCamera(defaults.serial, simcam::VideoHost::kReleasedFirmware)}));
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(ReadCameraInfoReport, TwoCamerasInAttachOrder) {
    const ToolRun run =
        runTool(writeConfig("camera serial=2000003 firmware=1.0.80.1\n"
                            "camera serial=1000002 firmware=1.0.72.0\n"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              expectedReport({factoryCamera(2000003, "1.0.80.1"), factoryCamera(1000002, "1.0.72.0")}));
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(ReadCameraInfoReport, NoCameraSaysSoAndEndsWithoutWaiting) {
    const ToolRun run = runTool(writeConfig("none\n"));
    EXPECT_EQ(run.out, "Number of HX Cameras Detected 0\n");
    EXPECT_EQ(run.err, "");  // no prompt for a key
    EXPECT_EQ(run.exitCode, 0);
}

// A module whose head block carries a platform camera, the PRQ mark, signed and unsigned extremes
// and type numbers this program has no name for.
TEST_F(ReadCameraInfoReport, PlatformCameraAndUnnamedTypes) {
    const fs::path state = dir_ / "edited.state";
    simcam::CameraConfig config;
    config.serial = 1000005;
    config.firmwareVersion = "1.0.75.3";
    Attached expected = factoryCamera(config.serial, config.firmwareVersion);
    {
        auto camera = simcam::Camera::openPersistent(state.string(), config);
        ASSERT_TRUE(camera);
        HXCameraHeadContents& h = expected.head;
        h.prq = 1;
        h.oemId = -5;
        h.imagerModelNumber = 4000000000u;
        h.moduleRevisionNumber = 9;
        h.moduleModelNumber[0] = 2, h.moduleModelNumber[1] = 255, h.moduleModelNumber[2] = 0;
        h.moduleModelNumber[3] = 17;
        h.calibrationDate = 0.5;
        h.emitterType = static_cast<HXEmitterType>(7);
        h.lensType = static_cast<HXLensType>(12);
        h.lensCoatingType = HX_LENS_COATING_IR_PASS;
        h.nominalBaseline = -3;
        h.lensTypeThird = HX_LENS_HX6237;
        h.lensCoatingTypeThird = HX_LENS_COATING_IR_PASS_859_43;
        h.nominalBaselineThird = 40;
        h.platformCameraSupport = 1;
        h.platformCameraFocus = -12;
        h.nominalBaselinePlatform[0] = 10, h.nominalBaselinePlatform[1] = -20,
        h.nominalBaselinePlatform[2] = 30;
        h.lensTypePlatform = HX_LENS_PENTAR2514;
        h.imagerTypePlatform = HX_IMAGER_PLT8858;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&h);
        camera->writeFlashRaw(simcam::kCalibrationSlot + simcam::kModuleInfoOffset,
                              std::vector<uint8_t>(bytes, bytes + sizeof h));
        ASSERT_TRUE(camera->flush());
    }
    const ToolRun run = runTool(writeConfig("camera state=" + state.string() + "\n"));
    EXPECT_EQ(run.err, "");
    const std::string report = expectedReport({expected});
    EXPECT_EQ(run.out, report);
    // The texts the edge cases call for, spelt out once.
    EXPECT_NE(report.find("Calibrated on:           1970-01-01 00:00:00.50 UTC\n"), std::string::npos);
    EXPECT_NE(report.find("Lens type:               Other lens type (12), application needs update\n"),
              std::string::npos);
    EXPECT_NE(report.find("  Platform nominal baseline: 10,-20,30 mm\n"), std::string::npos);
    EXPECT_EQ(run.exitCode, 0);
}

// Neither copy of the first camera's module information reads back: one line says so, nothing of
// it is printed and the second camera (not the first again) is reported; a zeroed working copy
// gives way to a sound recovery copy.
TEST_F(ReadCameraInfoReport, UnreadableAndZeroedModuleInformation) {
    const fs::path unreadable = dir_ / "unreadable.state", zeroed = dir_ / "zeroed.state";
    for (const auto& [path, serial] : {std::pair{unreadable, 1000011u}, std::pair{zeroed, 1000012u}}) {
        simcam::CameraConfig config;
        config.serial = serial;
        auto camera = simcam::Camera::openPersistent(path.string(), config);
        ASSERT_TRUE(camera);
        camera->writeFlashRaw(simcam::kCalibrationSlot + simcam::kModuleInfoOffset, std::vector<uint8_t>(2044, 0));
        if (path == unreadable)
            camera->writeFlashRaw(simcam::kRecoveryCalibrationSlot, std::vector<uint8_t>(4096, 0xFF));
        ASSERT_TRUE(camera->flush());
    }
    const ToolRun run = runTool(writeConfig("camera state=" + unreadable.string() + "\ncamera state=" +
                                            zeroed.string() + "\n"));
    EXPECT_EQ(run.err, "");
    const std::string second = expectedReport({factoryCamera(1000012, simcam::CameraConfig{}.firmwareVersion)});
    EXPECT_EQ(run.out, "Number of HX Cameras Detected 2\n\nCamera 0: no readable module information\n" +
                           second.substr(second.find('\n') + 1));
    EXPECT_EQ(run.exitCode, 1);
}

// The second camera is the one read; what its flash holds decides whether it can be opened as the
// camera listed at index 1 (cameras are opened by serial number) or gets a line of its own. The
// first camera is reported in full whenever it can be told apart.
TEST_F(ReadCameraInfoReport, TheSecondCameraIsOpenedAsTheOneListedOrNotAtAll) {
    constexpr uint32_t kFirst = 1000021, kSecond = 1000022;
    const std::string firmware = simcam::CameraConfig{}.firmwareVersion;
    const std::string first = expectedReport({factoryCamera(kFirst, firmware)});
    const std::string firstBody = first.substr(first.find('\n') + 1);
    const std::string second = expectedReport({factoryCamera(kSecond, firmware)});
    struct Case {
        const char* name;
        std::optional<uint32_t> workingSerial;   // module information of slot 0 given this serial
        bool zeroWorking;                        // slot 0's module information zeroed
        std::optional<uint32_t> recoveryVersion; // recovery copy's head version set to this
        std::string out;
        int exitCode;
    };
    const Case cases[] = {
        {"distinct serials", std::nullopt, false, std::nullopt,
         "Number of HX Cameras Detected 2\n" + firstBody + second.substr(second.find('\n') + 1), 0},
        // Opening by 1000021 twice would report the first camera twice.
        {"serial of the first", kFirst, false, std::nullopt,
         "Number of HX Cameras Detected 2\n\nCamera 0: serial number 1000021 is listed for more than one "
         "camera\n\nCamera 1: serial number 1000021 is listed for more than one camera\n",
         1},
        // The recovery copy holds its serial number but fails its checks: nothing of it is printed.
        {"recovery copy fails its checks", std::nullopt, true, 0u,
         "Number of HX Cameras Detected 2\n" + firstBody + "\nCamera 1: no readable module information\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path firstState = dir_ / "first.state", secondState = dir_ / "second.state";
        fs::remove(firstState), fs::remove(secondState);
        for (const auto& [path, serial] : {std::pair{firstState, kFirst}, std::pair{secondState, kSecond}}) {
            simcam::CameraConfig config;
            config.serial = serial;
            auto camera = simcam::Camera::openPersistent(path.string(), config);
            ASSERT_TRUE(camera);
            if (serial == kSecond) {
                HXCameraHeadContents head = factoryCamera(kSecond, firmware).head;
                const auto* bytes = reinterpret_cast<const uint8_t*>(&head);
                if (c.workingSerial) {
                    head.serialNumber = *c.workingSerial;
                    camera->writeFlashRaw(simcam::kCalibrationSlot + simcam::kModuleInfoOffset,
                                          std::vector<uint8_t>(bytes, bytes + sizeof head));
                }
                if (c.zeroWorking)
                    camera->writeFlashRaw(simcam::kCalibrationSlot + simcam::kModuleInfoOffset,
                                          std::vector<uint8_t>(2044, 0));
                if (c.recoveryVersion) {
                    head.headVersion = *c.recoveryVersion;
                    camera->writeFlashRaw(simcam::kRecoveryCalibrationSlot + simcam::kModuleInfoOffset,
                                          std::vector<uint8_t>(bytes, bytes + sizeof head));
                }
            }
            ASSERT_TRUE(camera->flush());
        }
        const ToolRun run = runTool(writeConfig("camera state=" + firstState.string() + "\ncamera state=" +
                                                secondState.string() + "\n"));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
}

// The first failing call ends the program: its report on standard error, a prompt, exit 1, and
// the cameras after it are not reported.
TEST_F(ReadCameraInfoReport, FailedCallEndsTheRun) {
    const ToolRun run =
        runTool(writeConfig("camera serial=1000007 firmware=1.0.40.0\n"
                            "camera serial=1000008\n"));
    EXPECT_EQ(run.out, "Number of HX Cameras Detected 2\n\nSerial number 1000007 data: \n");
    // The library's logger, never configured here, may complain on standard error first.
    const std::regex report(
        "(log4cxx: [^\n]*\n)*"
        "\nHXAPI call failed at ReadCameraInfo:[0-9]+!"
        "\n  status:  HX_FIRMWARE_OUT_OF_DATE"
        "\n  details: [^\n]*1\\.0\\.40\\.0[^\n]*\n"
        "\n hit return to exit \n");
    EXPECT_TRUE(std::regex_match(run.err, report)) << run.err;
    EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
