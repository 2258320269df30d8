#pragma once
// The SDK image, as far as the session hands images out: its id and the records that describe a new
// image. The records and the image's operations belong to the images and their allocator.

#include "kzt/KZTDefs.h"

class KZTImage : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTImage;
    struct ImageInfo;
    struct ImageData;

protected:
    ~KZTImage() = default;
};
