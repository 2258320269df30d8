// A plug-in module for the loader tests: its "Register" reports the folder it was given.

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" __attribute__((visibility("default"))) int32_t Register(const char16_t* folder) {
    std::string narrow;
    for (; folder && *folder; ++folder) narrow += *folder < 0x80 ? char(*folder) : '?';
    std::printf("module: Register %s\n", narrow.c_str());
    return 0;
}
