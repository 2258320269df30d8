#pragma once
// Holds a critical section for a scope: the lock of a pool and of a buffer.

#include "platform/synch.h"

namespace kiv::pool {

class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION& section) : m_section(section) { EnterCriticalSection(&m_section); }
    ~SectionLock() { LeaveCriticalSection(&m_section); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

}  // namespace kiv::pool
