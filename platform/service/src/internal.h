#pragma once
// Shared by the service database, the dispatcher and the tool functions: names, the status file and
// waits on descriptors with a deadline of the platform clock.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/service.h"

namespace platform::service::detail {

// The byte of the status file whose lock says that the service's process is connected.
constexpr off_t kLifeByte = 4096;
// The record: one line at the start of the file, always this long.
constexpr size_t kRecordSize = 128;

// A name that can stand as a file name (ServiceNames). Sets ERROR_INVALID_NAME when not.
bool CheckName(LPCWSTR name, std::u16string* out);

// "<runtime>/services", made 0700 when missing; empty when the runtime folder is refused.
std::string ServicesFolder();

struct Status {
    SERVICE_STATUS status{};
    pid_t pid = 0;
    bool live = false;  // a process holds the file's life lock
};
// Reads the status; a service whose process has gone reads as stopped (ERROR_PROCESS_ABORTED when
// it never reported stopped). A missing file reads as stopped with exit code 0.
Status ReadStatus(const std::u16string& name);
// The record's text for `status` and the writer's pid.
std::string FormatRecord(const SERVICE_STATUS& status, pid_t pid);

// Power callbacks of this process (power.cpp); their handles carry this bit.
constexpr uint64_t kCallbackHandleBit = uint64_t(1) << 62;
HPOWERNOTIFY AddPowerCallback(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& parameters, std::optional<GUID> setting);
bool RemovePowerCallback(HPOWERNOTIFY handle);

// Index of the first readable descriptor, or -1 when the deadline passed (or poll failed).
int WaitReadable(const int* fds, size_t count, Clock::TimePoint deadline);

}  // namespace platform::service::detail
