// The plain module's information exports as an outside program calls them, in a process of its
// own per camera setting: no camera, one camera, a camera whose serial cannot be read; each over a
// table of capacities, compared with the simulated camera's own firmware and serial.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hxtest/ServiceSandbox.h"
#include "platform/registry.h"

namespace {

struct Probe {
    std::map<std::string, std::string> facts;            // firmware, serial, software, count, select0, ...
    std::map<int, std::pair<int, std::string>> answers;  // capacity -> status, text
    std::vector<std::string> logs;
};

Probe RunProbe(const std::string& setting, const std::vector<int>& capacities) {
    hxtest::ServiceSandbox sandbox("camera_info_XXXXXX");
    EXPECT_TRUE(sandbox.ok());
    std::ofstream(sandbox.dir() / "cameras", std::ios::trunc) << "none\n";
    // The module writes its records from ERROR up to the debugger output.
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\Logging", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string level = u"ERROR";
    RegSetValueExW(key, u"libkztcamera_kiv_m710", 0, REG_SZ, reinterpret_cast<const BYTE*>(level.c_str()),
                   static_cast<DWORD>((level.size() + 1) * 2));
    RegCloseKey(key);
    std::vector<std::string> args{HX_INFO_PROBE, HX_CAMERA_MODULE, setting};
    for (int c : capacities) args.push_back(std::to_string(c));
    std::string output;
    EXPECT_EQ(hxtest::RunProgram(args, &output), 0) << output;
    Probe probe;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "gvd") {
            int capacity = 0, status = 0;
            words >> capacity >> status;
            std::string text;
            std::getline(words >> std::ws, text);
            probe.answers[capacity] = {status, text};
        } else if (line.find(": ERROR: ") != std::string::npos) {
            probe.logs.push_back(line);
        } else {
            std::string rest;
            std::getline(words >> std::ws, rest);
            probe.facts[key] = rest;
        }
    }
    return probe;
}

TEST(CameraInfoExports, OneCameraAnswersItsFactsAndCutsThemAtTheCapacity) {
    // The lengths follow from the camera's texts, asked for in a first run.
    const Probe facts = RunProbe("one", {});
    const std::string firmware = "Firmware version: " + facts.facts.at("firmware");
    const std::string software = "Software version: " + facts.facts.at("software");
    const std::string serial = "Serial number: " + facts.facts.at("serial");
    const std::string whole = firmware + "|" + software + "|" + serial + "|";
    const int exact = static_cast<int>(whole.size()) + 1;
    const int firmwareOnly = static_cast<int>(firmware.size()) + 3;
    const Probe probe = RunProbe("one", {1, 2, firmwareOnly, exact - 1, exact, 512});
    EXPECT_EQ(probe.facts.at("count"), "1");
    EXPECT_EQ(probe.facts.at("select0"), "0");
    EXPECT_EQ(probe.facts.at("select1"), "-102");
    EXPECT_EQ(probe.facts.at("null"), "-3");
    const struct {
        int capacity;
        int status;
        std::string prefix;  // what the buffer must start with
        bool whole;          // and is exactly that
    } rows[] = {
        {1, -3, "#########", true},  // nothing written
        {2, -3, "", true},           // only the cut item's zero
        {firmwareOnly, -3, firmware + "|", false},
        {exact - 1, -3, firmware + "|" + software + "|", false},
        {exact, 0, whole, true},
        {512, 0, whole, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.capacity);
        const auto& [status, text] = probe.answers.at(row.capacity);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(text.rfind("OVERRUN", 0), std::string::npos) << text;
        EXPECT_EQ(text.substr(0, row.prefix.size()), row.prefix) << text;
        if (row.whole) {
            EXPECT_EQ(text, row.prefix);
        }
    }
}

TEST(CameraInfoExports, ACameraWithoutAReadableSerialGivesTwoItems) {
    const Probe probe = RunProbe("noserial", {512});
    EXPECT_EQ(probe.facts.at("count"), "1");
    const auto& [status, text] = probe.answers.at(512);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "Firmware version: " + probe.facts.at("firmware") +
                        "|Software version: " + probe.facts.at("software") + "|");
}

TEST(CameraInfoExports, WithoutACameraTheAnswerIsDeviceFailed) {
    const Probe probe = RunProbe("none", {512});
    EXPECT_EQ(probe.facts.at("count"), "0");
    EXPECT_EQ(probe.facts.at("select0"), "0");
    EXPECT_EQ(probe.answers.at(512).first, -201);
    bool logged = false;
    for (const std::string& line : probe.logs)
        logged =
            logged || (line.find(": ERROR: sdk_info_m710: ") != std::string::npos &&
                       line.find("Error while creating HXAPI - Error opening device") != std::string::npos);
    EXPECT_TRUE(logged) << probe.logs.size() << " records";
}

}  // namespace
