#pragma once
// The system's power status, read from the kernel's power supply classes.

#include "platform/types.h"

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;          // 0 off line, 1 on line, 255 unknown
    BYTE BatteryFlag;           // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
    BYTE BatteryLifePercent;    // 0 to 100, 255 unknown
    BYTE SystemStatusFlag;      // 0: no battery saver
    DWORD BatteryLifeTime;      // seconds left, (DWORD)-1 unknown
    DWORD BatteryFullLifeTime;  // (DWORD)-1 unknown
};
using LPSYSTEM_POWER_STATUS = SYSTEM_POWER_STATUS*;

// Reads every supply below the folder HX_POWER_SUPPLY_ROOT names (default /sys/class/power_supply):
// a "Mains" supply gives the AC line status from its "online" file; the first "Battery" its
// "capacity" and "status". Without a mains supply a machine without battery is on line, one with a
// discharging battery off line, otherwise unknown. FALSE with ERROR_INVALID_PARAMETER for a null
// status, ERROR_PATH_NOT_FOUND when the folder cannot be read.
BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);
