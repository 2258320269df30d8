/*
 * Converts formats in both directions by walking the same list of pairs; were a format listed
 * twice, its first pair would answer.
 */
#include "VideoFormats.h"

#include <stdexcept>

namespace kiv::com {

_ZtVideoFormat WireFormatOf(KZTImage::PixelFormat format) {
    for (const auto& [pixel, wire] : VideoFormatPairs())
        if (pixel == format) return wire;
    throw std::out_of_range("invalid map<K, T> key");
}

KZTImage::PixelFormat PixelFormatOf(_ZtVideoFormat format) {
    for (const auto& [pixel, wire] : VideoFormatPairs())
        if (wire == format) return pixel;
    throw std::out_of_range("ZtVideoFormat no found.");
}

}  // namespace kiv::com
