// Bare traffic with 64-byte vectors (compiled with -mavx512f only).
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

void BareTraffic(const void* src, std::size_t srcBytes, void* dst, std::size_t dstBytes, bool streaming) {
    auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    streaming ? Traffic<true>(s, srcBytes, d, dstBytes) : Traffic<false>(s, srcBytes, d, dstBytes);
}
}  // namespace bench::avx512
