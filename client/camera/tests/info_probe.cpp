// Loads the plain camera module by path and calls its three information exports, as an outside
// tool does. Usage: camera_info_probe MODULE none|one|noserial CAPACITY...
// With "one" or "noserial" it attaches its own simulated camera first (the description file names
// none); "noserial" erases both copies of the camera's module information. Prints the camera's
// own facts, then the exports' answers with U+0001 shown as '|', and the module's log records.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hxapi/HXAPI.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Wire.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // The module's records, which the registry sends to the debugger output (standard error), go
    // with the answers.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    const std::string setting = argv[2];
    if (setting != "none") {
        auto camera = simcam::Camera::create();
        if (setting == "noserial") {
            camera->writeFlashRaw(simcam::kCalibrationSlot, std::vector<uint8_t>(4096, 0xFF));
            camera->writeFlashRaw(simcam::kRecoveryCalibrationSlot, std::vector<uint8_t>(4096, 0xFF));
        }
        if (!simcam::CameraRegistry::instance().attach(camera)) return 3;
        std::printf("firmware %s\nserial %u\n", camera->firmwareVersion().c_str(), camera->serial());
    }
    // The library names its version once it has probed a camera.
    if (HXAPI* library = HXCreate(HX_PLATFORM_LIVE)) {
        if (setting != "none" && library->openDevice(-1) && library->probeConfiguration())
            std::printf("software %s\n", library->getSoftwareVersionString());
        HXDestroy(library);
    }

    HMODULE module = LoadLibraryW(platform::toUtf16(argv[1]).c_str());
    if (!module) return 4;
    auto count = reinterpret_cast<int (*)()>(GetProcAddress(module, "Info_GetNumberDevices"));
    auto select = reinterpret_cast<int32_t (*)(unsigned)>(GetProcAddress(module, "Info_SelectDevice"));
    auto query = reinterpret_cast<int32_t (*)(char16_t*, int)>(GetProcAddress(module, "Info_QueryGVD"));
    if (!count || !select || !query) return 5;
    std::printf("count %d\nselect0 %d\nselect1 %d\n", count(), select(0), select(1));
    std::printf("null %d\n", query(nullptr, 100));
    for (int i = 3; i < argc; ++i) {
        const int capacity = std::atoi(argv[i]);
        std::u16string buffer(static_cast<size_t>(capacity) + 8, u'#');
        const int32_t status = query(buffer.data(), capacity);
        std::u16string text = buffer.substr(0, buffer.find(u'\0'));
        for (char16_t& c : text)
            if (c == u'\x0001') c = u'|';
        // Past the capacity nothing may be written.
        const bool beyond =
            buffer.find_first_not_of(u'#', static_cast<size_t>(capacity)) != std::u16string::npos;
        std::printf("gvd %d %d %s%s\n", capacity, status, beyond ? "OVERRUN " : "",
                    platform::toUtf8(text).c_str());
    }
    return 0;
}
