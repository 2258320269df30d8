/*
 * Picks out of a runtime folder's logs those in which a sanitizer left a report and copies them
 * whole to standard error.
 */
#include "hxtest/DetachedLogs.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace hxtest {

bool HoldsSanitizerReport(const std::string& text) {
    // "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "WARNING: ThreadSanitizer:",
    // "SUMMARY: UndefinedBehaviorSanitizer:", and UBSan's "<file>:<line>:<column>: runtime error:".
    return text.find("Sanitizer:") != std::string::npos || text.find(": runtime error: ") != std::string::npos;
}

size_t ShowSanitizerReports(const std::filesystem::path& runtimeFolder) {
    size_t shown = 0;
    std::error_code error;
    // With an error code passed, a missing or unreadable log folder gives an empty loop rather
    // than an exception, so the function then returns 0.
    for (const auto& entry : std::filesystem::directory_iterator(runtimeFolder / "log", error)) {
        if (!entry.is_regular_file(error)) continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!HoldsSanitizerReport(text)) continue;
        std::fprintf(stderr, "sanitizer report in %s:\n%s\n", entry.path().c_str(), text.c_str());
        ++shown;
    }
    return shown;
}

}  // namespace hxtest
