// Test-only hooks of the kit core (target zpk_testing, never part of a shipped library). Call them
// from one thread while no primitive runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CoreState.h"

namespace zpk::testing {

// A replacement for the processor: CPUID answers and XCR0.
using CpuInfoSource = zpk::CpuInfoSource;

// nullptr goes back to the hardware. Resets the once-state too.
void setCpuInfoSource(CpuInfoSource* source);

// nullptr goes back to the build setting.
void setMakerVendor(const char* vendor);

// Forgets the detected features and the cache answer and sets the index back to -1.
void resetOnceState();

// Stores index -1 or 0 to 7 in zpkDispatchIndex; false (and nothing stored) otherwise.
bool forceDispatchIndex(int32_t index);

// Replaces the largest-cache answer as if it had been computed: status 0 with a size, or 36/37
// (the size whatever the vendor then unknown too).
void injectCacheAnswer(ZpkResult status, int32_t size, int32_t line);

// Records the path tags of the calling thread from now on (and clears earlier ones).
void startPathRecord();
// Stops recording; returns what was recorded since startPathRecord.
std::vector<std::string> stopPathRecord();

// The heap behind zpkAlignedMalloc; nullptrs go back to malloc/free.
using HeapAllocate = void* (*)(std::size_t);
using HeapRelease = void (*)(void*);
void setHeap(HeapAllocate allocate, HeapRelease release);

// Whether the hardware (with the OS's saved register state) runs class N's instructions.
bool hardwareRunsClass(int32_t cls);

}  // namespace zpk::testing
