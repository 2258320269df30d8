// Names the driver transform plug-in in the device parameters of every interface of the attached
// cameras, as the installer does: hxmft0setup
//
// The cameras are enumerated first, so their interfaces' keys exist (the host writes them when a
// camera first arrives); then every interface key of the camera's device id under the camera
// interface class gets CameraPostProcessingPluginCLSID. Exit status: 0 done (also when no camera
// is attached), 1 the registry could not be written.

#include <cstdio>
#include <string>
#include <vector>

#include "mft0/Mft0.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"
#include "platform/registry.h"
#include "platform/strings.h"

int main() {
    if (SUCCEEDED(MFStartup(MF_VERSION))) {
        IMFAttributes* query = nullptr;
        MFCreateAttributes(&query, 1);
        query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        IMFActivate** sources = nullptr;
        UINT32 count = 0;
        if (SUCCEEDED(MFEnumDeviceSources(query, &sources, &count))) {
            for (UINT32 i = 0; i < count; ++i) sources[i]->Release();
            CoTaskMemFree(sources);
        }
        query->Release();
        MFShutdown();
    }
    HKEY cls = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::mf::kCameraInterfaceClassKey, 0, KEY_READ, &cls) != ERROR_SUCCESS) {
        std::printf("No camera interfaces found\n");
        return 0;
    }
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[1024];
        DWORD length = 1024;
        const LSTATUS st = RegEnumKeyExW(cls, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (st == ERROR_MORE_DATA) continue;
        if (st != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(cls);
    const std::u16string clsid = platform::guidToU16String(CLSID_Mft0);
    int written = 0;
    for (const auto& name : names) {
        if (name.find(u"#USB#VID_2F5E&PID_0A80&MI_0") == std::u16string::npos) continue;
        const std::u16string path =
            std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" + name + u"\\#GLOBAL\\Device Parameters";
        HKEY key = nullptr;
        LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        if (st == ERROR_SUCCESS) {
            st = RegSetValueExW(key, platform::mf::kPluginClsidValue, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(clsid.c_str()), DWORD((clsid.size() + 1) * sizeof(WCHAR)));
            RegCloseKey(key);
        }
        if (st != ERROR_SUCCESS) {
            std::fprintf(stderr, "hxmft0setup: cannot write the device parameters of %s (%ld)\n",
                         platform::toUtf8(name).c_str(), long(st));
            return 1;
        }
        ++written;
    }
    std::printf("Driver transform named on %d camera interfaces\n", written);
    return 0;
}
