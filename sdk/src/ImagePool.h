#pragma once
// Image pools: images of one size and format handed out and taken back for reuse. The pool holds
// one reference on every image it made; an image whose count is back to 1 is free.
//
// Threads: any thread. m_lock (recursive: Close runs inside CreateImage) guards m_images and
// m_info, also across the session's image creation and the invalidation of a reused image. The
// pool size is also kept in an atomic for QueryPoolSize, which takes no lock. A client's Release
// frees an image without the pool's lock.

#include <atomic>
#include <list>
#include <mutex>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTImagePool.h"
#include "kzt/KZTSession.h"

class ImagePoolImpl final : public KZTBaseImpl2<KZTImagePool, KZTImagePoolService> {
public:
    explicit ImagePoolImpl(KZTSession* session) : m_session(session) {}
    ~ImagePoolImpl() override;

    KZTImage* CreateImage(const KZTImage::ImageInfo* info, int32_t spareLimit) override;
    int32_t QueryPoolSize() override { return m_size.load(); }
    int32_t QueryNumberFreeImages() override;

    bool InvalidateInUse(const void* address) override;
    kztStatus DetachPlane(const void* address) override;

    // Drops the pool's reference on every pooled image; clients keep theirs.
    kztStatus Close();

private:
    struct Pooled {
        KZTImage* image;            // the pool's reference
        KZTImageService* service;  // the same object's service face
    };

    KZTSession* m_session;  // not counted: the pool lives within its session
    std::recursive_mutex m_lock;
    KZTImage::ImageInfo m_info{};  // GUARDED_BY(m_lock)
    std::list<Pooled> m_images;    // GUARDED_BY(m_lock), oldest first
    std::atomic<int32_t> m_size{0};
};

// A new, empty pool of `session`; null without memory.
KZTImagePool* CreateImagePool(KZTSession* session);
