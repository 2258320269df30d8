/*
 * Runs GetSystemPowerStatus against supply folders made up on disk. The fixture points
 * HX_POWER_SUPPLY_ROOT at a temporary folder, so the machine's own supplies don't affect the
 * results. One test walks a table of supply sets and expected fields, and the other covers the two
 * failures and their error codes.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;  // file name to first line

class PowerStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's folders.
        root_ = fs::path(::testing::TempDir()) /
                ("power_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run with the same name may have left.
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("HX_POWER_SUPPLY_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HX_POWER_SUPPLY_ROOT");
        fs::remove_all(root_);
    }
    // Creates one supply folder with a file per map entry. A file left out of the map doesn't
    // exist, which is how the cases below produce unreadable values.
    void add(const std::string& name, const Supply& files) {
        fs::create_directories(root_ / name);
        for (const auto& [file, text] : files) std::ofstream(root_ / name / file) << text << "\n";
    }
    fs::path root_;
};

TEST_F(PowerStatus, SuppliesGiveLineStatusAndCharge) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Supply>> supplies;
        BYTE line;
        BYTE percent;
        BYTE flag;
    };
    // "lots" is rejected as a number, while "180" parses and then fails the range check; both end
    // as 255 for percent and flag. Those two batteries also have no "status" file, so without
    // mains their line status is unknown. A charge of 57 lies between the low and high limits,
    // hence flag 0.
    const std::vector<Case> cases = {
        {"desktop without supplies", {}, 1, 255, 128},
        {"mains on line", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, 1, 255, 128},
        {"mains off line, battery",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "57"}, {"status", "Discharging"}}}},
         0,
         57,
         0},
        {"battery charging, no mains entry",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "90"}, {"status", "Charging"}}}},
         255,
         90,
         1 | 8},
        {"battery discharging, no mains entry",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "3"}, {"status", "Discharging"}}}},
         0,
         3,
         4},
        {"unreadable capacity", {{"BAT0", {{"type", "Battery"}, {"capacity", "lots"}}}}, 255, 255, 255},
        {"capacity above 100", {{"BAT0", {{"type", "Battery"}, {"capacity", "180"}}}}, 255, 255, 255},
        {"one of two mains on line",
         {{"AC0", {{"type", "Mains"}, {"online", "0"}}}, {"AC1", {{"type", "Mains"}, {"online", "1"}}}},
         1,
         255,
         128},
        {"unknown supply types are passed over", {{"usb", {{"type", "USB"}, {"online", "1"}}}}, 1, 255, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one root, so supplies of the previous case must go before the next are
        // added.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [name, files] : c.supplies) add(name, files);
        SYSTEM_POWER_STATUS status{};
        // A failed call ends the whole test, as the fields would mean nothing; a wrong field lets
        // the remaining cases run.
        ASSERT_TRUE(GetSystemPowerStatus(&status));
        EXPECT_EQ(status.ACLineStatus, c.line);
        EXPECT_EQ(status.BatteryLifePercent, c.percent);
        EXPECT_EQ(status.BatteryFlag, c.flag);
    }
}

TEST_F(PowerStatus, UnreadableRootAndNullStatusFail) {
    ::setenv("HX_POWER_SUPPLY_ROOT", (root_ / "missing").c_str(), 1);
    SYSTEM_POWER_STATUS status{};
    EXPECT_FALSE(GetSystemPowerStatus(&status));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The root is still missing here, so getting ERROR_INVALID_PARAMETER shows that the null check
    // comes before the folder is opened.
    EXPECT_FALSE(GetSystemPowerStatus(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
