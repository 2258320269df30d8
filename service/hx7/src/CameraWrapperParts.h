#pragma once
// Pieces of the camera wrapper: the device string's copy into the device information, and the
// library's log set-up (its level, its file name, the cap on old files).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace hx7 {

// Copies the hardware-id list into the did field: at most 254 characters, then two NULs, so that a
// list cut short still ends as a list.
void CopyDeviceString(char16_t (&did)[256], const std::u16string& text);

// Library levels 6 (trace) .. 1 (fatal) for the service levels VERBOSE .. FATAL; 0 (off) for any
// other value.
int32_t CameraLogLevel(int32_t serviceLevel);

// "Y_M_D_h_m_s_ms.log" in plain decimal, without the day of the week.
std::string CameraLogFileName(const SYSTEMTIME& time);

// Deletes the library log files of `folder` (names as CameraLogFileName makes them, with their
// rolled-over ".N" copies) except the `keep` - 1 newest by their time stamp, so that with the file
// `newName` about to be written `keep` remain. Other files are left alone; a missing folder or a
// file that cannot be deleted is skipped.
void KeepNewestCameraLogs(const std::string& folder, const std::string& newName, size_t keep);

}  // namespace hx7
