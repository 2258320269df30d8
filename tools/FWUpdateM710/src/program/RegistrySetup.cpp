/*
 * Checks that a camera plug-in is present and registered, and writes the registry values that
 * attach it to the camera's interfaces and mark those interfaces to be skipped in enumeration.
 * UpdateRegistry runs the two writers in turn and stops at the first failure, while CheckMFT0
 * stands alone and changes nothing. Both writers open a parent key under HKEY_LOCAL_MACHINE, list
 * its children through subKeys and set one value below each child they want. Results are 0 for
 * success, a negative code for a failed check, open or query, and the raw Windows status for a
 * failed write.
 */
#include <filesystem>
#include <string>

#include "ProgramLog.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

constexpr char16_t kClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{E5323777-F976-4f5b-9B55-B94699C46E44}";
// The text stops before the interface number's second digit, so one search matches MI_00, MI_02
// and MI_04 alike. The search is case-sensitive.
constexpr char16_t kCameraInterfaces[] = u"#USB#VID_2F5E&PID_0A80&MI_0";
// Must stay an array: the write below takes its byte count from sizeof, which for a pointer would
// be the pointer's size.
constexpr char16_t kPluginClsid[] = u"{590620BE-78DD-4D53-BF61-2B5754739790}";
constexpr char16_t kRegistration64[] =
    u"SOFTWARE\\Classes\\CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}\\InprocServer32";
// Narrow copy of kRegistration64 for the %s in the log; change both together.
constexpr char kRegistration64Text[] =
    "SOFTWARE\\Classes\\CLSID\\{590620BE-78DD-4D53-BF61-2B5754739790}\\InprocServer32";
// Selects the 64-bit registry view, so a 32-bit build is not redirected to the WOW6432Node branch.
constexpr REGSAM kView = KEY_WOW64_64KEY;

int mapped(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND: return -1005;
    case ERROR_ACCESS_DENIED: return -1002;
    default: return -1001;
  }
}

// Where this build puts the plug-in: the library folder beside the program's folder.
std::string pluginPath() {
  char self[4096];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // A result equal to the buffer size means the path was cut off. The bare file name is then used,
  // which resolves against the current directory.
  if (n == 0 || n >= sizeof self) return "QuorinTavrix3DcameraPlugin.so";
  const std::filesystem::path program(std::string(self, n));
  return (program.parent_path().parent_path() / "lib" / "QuorinTavrix3DcameraPlugin.so").lexically_normal().string();
}

// The sub-key names of an open key; names that cannot be read are left out.
std::vector<std::u16string> subKeys(HKEY key, DWORD count) {
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < count; ++i) {
    WCHAR name[1024];
    // Set again for each name because the call overwrites it with the length found, and a short
    // name would otherwise shrink the room for the next one.
    DWORD length = 1024;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      names.emplace_back(name, length);
  }
  return names;
}

}  // namespace

int CheckMFT0() {
  const std::string file = pluginPath();
  FW_INFO("Checking if mft0 64 exists with path: %s", file.c_str());
  if (GetFileAttributesW(platform::toUtf16(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
    FW_ERROR("MFT0 64 file does not exist");
    return -1004;
  }
  FW_INFO("Checking if mft0 64 exists with path: %s", kRegistration64Text);
  HKEY key = nullptr;
  // Being able to open the key for reading is the whole registration test; no value in it is read.
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistration64, 0, KEY_READ | kView, &key);
  if (status != ERROR_SUCCESS) {
    FW_ERROR("Checking mtf0 64 registry failed with status %d", int(status));
    return mapped(status);
  }
  RegCloseKey(key);
  std::printf("Check setup succeeded!\n");
  return 0;
}

int AddMFT0Filter() {
  FW_INFO("Adding MFT0 key...");
  HKEY classKey = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_READ | kView, &classKey);
  if (status != ERROR_SUCCESS) {
    FW_ERROR("Open MFT0 key failed with status %d", int(status));
    return mapped(status);
  }
  DWORD count = 0;
  status = RegQueryInfoKeyW(classKey, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    FW_ERROR("Query MFT0 key failed with status %d", int(status));
    RegCloseKey(classKey);
    return mapped(status);
  }
  // No interfaces registered counts as success, so callers cannot tell it from a completed write.
  if (count == 0) {
    FW_INFO("No subkeys found");
    RegCloseKey(classKey);
    return 0;
  }
  FW_INFO("Number of subkeys found: %d", int(count));
  int result = 0;
  for (const std::u16string& name : subKeys(classKey, count)) {
    if (name.find(kCameraInterfaces) == std::u16string::npos) continue;
    const std::u16string path = std::u16string(kClassKey) + u"\\" + name + u"\\#GLOBAL\\Device Parameters";
    HKEY key = nullptr;
    // Any failure to open gives -1002 here, even a missing key, unlike the opens that go through
    // mapped. Values already written to earlier interfaces stay in place.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE | kView, &key) != ERROR_SUCCESS) {
      FW_ERROR("Failed to open the subkey");
      result = -1002;
      break;
    }
    // REG_SZ with its terminating zero: 78 bytes.
    status = RegSetValueExW(key, u"CameraPostProcessingPluginCLSID", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(kPluginClsid), DWORD(sizeof kPluginClsid));
    // Closed before the status is examined, so the failure path does not leak the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      FW_ERROR("Failed to add MTF0 key");
      result = int(status);
      break;
    }
  }
  RegCloseKey(classKey);
  return result;
}

// Marks each instance found below one USB interface, for example
// Enum\USB\VID_2F5E&PID_0A80&MI_00\<instance>\Device Parameters. A missing interface key fails
// with -1005, whereas a key without instances returns 0.
int AddHideCamKey(const char16_t* interfaceId) {
  FW_INFO("Adding key to skip device enumeration...");
  const std::u16string deviceKey = std::u16string(u"SYSTEM\\CurrentControlSet\\Enum\\USB\\") + interfaceId;
  HKEY device = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, deviceKey.c_str(), 0, KEY_READ | kView, &device);
  if (status != ERROR_SUCCESS) {
    FW_ERROR("Add key to skip device enumeration failed with status %d", int(status));
    return mapped(status);
  }
  DWORD count = 0;
  status = RegQueryInfoKeyW(device, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    FW_ERROR("Add key to skip device enumeration failed with status %d", int(status));
    RegCloseKey(device);
    return mapped(status);
  }
  if (count == 0) {
    FW_INFO("No subkeys found");
    RegCloseKey(device);
    return 0;
  }
  FW_INFO("Number of subkeys found: %d", int(count));
  int result = 0;
  for (const std::u16string& name : subKeys(device, count)) {
    const std::u16string path = deviceKey + u"\\" + name + u"\\Device Parameters";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE | kView, &key) != ERROR_SUCCESS) {
      FW_ERROR("Failed to open the subkey");
      result = -1002;
      break;
    }
    const DWORD one = 1;
    status = RegSetValueExW(key, u"SkipCameraEnumeration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                            sizeof one);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      FW_ERROR("Failed to add hide camera key key");
      result = int(status);
      break;
    }
  }
  RegCloseKey(device);
  return result;
}

// Nothing is rolled back: if the second step fails, the values from the first remain. A rerun
// simply sets the same values again. With notHideRgb the MI_04 step is skipped, but a value
// written there by an earlier run is not removed.
int UpdateRegistry(bool notHideRgb) {
  int r = AddMFT0Filter();
  if (r != 0) return r;
  r = AddHideCamKey(u"VID_2F5E&PID_0A80&MI_00");
  if (r != 0) {
    FW_ERROR("Failed to add the hide camera key for the VaDu camera.");
    return r;
  }
  r = AddHideCamKey(u"VID_2F5E&PID_0A80&MI_02");
  if (r != 0) {
    FW_ERROR("Failed to add the hide camera key for the depth camera.");
    return r;
  }
  if (notHideRgb) {
    std::printf("Update registry succeeded!\n");
    return 0;
  }
  r = AddHideCamKey(u"VID_2F5E&PID_0A80&MI_04");
  if (r == 0)
    std::printf("Update registry succeeded!\n");
  else
    FW_ERROR("Failed to add the hide camera key for the color camera.");
  return r;
}
