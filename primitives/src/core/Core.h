// Kit-internal view of the core: the dispatch index, the first-call path, feature detection and
// the vendor setting that the kernels' own cache probes share.
#pragma once

#include <atomic>
#include <cstdint>

#include "zpk/zpk.h"

// Declares the eight class variants name_cpu0 ... name_cpu7 of one kernel, the names the dispatch
// tables list.
#define ZPK_DECLARE_CLASS_VARIANTS(R, name, PARAMS)                                                 \
  R name##_cpu0 PARAMS;                                                                             \
  R name##_cpu1 PARAMS;                                                                             \
  R name##_cpu2 PARAMS;                                                                             \
  R name##_cpu3 PARAMS;                                                                             \
  R name##_cpu4 PARAMS;                                                                             \
  R name##_cpu5 PARAMS;                                                                             \
  R name##_cpu6 PARAMS;                                                                             \
  R name##_cpu7 PARAMS;

// -1 until zpkInit has run, then the class 0 to 7. Only zpkInit (and the test hooks) write it.
extern std::atomic<int32_t> zpkDispatchIndex;

extern "C" {
// The slot -1 path of every dispatch table: runs zpkInit and drops its status.
void zpkInitOnFirstCall(void);
}

namespace zpk {

// Feature mask bits of the class table.
enum FeatureBit : int {
  kMMX = 0, kSSE = 1, kSSE2 = 2, kSSE3 = 3, kSSSE3 = 4, kMOVBE = 5, kSSE41 = 6, kSSE42 = 7,
  kAVX = 8, kOSYMM = 9, kAES = 10, kPCLMUL = 11, kFamilyBExt = 12, kRDRAND = 13, kF16C = 14,
  kAVX2Group = 15, kADX = 16, kRDSEED = 17, kPREFETCHW = 18, kSHA = 19, kAVX512F = 20,
  kAVX512CD = 21, kAVX512ER = 22, kAVX512PF = 23, kAVX512BW = 24, kAVX512DQ = 25, kAVX512VL = 26,
  kFamilyModelB1 = 31
};

static constexpr ZpkFeatureMask bit(int b) { return ZpkFeatureMask{1} << b; }

// What one detection found: the mask as tabled, whether the OS saves the opmask and ZMM state
// (XCR0 bits 5 to 7), and whether the vendor string is the kit maker's.
struct Detected {
  ZpkFeatureMask mask = 0;
  bool zmmState = false;
  bool makerCpu = false;
  uint32_t maxBasicLeaf = 0;
};

// Runs CPUID once per process (or once after a test reset) and returns the stored result.
const Detected& zpkDetectCpuFeatures();

// The class for a mask, with the status of the selection steps (0, 36, 49 or 51).
ZpkCpuClass zpkSelectCpuClass(const Detected& d, ZpkResult* status);

// The build setting ZPK_MAKER_VENDOR (or a test's replacement): the one vendor string the kit
// accepts. Empty accepts none.
const char* zpkMakerVendor();

// Whether CPUID leaf 0 of the current source names the maker. Executes CPUID: the kernels'
// own probes call it each time they run, as their algorithm says.
bool zpkIsMakerCpuNow();

// CPUID and XGETBV through the current information source (hardware or a test's tables).
struct CpuidRegs {
  uint32_t eax, ebx, ecx, edx;
};
CpuidRegs zpkCpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t zpkXgetbv0();

// Appends a tag to the calling thread's path record while a test records; costs one relaxed
// load otherwise. Tags are string literals.
void zpkRecordPathSlow(const char* tag);
extern std::atomic<bool> zpkPathRecording;
// static: every class unit keeps its own copy, so no unit's code is shared with another class.
static inline void zpkRecordPath(const char* tag) {
  if (zpkPathRecording.load(std::memory_order_relaxed)) zpkRecordPathSlow(tag);
}

}  // namespace zpk
