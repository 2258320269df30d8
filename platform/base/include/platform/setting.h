#pragma once
// A bound or count a program reads from an environment variable: one parse for every library,
// each of which says a refusal through its own log.
//
// Threads: any thread (it reads the environment only).

#include <cstdint>
#include <string>

namespace platform {

struct NumberSetting {
    uint64_t value = 0;   // the setting's number, or the fallback
    std::string refusal;  // empty, or why the text was not taken ("NAME=\"text\" is not a number ...")
};

// The decimal number from `low` to `high` that the variable `name` holds; `fallback` when it is
// unset or empty, and `fallback` with the refusal for any other text.
NumberSetting ReadNumberSetting(const char* name, uint64_t low, uint64_t high, uint64_t fallback);

}  // namespace platform
