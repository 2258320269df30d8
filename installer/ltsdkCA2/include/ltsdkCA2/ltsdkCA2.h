#pragma once
// The installer's custom-action library: one export per action, each taking the installer's session
// handle and returning the installer's result (0 or an error; Win32 errors as 0x8007xxxx).

#include <cstdint>

#include "platform/msi.h"

#define LTSDKCA2_EXPORT __attribute__((visibility("default")))

extern "C" {
// Sets the session property of the same name to "1" when a known USB camera of another maker is in
// the hardware profile, else "0".
LTSDKCA2_EXPORT UINT _50A0E8B7_115D_44DA_A9BE_329990124DFB(MSIHANDLE install);
// Virtual camera and virtual bus devices; CustomActionData: the INF's full path.
LTSDKCA2_EXPORT UINT AddDeviceCA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT AddDeviceM540CA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT UpdateDriverCA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT UpdateDriverM540CA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT DelDeviceCA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT DelDeviceM540CA(MSIHANDLE install);
// The driver-transform value on the camera's depth interfaces.
LTSDKCA2_EXPORT UINT AddMFT0RegistryCA(MSIHANDLE install);
LTSDKCA2_EXPORT UINT RemoveMFT0RegistryCA(MSIHANDLE install);
// CustomActionData: the service's name.
LTSDKCA2_EXPORT UINT DelServiceCA(MSIHANDLE install);
// CustomActionData: a COM server's AppID, a GUID with or without braces.
LTSDKCA2_EXPORT UINT AllowLaunchFromLocalSystemCA(MSIHANDLE install);
}

// What UpdateMFT0RegistryValue does on each selected interface; any other value only opens and
// closes their keys.
enum class RegistryAction : uint32_t { Add = 0, Remove = 1 };

// Exported under its type-encoding name. Logs through the kit without opening a context of its own.
LTSDKCA2_EXPORT uint32_t UpdateMFT0RegistryValue(RegistryAction action);
