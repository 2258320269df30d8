#pragma once
// The provider's lock guard over a (recursive) critical section, with its TRACE lines.

#include "platform/synch.h"

namespace TavrixCam {

// "Trying to lock %p" and "Locked %p" when made, "Unlocking %p" when the scope ends.
class TqAutoLock {
public:
    explicit TqAutoLock(CRITICAL_SECTION* section);
    ~TqAutoLock();
    TqAutoLock(const TqAutoLock&) = delete;
    TqAutoLock& operator=(const TqAutoLock&) = delete;

private:
    CRITICAL_SECTION* section_;
};

}  // namespace TavrixCam
