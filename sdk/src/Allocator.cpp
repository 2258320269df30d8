// The default allocator: creation of images and audio buffers.
#include "Allocator.h"

#include <new>

#include "MultiBuffer.h"
#include "TraceScope.h"

namespace {

// Makes image and audio buffers for a session through one shared template, and creates the
// allocator object itself. The template checks the arguments, constructs the buffer without
// exceptions for lack of memory, and reads the constructor's outcome from a status variable. The
// caller receives either a buffer with one hold or an error status.
constexpr char kLogSource[] = "_studio/core/core/src/allocator";

template <class Object, class Face, class Info, class Data>
kztStatus create(KZTSession* session, Info* info, int32_t options, Data* data, Face** out) {
    if (!out) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on buffer");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // Data without a description is refused; a null info with null data goes on to the
    // constructor.
    if (!info && data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on info || !data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    *out = nullptr;
    kztStatus status = KZT_STATUS_NO_ERROR;
    // A constructor cannot return a status, so it reports through the last argument.
    auto* object = new (std::nothrow) Object(session, info, data, options, &status);
    if (!object) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on obj");
        return KZT_STATUS_ALLOC_FAILED;
    }
    if (status < KZT_STATUS_NO_ERROR) {
        // A half-made object is given up by dropping its first hold, and the output stays null.
        object->Release();
        return status;
    }
    *out = object;
    // Statuses above KZT_STATUS_NO_ERROR come back together with the object.
    return status;
}

}  // namespace

AllocatorImpl::~AllocatorImpl() { KZT_LOG(tqsdk::LOG_DEBUG, "this = %p", static_cast<void*>(this)); }

kztStatus AllocatorImpl::CreateImage(KZTImage::ImageInfo* info, int32_t options, KZTImage::ImageData* data,
                                     KZTImage** out) {
    TraceScope<kLogSource> scope(tqsdk::LOG_TRACE, "CreateImage");
    return create<ImageBuffer>(m_session, info, options, data, out);
}

kztStatus AllocatorImpl::CreateAudio(KZTAudio::AudioInfo* info, int32_t options, KZTAudio::AudioData* data,
                                     KZTAudio** out) {
    TraceScope<kLogSource> scope(tqsdk::LOG_TRACE, "CreateAudio");
    return create<AudioBuffer>(m_session, info, options, data, out);
}

// Only the session is used. The allocator keeps that pointer without a hold, so it adds nothing to
// the session's lifetime.
kztStatus CreateAllocator(KZTSession* session, KZTSchedulerService*, KZTAccelerator*,
                          const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    if (!instance) return KZT_STATUS_HANDLE_INVALID;
    auto* allocator = new (std::nothrow) AllocatorImpl(session);
    if (!allocator) return KZT_STATUS_ALLOC_FAILED;
    *instance = static_cast<KZTAllocator*>(allocator);
    return KZT_STATUS_NO_ERROR;
}
