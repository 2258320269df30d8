// The camera module library's own log, set up at each open of the camera.
#include "CameraWrapperParts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/ScopeLog.h"
#include "platform/time.h"
#include "service/common/Registry.h"

namespace hx7 {

namespace {

constexpr char16_t kLogFolder[] = u"HXAPILogs";
// Counts the file about to be created, so at most 19 older stamps survive an open.
constexpr size_t kKeptLogs = 20;

using Stamp = std::array<uint64_t, 7>;

// The stamp of "Y_M_D_h_m_s_ms.log" or of its rolled-over copy "Y_M_D_h_m_s_ms.log.N".
std::optional<Stamp> StampOf(std::string_view name) {
    Stamp stamp{};
    size_t at = 0;
    for (size_t field = 0; field < stamp.size(); ++field) {
        if (field > 0) {
            if (at >= name.size() || name[at] != '_') return std::nullopt;
            ++at;
        }
        const size_t begin = at;
        // At most ten digits are taken per field, so the value stays below 10^10 and cannot
        // overflow 64 bits.
        while (at < name.size() && at - begin < 10 && name[at] >= '0' && name[at] <= '9')
            stamp[field] = stamp[field] * 10 + uint64_t(name[at++] - '0');
        // Rejects a field with no digit or with an eleventh one.
        if (at == begin || (at < name.size() && name[at] >= '0' && name[at] <= '9')) return std::nullopt;
    }
    std::string_view rest = name.substr(at);
    if (rest.substr(0, 4) != ".log") return std::nullopt;
    rest.remove_prefix(4);
    if (rest.empty()) return stamp;
    // A rolled-over copy needs a dot and at least one digit, so "….log." is not taken for a log
    // and is never deleted.
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return stamp;
}

}  // namespace

// Verbose and trace share the library's level 6; a service level not listed gives 0.
int32_t CameraLogLevel(int32_t serviceLevel) {
    switch (serviceLevel) {
        case tqsdk::LOG_VERBOSE: return 6;
        case tqsdk::LOG_TRACE: return 6;
        case tqsdk::LOG_DEBUG: return 5;
        case tqsdk::LOG_INFO: return 4;
        case tqsdk::LOG_WARN: return 3;
        case tqsdk::LOG_ERROR: return 2;
        case tqsdk::LOG_FATAL: return 1;
        default: return 0;
    }
}

// The fields are not zero-padded, as in "2024_3_7_9_5_2_41.log", so names do not sort by time as
// text; StampOf compares them as numbers instead. Seven fields of up to five digits need 46 bytes
// with separators, suffix and NUL.
std::string CameraLogFileName(const SYSTEMTIME& time) {
    char name[96];
    std::snprintf(name, sizeof name, "%d_%d_%d_%d_%d_%d_%d.log", time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond, time.wMilliseconds);
    return name;
}

// Ages come from the stamps in the names, not from file dates. Files whose names do not parse are
// left alone. A log and its rolled-over copies share one stamp, so they count once and are deleted
// together.
void KeepNewestCameraLogs(const std::string& folder, const std::string& newName, size_t keep) {
    namespace fs = std::filesystem;
    const std::optional<Stamp> newStamp = StampOf(newName);
    std::map<Stamp, std::vector<fs::path>, std::greater<>> logs;  // newest first
    // With an error code the directory calls report failure without throwing; a folder that does
    // not exist yet simply ends the loop with nothing to delete.
    std::error_code error;
    for (fs::directory_iterator it(fs::u8path(folder), error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::optional<Stamp> stamp = StampOf(it->path().filename().string());
        if (stamp && stamp != newStamp) logs[*stamp].push_back(it->path());
    }
    size_t kept = 0;
    for (const auto& [stamp, files] : logs) {
        // With keep at 20 and 25 older stamps, the newest 19 stay and the other 6 go, which leaves
        // room for the new file.
        if (++kept < keep) continue;
        // A file that cannot be removed is passed over and becomes a candidate again at the next
        // open.
        for (const fs::path& file : files) fs::remove(file, error);
    }
}

// Called by initHxapiPtrs once the device is open and with m_cameraMutex held; m_camera is used
// without a null check.
void CameraWrapper::SetCameraLog() {
    kiv::ScopeLog log("void hx7::CameraWrapper::SetCameraLog()");
    const int32_t serviceLevel = tqsdk::ModuleLogger()->GetLevel();
    TQ_LOG(tqsdk::LOG_INFO, "setting log level %d", serviceLevel);
    const int32_t level = CameraLogLevel(serviceLevel);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::string name = CameraLogFileName(now);
    std::u16string folder;
    {
        ModuleHandle module;
        folder = ModuleFolder(module.Get());
    }
    folder += u'/';
    folder += kLogFolder;
    folder += u'/';
    const std::string folderUtf8 = WideToUtf8(folder);
    // One new file per open: the oldest go, so the folder does not grow without bound.
    KeepNewestCameraLogs(folderUtf8, name, kKeptLogs);
    const std::string path = folderUtf8 + name;
    TQ_LOG(tqsdk::LOG_INFO, "hxapi log path: %s", path.c_str());
    m_camera->setLoggingLevel(level, path.c_str());
}

}  // namespace hx7
