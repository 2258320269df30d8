// libFuzzer entry for the simulated cameras' description file (HX_SIMCAM_CONFIG). Every camera the
// parser keeps must be one the host can attach (three sources once each, at most 16 cameras), and
// every refused line must be named once by its number. Texts naming no saved state (which would
// make files wherever the text says) are also applied through the file, as a program would.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "simcam/VideoCamera.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void checkCamera(const simcam::VideoHost::CameraLine& camera) {
    using simcam::SourceKind;
    const auto& order = camera.options.order;
    auto count = [&](SourceKind k) { return std::count(order.begin(), order.end(), k); };
    if (count(SourceKind::Depth) != 1 || count(SourceKind::LeftRight) != 1 || count(SourceKind::Third) != 1 ||
        count(SourceKind::Unclassified) > 1)
        fault("a kept camera has an unusable source order", std::to_string(order.size()) + " sources");
    if (camera.firmware && (camera.firmware->empty() || camera.firmware->size() > 16))
        fault("a kept camera has a bad firmware text", *camera.firmware);
}

void checkErrors(const std::string& text, const std::string& errors) {
    size_t lines = 0;
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) ++lines;
    }
    std::istringstream in(errors);
    size_t last = 0;
    for (std::string line; std::getline(in, line);) {
        unsigned long number = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "line %lu: %n", &number, &used) != 1 || used == 0)
            fault("a refusal does not name its line", line);
        if (number < 1 || number > lines || number <= last) fault("a refusal names a wrong line", line);
        last = number;
    }
}

const std::string& descriptionFile() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() / "hx_simcam_fuzz_").string() + std::to_string(getpid());
        ::setenv("HX_SIMCAM_CONFIG", file.c_str(), 1);
        // Rebuilt from the process id: the static path is gone by the time exit handlers run.
        std::atexit([] { std::remove(((std::filesystem::temp_directory_path() / "hx_simcam_fuzz_").string() + std::to_string(getpid())).c_str()); });
        return file;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<simcam::VideoHost::CameraLine> cameras;
    std::string errors;
    const bool ok = simcam::VideoHost::parse(text, cameras, errors);
    if (ok != errors.empty()) fault("the result and the messages disagree", errors);
    if (cameras.size() > simcam::VideoHost::kMaxCameras) fault("too many cameras kept", std::to_string(cameras.size()));
    for (const auto& camera : cameras) checkCamera(camera);
    checkErrors(text, errors);

    if (std::any_of(cameras.begin(), cameras.end(), [](const auto& c) { return c.state.has_value(); })) return 0;
    const std::string& path = descriptionFile();
    const std::string temp = path + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), path.c_str());
    simcam::VideoHost::refresh();
    return 0;
}
