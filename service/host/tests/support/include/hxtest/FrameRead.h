#pragma once
// How the service's test clients read a frame in place, shared with the benchmark reference that
// stands for such a read.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hxtest {

// Every byte of the frame, read where it lies; four sums keep the loads independent.
inline uint64_t ReadEveryByte(const unsigned char* data, std::size_t size) {
    uint64_t sums[4] = {};
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        uint64_t words[4];
        std::memcpy(words, data + i, 32);
        for (int k = 0; k < 4; ++k) sums[k] += words[k];
    }
    for (; i < size; ++i) sums[0] += data[i];
    return sums[0] + sums[1] + sums[2] + sums[3];
}

}  // namespace hxtest
