#pragma once
// File-system and processor queries of the library. Paths take either kind of separator.

#include <cstdio>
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

// Opens an existing regular file for reading. A symbolic link as the last name, a folder, a pipe
// or a device gives null (nothing blocks on opening one). Closed with fclose.
FILE* openRegularFile(const std::string& path);

// A folder held open by descriptor. Its own last name must not be a link, and its files are
// listed and opened through the descriptor, so a name linked or swapped later is never followed.
// Movable, not copyable; any thread, one at a time.
class HXFolder {
  public:
    HXFolder() = default;
    // The folder `name` inside the folder at `path` (path may be a link, name may not); an
    // unopened folder when either is missing or not a folder.
    static HXFolder open(const std::string& path, const std::string& name);
    HXFolder(HXFolder&& other) noexcept;
    HXFolder& operator=(HXFolder&& other) noexcept;
    HXFolder(const HXFolder&) = delete;
    HXFolder& operator=(const HXFolder&) = delete;
    ~HXFolder();

    bool isOpen() const { return fd_ >= 0; }
    // Names of the regular files in enumeration order (links, folders and other kinds skipped);
    // empty when the folder is not open or cannot be read.
    std::vector<std::string> listRegularFiles() const;
    // As openRegularFile for the file `name` of this folder; null when the folder is not open.
    FILE* openRegularFile(const char* name) const;

  private:
    explicit HXFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// True when the processor offers SSSE3. The feature bits are read once per process.
bool cpuHasSSSE3();
// The same test under its other name.
bool hasSSSE3();
// True when the processor offers AVX2 and the system saves its registers.
bool cpuHasAVX2();
// True when the processor offers AVX-512 F, BW and VL (with AVX2) and the system saves the
// 512-bit registers.
bool cpuHasAVX512();
// True when, beyond that, the processor offers AVX-512 VBMI (byte permutes, bit-field selects).
bool cpuHasAVX512VBMI();
