// Bare traffic with 64-byte vectors (compiled with -mavx512f only; it includes no shared header, so
// no inline function of one is compiled here with that flag).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace bench::avx512 {
namespace {
using Vec = __m512i;
constexpr std::size_t kWidth = 64;
Vec Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
void Store(uint8_t* p, Vec v) { _mm512_storeu_si512(p, v); }
void Stream(uint8_t* p, Vec v) { _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); }
#include "traffic.inc"
}  // namespace

extern const TrafficKernel kBareTraffic = Kernel;
}  // namespace bench::avx512
