#pragma once
// The object behind a file handle.

#include <unistd.h>

#include "platform/handles.h"

namespace platform::detail {

class FileObject final : public HandleObject {
public:
    FileObject(int descriptor, bool canRead, bool canWrite) : fd(descriptor), readable(canRead), writable(canWrite) {}
    ~FileObject() override { ::close(fd); }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    const int fd;
    const bool readable;
    const bool writable;
};

}  // namespace platform::detail
