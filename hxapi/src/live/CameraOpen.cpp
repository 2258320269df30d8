// Helpers of opening and probing that stand on their own: the version texts and the head repair.
// The playback object uses the version helpers too.

#include "live/CameraOpen.h"

#include <cstddef>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

// FileVersion of the library's own version resource; std::runtime_error on failure.
std::string getSoftwareVersion() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&getSoftwareVersion), &module);
    char path[2048] = {};
    GetModuleFileNameA(module, path, sizeof path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0)
        throw std::runtime_error("Unable to obtain software version (GetFileVersionInfoSize() failed).");
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(path, handle, size, block.data())) {
        throw std::runtime_error("Unable to obtain software version (GetFileVersionInfo() failed).");
    }
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length) || !value) {
        throw std::runtime_error("Unable to obtain software version (VerQueryValue() failed).");
    }
    // The length counts the terminating zero.
    const char* text = static_cast<const char*>(value);
    return std::string(text, strnlen(text, length));
}

void parseFirmwareVersion(const std::string& text, int& a, int& b, int& c, int& d) {
    std::string blanks = text;
    for (char& ch : blanks) {
        if (ch == '.') ch = ' ';
    }
    std::istringstream in(blanks);
    int values[4] = {};
    for (int& v : values) {
        if (!(in >> v)) throw std::runtime_error("Malformed version string: " + blanks);
    }
    a = values[0];
    b = values[1];
    c = values[2];
    d = values[3];
}

void repairCameraHead(HXCameraHeadContents& head) {
    if (head.headVersion < 10 || head.oemId == -1) head.oemId = 0;
    if (head.headVersion < 11) {
        head.platformCameraFocus = 0;
        // Copied, not referenced: the packed field stands at an odd offset.
        const int32_t noBaseline[3] = {};
        std::memcpy(reinterpret_cast<unsigned char*>(&head) + offsetof(HXCameraHeadContents, nominalBaselinePlatform),
                    noBaseline, sizeof noBaseline);
        head.lensTypePlatform = HX_LENS_UNKNOWN;
        head.imagerTypePlatform = HX_IMAGER_UNKNOWN;
    }
    if (head.headVersion < 12) head.platformCameraSupport = 0;
}
