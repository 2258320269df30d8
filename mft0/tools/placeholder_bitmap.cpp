// Draws the placeholder picture at one size into a 24-bit uncompressed bitmap file:
//   placeholder_bitmap OUTPUT.bmp WIDTH HEIGHT
// A grey field with a dark frame and a camera-lens ring in the middle, the same at every size.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: placeholder_bitmap OUTPUT.bmp WIDTH HEIGHT\n");
        return 2;
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return 2;
    const uint32_t stride = (uint32_t(width) * 3 + 3) & ~3u;
    const uint32_t pixels = stride * uint32_t(height);
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    put32(out, 14 + 40 + pixels);
    put32(out, 0);
    put32(out, 14 + 40);
    put32(out, 40);
    put32(out, uint32_t(width));
    put32(out, uint32_t(height));  // bottom row first
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);  // uncompressed
    put32(out, pixels);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    const double cx = width / 2.0, cy = height / 2.0, unit = height / 240.0;
    for (int row = 0; row < height; ++row) {
        const int y = height - 1 - row;  // picture row from the top
        for (int x = 0; x < width; ++x) {
            uint8_t b = uint8_t(96 + 64 * y / height), g = b, r = b;
            const bool frame = x < 6 * unit || y < 6 * unit || x >= width - 6 * unit || y >= height - 6 * unit;
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / unit;
            if (frame) b = g = r = 40;
            if (d < 70 && d > 52) b = 200, g = 120, r = 40;  // the lens ring, blue
            if (d < 24) b = 230, g = 230, r = 230;
            out.push_back(b);
            out.push_back(g);
            out.push_back(r);
        }
        for (uint32_t pad = uint32_t(width) * 3; pad < stride; ++pad) out.push_back(0);
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
