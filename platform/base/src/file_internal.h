#pragma once
// The objects behind file and mailslot handles, and the private folders of the runtime folder.

#include <unistd.h>

#include <string>

#include "platform/handles.h"
#include "platform/types.h"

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

// A mailslot's reading end (its creator's handle) or a writer's end: a datagram socket, one datagram
// per message. The reader removes its socket when the handle goes.
class MailslotObject final : public HandleObject {
public:
    MailslotObject(int descriptor, std::string socketPath, DWORD timeout)
        : fd(descriptor), path(std::move(socketPath)), readTimeout(timeout) {}
    ~MailslotObject() override;
    MailslotObject(const MailslotObject&) = delete;
    MailslotObject& operator=(const MailslotObject&) = delete;

    bool reader() const { return !path.empty(); }

    const int fd;
    const std::string path;  // the reader's socket; empty for a writer
    const DWORD readTimeout;
};

// A writer's end of the mailslot "\\.\mailslot\..." `name` names (CreateFileW's mailslot form).
HANDLE OpenMailslotForWriting(LPCWSTR name);
bool IsMailslotName(LPCWSTR name);

}  // namespace platform::detail
