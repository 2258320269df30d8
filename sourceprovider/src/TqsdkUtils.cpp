/*
 * Holds a Windows critical section from construction to destruction, with trace lines around each
 * step; a "Trying to lock" without its "Locked" points to a thread still waiting.
 */
#include "sourceprovider/TqsdkUtils.h"

#include "Levels.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

TqAutoLock::TqAutoLock(CRITICAL_SECTION* section) : section_(section) {
    TQSDK_LOG(level::kTrace, "TqsdkUtils", "Trying to lock %p", static_cast<void*>(section_));
    EnterCriticalSection(section_);
    TQSDK_LOG(level::kTrace, "TqsdkUtils", "Locked %p", static_cast<void*>(section_));
}

TqAutoLock::~TqAutoLock() {
    TQSDK_LOG(level::kTrace, "TqsdkUtils", "Unlocking %p", static_cast<void*>(section_));
    LeaveCriticalSection(section_);
}

}  // namespace TavrixCam
