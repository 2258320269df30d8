// Image pools: reuse of free images, the spare limit and invalidation of images in use.
#include "ImagePool.h"

#include <new>
#include <string>

#include "Log.h"
#include "platform/strings.h"

namespace {

// Keeps a list of images of one size and format and hands out free ones before creating more. The
// list holds one reference to each image, so a count of 1 means free and a higher count means in
// use. CreateImage, Close and the walks over the list share m_lock, which must be recursive
// because CreateImage calls Close while holding it.
constexpr char kLogSource[] = "_studio/core/session/src/imagepool";

}  // namespace

ImagePoolImpl::~ImagePoolImpl() { Close(); }

kztStatus ImagePoolImpl::Close() {
    std::lock_guard lock(m_lock);
    for (const Pooled& pooled : m_images) {
        KZT_LOG(tqsdk::LOG_DEBUG, "Deleting image %p %dx%d", static_cast<void*>(pooled.image), m_info.width,
                m_info.height);
        // Gives up only the pool's own reference; an image still in use lives on with its holder.
        pooled.image->Release();
    }
    m_images.clear();
    m_size = 0;
    return KZT_STATUS_NO_ERROR;
}

KZTImage* ImagePoolImpl::CreateImage(const KZTImage::ImageInfo* info, int32_t spareLimit) {
    if (!info) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info");
        return nullptr;
    }
    std::lock_guard lock(m_lock);
    // A pool serves one description at a time, so a change of size or format empties it first.
    if (info->width != m_info.width || info->height != m_info.height || info->format != m_info.format) {
        Close();
        m_info = *info;
    }
    KZTImage* chosen = nullptr;
    int32_t spares = 0;
    for (const Pooled& pooled : m_images) {
        if (pooled.service->QueryRefCount() != 1) continue;
        if (chosen) {
            ++spares;
            continue;
        }
        chosen = pooled.image;
        // The caller's reference also takes the image out of the free ones. Its old contents are
        // then invalidated.
        static_cast<KZTAddRef*>(chosen->QueryInstance(KZTAddRef::CUID))->AddRef();
        pooled.service->InvalidateData();
    }
    if (!chosen) {
        KZTImage::ImageInfo request = *info;
        chosen = m_session->CreateImage(&request, nullptr);
        KZT_LOG(tqsdk::LOG_DEBUG, "Created new image %p %dx%d", static_cast<void*>(chosen), info->width, info->height);
        if (chosen) {
            auto* service = static_cast<KZTImageService*>(chosen->QueryInstance(KZTImageService::CUID));
            auto* counted = static_cast<KZTAddRef*>(chosen->QueryInstance(KZTAddRef::CUID));
            // Only the core's own images can be pooled: they count and report their holds.
            if (service && counted) {
                try {
                    // The list entry comes before the extra reference: if the list cannot grow,
                    // the caller's reference is the only one.
                    m_images.push_back({chosen, service});
                    counted->AddRef();
                    ++m_size;
                } catch (const std::bad_alloc&) {
                }
            }
        }
    }
    // At most one spare goes per call, so with a limit of 2 and 5 spares 4 remain. The loop must
    // end after the erase, which invalidates its iterator.
    if (spareLimit < spares) {
        for (auto it = m_images.begin(); it != m_images.end(); ++it) {
            if (it->image == chosen || it->service->QueryRefCount() != 1) continue;
            KZT_LOG(tqsdk::LOG_DEBUG, "Deleting image %p %dx%d", static_cast<void*>(it->image), info->width,
                    info->height);
            it->image->Release();
            m_images.erase(it);
            --m_size;
            --spares;
            break;
        }
    }
    KZT_LOG(tqsdk::LOG_VERBOSE, "Returned image %p %dx%d %s, Pool size=%d, NumberFreeImages=%d",
            static_cast<void*>(chosen), info->width, info->height,
            platform::toUtf8(kzt::PixelFormatName(static_cast<int32_t>(info->format))).c_str(), m_size.load(), spares);
    return chosen;
}

// A snapshot: the number can change once the lock is released.
int32_t ImagePoolImpl::QueryNumberFreeImages() {
    std::lock_guard lock(m_lock);
    int32_t free = 0;
    for (const Pooled& pooled : m_images)
        if (pooled.service->QueryRefCount() == 1) ++free;
    return free;
}

bool ImagePoolImpl::InvalidateInUse(const void* address) {
    std::lock_guard lock(m_lock);
    for (const Pooled& pooled : m_images) {
        // Images in use are invalidated as the walk passes them, and it ends at the first one that
        // holds `address`.
        if (pooled.service->QueryRefCount() > 1) pooled.service->InvalidateData();
        if (pooled.service->HoldsPlane(address)) return true;
    }
    return false;
}

kztStatus ImagePoolImpl::DetachPlane(const void* address) {
    std::lock_guard lock(m_lock);
    for (const Pooled& pooled : m_images) pooled.service->DetachPlane(address);
    return KZT_STATUS_NO_ERROR;
}

KZTImagePool* CreateImagePool(KZTSession* session) {
    auto* pool = new (std::nothrow) ImagePoolImpl(session);
    return pool ? static_cast<KZTImagePool*>(pool) : nullptr;
}
