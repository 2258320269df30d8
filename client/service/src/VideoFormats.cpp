#include "VideoFormats.h"

#include <map>
#include <stdexcept>

namespace kiv::com {

namespace {

// Made at first use: the core's pairs are another unit's static.
const std::map<KZTImage::PixelFormat, _ZtVideoFormat>& Formats() {
    static const std::map<KZTImage::PixelFormat, _ZtVideoFormat> formats(VideoFormatPairs().begin(),
                                                                         VideoFormatPairs().end());
    return formats;
}

}  // namespace

_ZtVideoFormat WireFormatOf(KZTImage::PixelFormat format) {
    const auto& formats = Formats();
    const auto found = formats.find(format);
    if (found == formats.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

KZTImage::PixelFormat PixelFormatOf(_ZtVideoFormat format) {
    for (const auto& [pixel, wire] : Formats())
        if (wire == format) return pixel;
    throw std::out_of_range("ZtVideoFormat no found.");
}

}  // namespace kiv::com
