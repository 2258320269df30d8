#pragma once
// File-system and processor queries of the library. Paths take either kind of separator.

#include <string>
#include <vector>

// Creates one directory (no parents). Always true; callers do not look at it.
bool createDirectory(const std::string& path);
// True when `path` names a directory (a link to one counts).
bool directoryExists(const std::string& path);
// Names of the entries of `directory` that are not directories, in enumeration order; empty when
// the directory cannot be read.
std::vector<std::string> listFiles(const std::string& directory);
// Deletes `directory` with everything in it; failures are ignored. Symbolic links are removed as
// links, never followed. An empty path, the root and a path ending in "." or ".." are refused
// (nothing is deleted).
void removeDirectoryTree(const std::string& directory);

// True when the processor offers SSSE3. The feature bits are read once per process.
bool cpuHasSSSE3();
// The same test under its other name.
bool hasSSSE3();
// True when the processor offers AVX2 and the system saves its registers.
bool cpuHasAVX2();
// True when the processor offers AVX-512 F, BW and VL (with AVX2) and the system saves the
// 512-bit registers.
bool cpuHasAVX512();
