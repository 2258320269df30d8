// Reference row routines: one pixel per group (G = 1), the per-pixel kernel for every pixel.
#include <cstdint>

#include "rectify/RectifyPixel.h"
#include "rectify/RectifyRows.h"

namespace hx::rectify::scalar {
namespace {

// Entries must ascend, and for same-size rows the last entry must be the row's last pixel: regular
// pixels are filled only up to a listed one, so whatever follows the final entry stays unwritten.
template <int kOutChannels, bool kSameSize>
void rectifyRow(const RowArgs& a, int row) {
  const std::vector<uint16_t>& groups = (*a.irregularGroups)[static_cast<std::size_t>(row)];
  const int32_t* groupOffsets = a.groupOffsets->ptr<const int32_t>(row);
  const int32_t* pixelOffsets = a.pixelOffsets->ptr<const int32_t>(row);
  const uint8_t* w = a.fractions->ptr(row);
  uint8_t* out = a.out + row * a.outStep;
  int cursor = 0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const int c = groups[k];
    if constexpr (kSameSize) {
      // With entries 3 and 5, pixels 0 to 2 and 4 read groupOffsets, while 3 and 5 read
      // pixelOffsets[0] and pixelOffsets[1].
      for (; cursor < c; ++cursor) {
        interpolatePixel<kOutChannels>(a.taps, groupOffsets[cursor], w[2 * cursor], w[2 * cursor + 1],
                                       out + kOutChannels * cursor);
      }
      cursor = c + 1;
    }
    // pixelOffsets is packed by list position k, whereas weights and output are indexed by column
    // c.
    interpolatePixel<kOutChannels>(a.taps, pixelOffsets[k], w[2 * c], w[2 * c + 1], out + kOutChannels * c);
  }
}

}  // namespace

const RowRoutines kRowRoutines = {1, rectifyRow<3, true>, rectifyRow<3, false>, rectifyRow<4, true>,
                                  rectifyRow<4, false>};

}  // namespace hx::rectify::scalar
