// Front-camera parameter records built by the tests in every header form, over one coefficient
// set: a depth camera with a lens, and a colour camera 25 units to its right.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace projtest {

struct FrontParams {
    int32_t depthWidth = 640, depthHeight = 480, colourWidth = 640, colourHeight = 480;
    float c[112]{};
    FrontParams() {
        c[1] = 1.8f, c[3] = 0.01f, c[5] = 2.4f, c[6] = -0.02f, c[9] = 1;  // normalised depth matrix
        const float u[5] = {0.05f, -0.01f, 0.001f, -0.0005f, 0.002f};
        std::memcpy(c + 15, u, sizeof u);
        // Colour: normalised matrix K, rotation R (a little about y), translation t; A = K R, b = K t.
        const float K[9] = {1.5f, 0, 0.02f, 0, 2.0f, 0.01f, 0, 0, 1};
        const float R[9] = {0.9998477f, 0, 0.0174524f, 0, 1, 0, -0.0174524f, 0, 0.9998477f};
        const float t[3] = {-25, 0.5f, 1};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                float sum = 0;
                for (int m = 0; m < 3; ++m) sum += K[3 * r + m] * R[3 * m + k];
                c[63 + 4 * r + k] = sum;
            }
            c[63 + 4 * r + 3] = K[3 * r] * t[0] + K[3 * r + 1] * t[1] + K[3 * r + 2] * t[2];
        }
        std::memcpy(c + 75, K, sizeof K);
        std::memcpy(c + 84, R, sizeof R);
        std::memcpy(c + 93, t, sizeof t);
        const float d[5] = {0.1f, -0.2f, 0.001f, 0.002f, 0.05f};
        std::memcpy(c + 96, d, sizeof d);
    }
};

// The parameter set of an M530 (476 bytes) or MX820 (468 bytes) record.
inline std::vector<uint8_t> ParameterSet(const FrontParams& p, bool mx820) {
    std::vector<uint8_t> out(mx820 ? 468 : 476, 0);
    const size_t sizes = mx820 ? 4 : 0;
    const int32_t s[4] = {p.depthWidth, p.depthHeight, p.colourWidth, p.colourHeight};
    std::memcpy(out.data() + sizes, s, sizeof s);
    std::memcpy(out.data() + (mx820 ? 20 : 28), p.c, sizeof p.c);
    return out;
}

// A header of `header` bytes, then the parameter set; a tag and the int32 `words` after it (from
// offset 8, or 0 untagged) are written over the start, into the set when the header is shorter.
inline std::vector<uint8_t> Record(const FrontParams& p, bool mx820, bool tagged, std::vector<int32_t> words,
                                   size_t header) {
    std::vector<uint8_t> out(header, 0);
    const std::vector<uint8_t> set = ParameterSet(p, mx820);
    out.insert(out.end(), set.begin(), set.end());
    if (tagged) std::memcpy(out.data(), "VeRsIoN", 8);
    const size_t first = tagged ? 8 : 0;
    for (size_t i = 0; i < words.size(); ++i) std::memcpy(out.data() + first + 4 * i, &words[i], 4);
    return out;
}

}  // namespace projtest
