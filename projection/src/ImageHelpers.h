// Guards and metadata helpers of the projection objects' image operations.
#pragma once

#include <cstdint>

#include "kzt/KZTImage.h"

namespace kzt::projection {

// One access of an image, ended when the guard goes out of scope.
class AccessGuard {
public:
    explicit AccessGuard(KZTImage* image) : m_image(image) {}
    ~AccessGuard() { Release(); }
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;

    // Ends an access this guard holds first; the status of AcquireAccess.
    kztStatus Acquire(KZTImage::Access access, KZTImage::PixelFormat format) {
        Release();
        m_data = {};
        const kztStatus status = m_image->AcquireAccess(access, format, 0, &m_data);
        m_held = status >= 0;
        return status;
    }
    void Release() {
        if (m_held) m_image->ReleaseAccess(&m_data);
        m_held = false;
    }
    const KZTImage::ImageData& Data() const { return m_data; }

private:
    KZTImage* m_image;
    KZTImage::ImageData m_data{};
    bool m_held = false;
};

// A held image, released unless handed on.
class ImageHold {
public:
    explicit ImageHold(KZTImage* image) : m_image(image) {}
    ~ImageHold() {
        if (m_image) m_image->Release();
    }
    ImageHold(const ImageHold&) = delete;
    ImageHold& operator=(const ImageHold&) = delete;
    explicit operator bool() const { return m_image != nullptr; }
    KZTImage* get() const { return m_image; }
    KZTImage* release() {
        KZTImage* image = m_image;
        m_image = nullptr;
        return image;
    }

private:
    KZTImage* m_image;
};

// The fixed-point depth metadata of a created depth image: 5 fraction bits under 0x24740F77 and
// the unit under 0x24740F78. -1 without a metadata face, else AttachBuffer's status.
kztStatus AttachDepthFractionBits(KZTImage* image);
kztStatus AttachDepthUnit(KZTImage* image, float unit);

}  // namespace kzt::projection
