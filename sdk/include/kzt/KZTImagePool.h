#pragma once
// Pools of images of one size and format, made by the session's CreateImpl with KZTImagePool::CUID.

#include "kzt/KZTImage.h"

class KZTImagePool : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTImagePool;
    static constexpr uint32_t CUID_EX = 0xF1328464;

    // Slots 2 to 4. An image of `info` with one hold for the caller: a pooled one no caller holds,
    // invalidated, or a new one; at most `spareLimit` further free images are kept. Null when none.
    virtual KZTImage* CreateImage(const KZTImage::ImageInfo* info, int32_t spareLimit) = 0;
    virtual int32_t QueryPoolSize() = 0;
    virtual int32_t QueryNumberFreeImages() = 0;

protected:
    ~KZTImagePool() = default;
};

class KZTImagePoolService : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x75C02349;

    // Invalidates every pooled image a caller holds; true when one of them holds the address.
    virtual bool InvalidateInUse(const void* address) = 0;
    virtual kztStatus DetachPlane(const void* address) = 0;

protected:
    ~KZTImagePoolService() = default;
};
