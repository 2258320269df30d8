// Bare traffic: the widest vectors this processor has (16-byte ones on any x86-64).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "bench_support.h"

namespace bench {
namespace {
using Vec = __m128i;
constexpr std::size_t kWidth = 16;
Vec Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Unlike Load and Store, this needs p on a 16-byte boundary; the processor faults otherwise.
void Stream(uint8_t* p, Vec v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }
#include "traffic.inc"
}  // namespace

namespace avx512 {
extern const TrafficKernel kBareTraffic;
}
namespace avx2 {
extern const TrafficKernel kBareTraffic;
}

namespace {
TrafficKernel Chosen() {
    __builtin_cpu_init();
    // Widest first: a processor with AVX-512F has AVX2 too, so testing avx2 first would never
    // reach the 64-byte kernel.
    if (__builtin_cpu_supports("avx512f")) return avx512::kBareTraffic;
    if (__builtin_cpu_supports("avx2")) return avx2::kBareTraffic;
    return Kernel;
}
}  // namespace

void BareTraffic(const void* src, std::size_t srcBytes, void* dst, std::size_t dstBytes, bool streaming) {
    // Chosen once, on the first call, even when several threads arrive together; later calls only
    // go through the pointer.
    static const TrafficKernel kernel = Chosen();
    if (srcBytes == 0 || dstBytes == 0) return;
    kernel(src, srcBytes, dst, dstBytes, streaming);
}

}  // namespace bench
