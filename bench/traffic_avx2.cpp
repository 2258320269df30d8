// Bare traffic with 32-byte vectors (compiled with -mavx2 only; it includes no shared header, so no
// inline function of one is compiled here with that flag).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace bench::avx2 {
namespace {
using Vec = __m256i;
constexpr std::size_t kWidth = 32;
Vec Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
void Store(uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
void Stream(uint8_t* p, Vec v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
#include "traffic.inc"
}  // namespace

extern const TrafficKernel kBareTraffic = Kernel;
}  // namespace bench::avx2
