// The recording reader's file access, shared by its header parser and its frame reader.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "imagefiles/PnmIO.h"

namespace hxrecording {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Header files are regular files reached without a final link: a pipe or device would block or
// never end, and a link could carry a file from outside the recording into the camera state.
inline File openFile(const std::string& path) { return File(openRegularFile(path)); }

// Reads up to `size` bytes; the count read.
inline size_t readBytes(FILE* file, void* into, size_t size) { return std::fread(into, 1, size, file); }

}  // namespace hxrecording
