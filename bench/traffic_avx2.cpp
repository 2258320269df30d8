// Bare traffic with 32-byte vectors (compiled with -mavx2 only).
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

void BareTraffic(const void* src, std::size_t srcBytes, void* dst, std::size_t dstBytes, bool streaming) {
    auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    streaming ? Traffic<true>(s, srcBytes, d, dstBytes) : Traffic<false>(s, srcBytes, d, dstBytes);
}
}  // namespace bench::avx2
