/*
 * Gives tests of the installer actions an isolated simulated host and helpers to run an action and
 * inspect what it left behind. Before each case the setup creates a private directory, points the
 * simulators at files in it through environment variables and resets their in-process state. A
 * case then prepares registry values or files, passes an action to `run`, and checks the returned
 * code, the captured log lines and the registry. Teardown resets the device simulation and deletes
 * the directory, so nothing may rely on those files afterwards.
 */
#pragma once
// A fresh host for each case: its own registry store, no cameras, no device-node switches, and a
// verbose installer session whose log lines the case reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ltsdkCA2/ltsdkCA2.h"
#include "platform/msi_sim.h"
#include "platform/registry.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"

class ActionTest : public ::testing::Test {
protected:
    struct Run {
        UINT result = 0;
        std::vector<std::string> lines;
    };

    void SetUp() override {
        // Together with the process id this gives every case its own directory, even when several
        // test processes run at once.
        static int n = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("ltsdkca2_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
        std::filesystem::create_directories(dir_);
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // before the next line runs.
        std::ofstream(dir_ / "cameras") << "none\n";
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
    }
    void TearDown() override {
        platform::setupapi::ResetSimulation();
        ::unsetenv("HX_SIMCAM_CONFIG");
        std::filesystem::remove_all(dir_);
    }

    // Runs the action on a session with that CustomActionData (none: not set).
    Run run(UINT (*action)(MSIHANDLE), std::optional<std::u16string> data = std::nullopt, bool verbose = true) {
        Run out;
        platform::msi::SessionOptions options;
        if (data) options.properties[u"CustomActionData"] = *data;
        options.verbose = verbose;
        // The callback refers to the local `out`, so the session has to be closed before this
        // function returns.
        options.log = [&out](std::string_view line) { out.lines.emplace_back(line); };
        MSIHANDLE session = platform::msi::OpenSession(std::move(options));
        out.result = action(session);
        platform::msi::CloseSession(session);
        return out;
    }

    // Compares whole lines; a part of a line does not match.
    static bool has(const Run& run, const std::string& line) {
        for (const auto& l : run.lines)
            if (l == line) return true;
        return false;
    }

    // A string value of HKLM (or another root); none when absent.
    static std::optional<std::u16string> value(const char16_t* key, const char16_t* name, HKEY root = HKEY_LOCAL_MACHINE) {
        WCHAR buffer[512];
        // In bytes, as RegGetValueW expects, so the buffer holds up to 511 characters and the
        // terminator. Any failure, a value of another type included, reads as absent.
        DWORD size = sizeof buffer;
        if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return std::nullopt;
        return std::u16string(buffer);
    }
    static std::optional<std::u16string> rebootMarker() {
        return value(u"SOFTWARE\\Quorin\\TQSDK2014", u"RebootRequired");
    }
    // The assertions need a function returning void, and a failed one leaves only this helper, not
    // the calling test.
    static void setString(const std::u16string& key, const char16_t* name, const std::u16string& text) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }

    // Writes the text into the directory of the case and returns the full path in UTF-16, the form
    // used for action data.
    std::u16string file(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return platform::toUtf16((dir_ / name).string());
    }

    std::filesystem::path dir_;
};
