/*
 * Builds a power status from small text files, one folder per supply. A single pass over the root
 * folder gathers the mains state and the first battery's charge and state, and the status fields
 * are derived only after the folder is closed. Files that are missing or malformed don't fail the
 * call; they end up as unknown values.
 */
#include "platform/power.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/errors.h"

namespace {

// A file that can't be opened gives an empty string, which matches no supply type and which
// smallNumber turns into -1.
std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A decimal number of at most three digits, or -1.
int smallNumber(const std::string& text) {
    // The length limit also keeps std::stoi in range, and the digit check keeps it from throwing
    // on other text.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(text);
}

}  // namespace

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* setting = std::getenv("HX_POWER_SUPPLY_ROOT");
    // A variable set to an empty string counts as unset.
    const std::string root = setting && *setting ? setting : "/sys/class/power_supply";
    DIR* folder = ::opendir(root.c_str());
    if (!folder) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    int mains = -1;
    bool battery = false;
    int percent = -1;
    std::string batteryState;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string supply = root + "/" + name + "/";
        const std::string type = firstLine(supply + "type");
        if (type == "Mains") {
            const int online = smallNumber(firstLine(supply + "online"));
            // An unreadable "online" leaves mains as it was, so a mains supply without a usable
            // value counts as no mains at all.
            if (online >= 0 && mains != 1) mains = online ? 1 : 0;  // any mains supply on line counts
        } else if (type == "Battery" && !battery) {
            // Set before the files are read, so a battery with an unreadable capacity still counts
            // as present. With several batteries, the one readdir returns first wins.
            battery = true;
            percent = smallNumber(firstLine(supply + "capacity"));
            batteryState = firstLine(supply + "status");
        }
    }
    ::closedir(folder);

    BYTE line = 255;
    if (mains >= 0)
        line = static_cast<BYTE>(mains);
    else if (!battery)
        line = 1;
    else if (batteryState == "Discharging")
        line = 0;
    status->ACLineStatus = line;
    status->BatteryLifePercent = battery && percent >= 0 && percent <= 100 ? static_cast<BYTE>(percent) : 255;
    // The order of the tests matters: 3 percent gives 4 because it is compared with 5 before 33.
    // From 33 to 66 the level adds no bit, and 90 while charging gives 1 | 8 = 9. An unknown
    // charge gives 255 without a charging bit.
    if (!battery)
        status->BatteryFlag = 128;
    else if (status->BatteryLifePercent == 255)
        status->BatteryFlag = 255;
    else
        status->BatteryFlag = static_cast<BYTE>((percent > 66   ? 1
                                                 : percent < 5  ? 4
                                                 : percent < 33 ? 2
                                                                : 0) |
                                                (batteryState == "Charging" ? 8 : 0));
    status->SystemStatusFlag = 0;
    status->BatteryLifeTime = DWORD(-1);
    status->BatteryFullLifeTime = DWORD(-1);
    return TRUE;
}
