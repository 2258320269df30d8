#pragma once
// The session's default allocator: makes every image and audio buffer of the session. It keeps no
// list of what it made; its objects outlive it freely.
//
// Threads: any thread, no lock; the reference count is atomic.

#include "kzt/KZTSession.h"
#include "kzt/KZTAllocator.h"
#include "kzt/KZTBaseImpl.h"

class AllocatorImpl final : public KZTAddRefImpl<KZTBaseImpl<KZTAllocator>> {
public:
    explicit AllocatorImpl(KZTSession* session) : m_session(session) {}
    ~AllocatorImpl() override;

    kztStatus Reserved2() override { return KZT_STATUS_NO_ERROR; }
    kztStatus Reserved3() override { return KZT_STATUS_NO_ERROR; }
    kztStatus Reserved4() override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus Reserved5() override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus Reserved6() override { return KZT_STATUS_FEATURE_UNSUPPORTED; }
    kztStatus CreateImage(KZTImage::ImageInfo* info, int32_t options, KZTImage::ImageData* data,
                          KZTImage** out) override;
    kztStatus CreateAudio(KZTAudio::AudioInfo* info, int32_t options, KZTAudio::AudioData* data,
                          KZTAudio** out) override;

private:
    KZTSession* m_session;  // not counted
};

// The creation function of the allocator's built-in entry.
kztStatus CreateAllocator(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                          const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);
