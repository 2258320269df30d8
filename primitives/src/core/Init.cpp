// Processor detection, class choice, zpkInit and the first-call path.
#include <cpuid.h>

#include <cstring>
#include <mutex>

#include "core/Core.h"
#include "core/CoreState.h"

// Detects the processor once and turns its CPUID answers into a dispatch class from 0 to 7.
// Detection builds a feature mask and selection withdraws what the OS does not save and matches
// the rest against a table. zpkInit then publishes the class in this index. Until that store the
// index is -1, which leads dispatchers to the first-call path. Every CPUID and XGETBV read goes
// through a replaceable source, and the stored result is shared under a lock and a ready flag.
std::atomic<int32_t> zpkDispatchIndex{-1};

namespace zpk {
namespace {

class HardwareSource final : public CpuInfoSource {
 public:
  CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) override {
    CpuidRegs r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }
  // Only called when CPUID reports OSXSAVE: XGETBV is undefined otherwise.
  uint64_t xgetbv0() override {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
  }
};

HardwareSource hardware;

bool isBit(uint32_t word, int b) { return (word >> b) & 1u; }

// Leaf 0 spells the vendor in EBX, EDX, ECX order, hence the three copies. The length test comes
// first so that memcmp never reads past a shorter maker string.
bool vendorIsMaker(const CpuidRegs& leaf0) {
  const char* maker = zpkMakerVendor();
  if (std::strlen(maker) != 12) return false;
  char vendor[12];
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  return std::memcmp(vendor, maker, 12) == 0;
}

struct ClassRow {
  ZpkFeatureMask when;  // all of these bits
  ZpkCpuClass cls;
  ZpkFeatureMask required;
  ZpkResult status;
};

// Order matters: the first row whose `when` bits are all present wins, so stronger sets must
// precede weaker ones. `required` only affects the status, not the class. The last row has no
// `when` bits and serves as the fallback.
constexpr ClassRow kClassRows[] = {
    {bit(kAVX512F) | bit(kAVX512CD) | bit(kAVX512BW) | bit(kAVX512DQ) | bit(kAVX512VL), 7, 0x73081df, 0},
    {bit(kAVX512F) | bit(kAVX512CD) | bit(kAVX512ER) | bit(kAVX512PF), 6, 0xf081df, 0},
    {bit(kAVX2Group), 5, 0x81df, 0},
    {bit(kAVX), 4, 0x1df, 0},
    {bit(kSSE42), 3, 0xdf, 0},
    {bit(kSSE41), 2, 0x5f, 0},
    {bit(kMOVBE), 2, 0x3f, 0},
    {bit(kSSSE3), 2, 0x1f, 0},
    {bit(kSSE3), 1, 0xf, 0},
    {bit(kSSE2), 0, 0x7, 0},
    {bit(kSSE), 0, 0x3, ZPK_WARN_NO_CPU_INFO},
    {0, 0, 0x1, ZPK_WARN_NO_CPU_INFO},
};

// Features whose instructions need the OS to save the YMM state, and those needing ZMM state.
constexpr ZpkFeatureMask kYmmFeatures = 0x7f08100;
constexpr ZpkFeatureMask kZmmFeatures = 0x7f00000;

}  // namespace

namespace state {

CpuInfoSource& hardwareCpuInfo() { return hardware; }
CpuInfoSource* cpuInfoSource = &hardware;
const char* makerVendorOverride = nullptr;
std::mutex detectMutex;
std::atomic<bool> detectedReady{false};
Detected detected;

Detected detectFrom(CpuInfoSource& src) {
  Detected d;
  const CpuidRegs l0 = src.cpuid(0, 0);
  d.maxBasicLeaf = l0.eax;
  d.makerCpu = vendorIsMaker(l0);
  const uint32_t maxExtLeaf = src.cpuid(0x80000000u, 0).eax;
  // With no leaf 1 the mask stays empty, which later selects the fallback row and class 0.
  if (d.maxBasicLeaf < 1) return d;

  const CpuidRegs l1 = src.cpuid(1, 0);
  ZpkFeatureMask m = 0;
  auto set = [&m](bool on, int b) {
    if (on) m |= bit(b);
  };
  set(isBit(l1.edx, 23), kMMX);
  set(isBit(l1.edx, 25), kSSE);
  set(isBit(l1.edx, 26), kSSE2);
  set(isBit(l1.ecx, 0), kSSE3);
  set(isBit(l1.ecx, 9), kSSSE3);
  set(isBit(l1.ecx, 22), kMOVBE);
  set(isBit(l1.ecx, 19), kSSE41);
  set(isBit(l1.ecx, 20), kSSE42);
  set(isBit(l1.ecx, 28), kAVX);
  // Without this gate XGETBV could fault; when it is skipped, kOSYMM and zmmState stay false and
  // selection withdraws the AVX features.
  if (isBit(l1.ecx, 27) && isBit(l1.ecx, 28)) {
    const uint64_t xcr0 = src.xgetbv0();
    set((xcr0 & 0x6) == 0x6, kOSYMM);
    d.zmmState = (xcr0 & 0xE0) == 0xE0;
  }
  set(isBit(l1.ecx, 25), kAES);
  set(isBit(l1.ecx, 1), kPCLMUL);
  // This is the base family field alone; the extended family is not added.
  const uint32_t family = (l1.eax >> 8) & 0xF;
  if (family == 0xB) set(isBit(src.cpuid(0x20000001u, 0).edx, 1), kFamilyBExt);
  set(isBit(l1.ecx, 30), kRDRAND);
  set(isBit(l1.ecx, 29), kF16C);
  // A leaf above the highest basic one may answer with unrelated data, so these bits stay clear
  // instead.
  if (d.maxBasicLeaf >= 7) {
    const uint32_t b7 = src.cpuid(7, 0).ebx;
    set(isBit(l1.ecx, 12) && isBit(b7, 5) && isBit(b7, 3) && isBit(b7, 8), kAVX2Group);
    set(isBit(b7, 19), kADX);
    set(isBit(b7, 18), kRDSEED);
    set(isBit(b7, 29), kSHA);
    set(isBit(b7, 16), kAVX512F);
    set(isBit(b7, 28), kAVX512CD);
    set(isBit(b7, 27), kAVX512ER);
    set(isBit(b7, 26), kAVX512PF);
    set(isBit(b7, 30), kAVX512BW);
    set(isBit(b7, 17), kAVX512DQ);
    set(isBit(b7, 31), kAVX512VL);
  }
  if (maxExtLeaf >= 0x80000001u) set(isBit(src.cpuid(0x80000001u, 0).ecx, 8), kPREFETCHW);
  set(((l1.eax >> 4) & 0xFF) == 0xB1, kFamilyModelB1);
  d.mask = m;
  return d;
}

}  // namespace state

using state::cpuInfoSource;

const char* zpkMakerVendor() {
  return state::makerVendorOverride ? state::makerVendorOverride : ZPK_MAKER_VENDOR;
}

CpuidRegs zpkCpuid(uint32_t leaf, uint32_t subleaf) { return cpuInfoSource->cpuid(leaf, subleaf); }
uint64_t zpkXgetbv0() { return cpuInfoSource->xgetbv0(); }

bool zpkIsMakerCpuNow() { return vendorIsMaker(zpkCpuid(0, 0)); }

const Detected& zpkDetectCpuFeatures() {
  using namespace state;
  // The acquire load pairs with the release store below, so a reader that sees true also sees the
  // complete result. The second test, under the lock, stops a thread that waited from detecting
  // again.
  if (detectedReady.load(std::memory_order_acquire)) return detected;
  std::lock_guard<std::mutex> lock(detectMutex);
  if (!detectedReady.load(std::memory_order_relaxed)) {
    detected = detectFrom(*cpuInfoSource);
    detectedReady.store(true, std::memory_order_release);
  }
  return detected;
}

ZpkCpuClass zpkSelectCpuClass(const Detected& d, ZpkResult* status) {
  ZpkFeatureMask m = d.mask;
  bool withdrawn = false;
  // The YMM set includes the AVX-512 bits, so losing it drops both. A mask with SSE4.2, AVX and
  // AVX2 but no kOSYMM falls to class 3.
  if ((m & kYmmFeatures) && !(m & bit(kOSYMM))) {
    m &= ~kYmmFeatures;
    withdrawn = true;
  }
  // AVX-512 also needs the opmask and ZMM state (XCR0 bits 5 to 7); YMM state alone is not enough.
  if ((m & kZmmFeatures) && !d.zmmState) {
    m &= ~kZmmFeatures;
    withdrawn = true;
  }
  const ClassRow* row = &kClassRows[std::size(kClassRows) - 1];
  for (const ClassRow& r : kClassRows) {
    if ((m & r.when) == r.when && r.when != 0) {
      row = &r;
      break;
    }
  }
  ZpkResult st = row->status;
  // A gap lowers the status but keeps the class: mask 0x1d7 has AVX but lacks SSE3 (bit 3 of
  // 0x1df), so it gives class 4 with a warning. A withdrawal then overrides any status set here.
  if ((m & row->required) != row->required && st == ZPK_OK) st = ZPK_WARN_MISSING_FEATURE;
  if (withdrawn) st = ZPK_WARN_AVX_STATE;
  *status = st;
  return row->cls;
}

}  // namespace zpk

extern "C" {

ZpkResult zpkInit(void) {
  using namespace zpk;
  const Detected& d = zpkDetectCpuFeatures();
  ZpkResult status = ZPK_OK;
  const ZpkCpuClass cls = zpkSelectCpuClass(d, &status);
  // One aligned 32-bit store: a dispatcher sees either -1 or the final class.
  zpkDispatchIndex.store(cls, std::memory_order_release);
  // The vendor warning replaces whatever selection reported, yet the class is already stored, so
  // dispatch works on any vendor's processor.
  if (!d.makerCpu) status = ZPK_WARN_VENDOR;
  return status;
}

void zpkInitOnFirstCall(void) { static_cast<void>(zpkInit()); }

}  // extern "C"
