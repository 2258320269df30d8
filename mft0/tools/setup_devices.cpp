// Looks for the attached cameras once, as the host does when they arrive: hxmft0setup
//
// The first arrival of a camera leaves its interfaces' keys in the registry, which the registry
// set-up of the firmware tool (FWUpdateM710 -updateRegistry) then names the driver transform in;
// the run and test commands call this first. Exit status 0; it prints how many camera sources
// were found.

#include <cstdio>

#include "platform/com.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"

int main() {
    UINT32 count = 0;
    if (SUCCEEDED(MFStartup(MF_VERSION))) {
        IMFAttributes* query = nullptr;
        MFCreateAttributes(&query, 1);
        query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        IMFActivate** sources = nullptr;
        if (SUCCEEDED(MFEnumDeviceSources(query, &sources, &count))) {
            for (UINT32 i = 0; i < count; ++i) sources[i]->Release();
            CoTaskMemFree(sources);
        }
        query->Release();
        MFShutdown();
    }
    std::printf("Camera sources found: %u\n", unsigned(count));
    return 0;
}
