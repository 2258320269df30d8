#pragma once
// Reading pieces of a module's ELF file: its sections and the names of the symbols it defines.
// Everything taken from the file is checked before use; the file may be anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

// The contents of the first section called `name` holding at least `minSize` bytes whose first
// bytes equal `magic`; nothing when the file is no 64-bit ELF file or has no such section.
// `isProgram` is set from the file header when given.
std::optional<std::vector<char>> readElfSection(const std::string& path, const char* name, const std::string& magic,
                                                size_t minSize, bool* isProgram = nullptr);

// Names of the dynamic symbols the file defines (not those it only refers to).
std::vector<std::string> definedDynamicSymbols(const std::string& path);

// What the loader reads from a file's dynamic section to find the libraries it needs.
struct DynamicLinks {
    std::vector<std::string> needed;       // DT_NEEDED names, in order
    // The texts of the run-time search paths (DT_RUNPATH and DT_RPATH entries, as written, with
    // their ":"-separated folders and "$ORIGIN" unexpanded).
    std::vector<std::string> searchPaths;
    bool hasRunpath = false;  // a DT_RUNPATH entry: the loader then ignores the RPATHs of others
};

// The file's dynamic links; empty for a file that is no 64-bit ELF file, nothing when its dynamic
// section cannot be read.
std::optional<DynamicLinks> dynamicLinks(const std::string& path);

}  // namespace platform::detail
