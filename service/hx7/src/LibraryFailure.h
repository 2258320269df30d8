#pragma once
// The one record of a camera module library call that answered false; the caller goes on.

#include "service/common/LogUtil.h"

class HXAPI;

namespace hx7 {

// DEBUG "HXAPI call failed at <file>:<line> with status <status text>:\n<last error text>\n",
// formatted only when DEBUG is on. `camera` may be null. The caller holds the camera lock.
void WriteLibraryFailure(HXAPI* camera, const char* file, int line);
// The same record with `source` as given (no folder taken off).
void WriteLibraryFailureRecord(HXAPI* camera, const char* source, int line);

}  // namespace hx7

// Evaluates the library call once; false writes the failure record.
#define HX7_CHECK(camera, call)                                                                      \
    do {                                                                                             \
        if (!(call)) ::hx7::WriteLibraryFailure((camera), __FILE__, __LINE__);                       \
    } while (0)
