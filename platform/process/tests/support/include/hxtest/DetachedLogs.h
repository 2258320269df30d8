#pragma once
// The standard-error logs of programs started detached ("<runtime>/log/<program>.<pid>.log"), for
// tests that remove their runtime folder afterwards.

#include <cstddef>
#include <filesystem>
#include <string>

namespace hxtest {

// Whether `text` holds a sanitizer's report (ASan, LSan, TSan, UBSan).
bool HoldsSanitizerReport(const std::string& text);

// Prints each log under `runtimeFolder`/log that holds a sanitizer's report whole on standard
// error, after the line "sanitizer report in <path>:" that scripts/sanitize looks for in the tests'
// output; returns how many. Called before the folder goes.
size_t ShowSanitizerReports(const std::filesystem::path& runtimeFolder);

}  // namespace hxtest
