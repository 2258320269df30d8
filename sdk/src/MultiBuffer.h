#pragma once
// The images and audio buffers the session hands out: one logical picture (or block of samples)
// kept in one native buffer per format, with shared readers, one exclusive writer, conversion on
// read, metadata, a reference count and a release service.
//
// Threads: any thread. m_lock guards m_buffers, m_accesses, the release callback, the releasables
// and the custom format. m_refCount and m_writeFinished change atomically; the wait for a writer
// reads m_writeFinished without the lock and checks it again under it. Callbacks, releases and the
// data-access notification of destruction run outside the lock; the notification of an access runs
// under it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "BaseImage.h"
#include "KZTMetadataImpl.h"
#include "kzt/KZTNotification.h"

template <class Base, class Info, class Data>
class MultiBuffer final : public Base, public KZTReleaseService, public KZTAddRef, public KZTMetadataImpl {
public:
    using Face = typename Base::Face;
    using Format = typename Base::Format;
    using Access = typename Base::Access;
    static constexpr bool kIsImage = std::is_same_v<Base, BaseImage>;
    static constexpr uint32_t kSetNotify = 0xE3861150u;

    struct NativeBuffer {
        struct Releaser {
            void operator()(Base* buffer) const { buffer->Release(); }
        };
        std::unique_ptr<Base, Releaser> buffer;
        Format format = 0;
        bool valid = false;
    };

    // Creation as the allocator makes it; `status` is that of ReInitImpl. `session` may be null.
    MultiBuffer(KZTSession* session, const Info* info, const Data* data, int32_t options, kztStatus* status);
    ~MultiBuffer() override;

    void* QueryInstance(uint32_t cuid) override;
    void Release() override;
    int32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }
    int32_t QueryRefCount() override { return m_refCount.load(); }

    void SetOptions(int32_t options) override { SetOptionsMulti(options); }
    // 0xE3861150 turns data-access reporting on and leaves the options as they are.
    void SetOptionsMulti(int32_t options);

    kztStatus AcquireAccess(Access access, Format format, int32_t options, Data* data) override;
    kztStatus ReleaseAccess(Data* data) override;

    using Base::ReInitImpl;
    kztStatus ReInitImpl(const Info* info, const Data* data, int32_t options) override;
    kztStatus InvalidateData() override;
    int32_t HoldsPlane(const void*) override { return 0; }
    kztStatus DetachPlane(const void* address) override;

    // KZTReleaseService
    kztStatus SetReleaseCallback(ReleaseCallback callback, uint64_t user) override;
    kztStatus AddReleasable(KZTBase* object) override;

    // Images: the custom format object's layout first, then the description's.
    int32_t QueryPlaneInfo(KZTImageService::PlaneInfo* planes);
    kztStatus SetCustomImageFormat(KZTCustomImageFormat* format);

    // Tests: the native buffers, in format order, with their valid flags.
    std::vector<std::pair<Format, bool>> BuffersForTesting();

private:
    kztStatus InternalAcquireAccess(Access access, Format format, Data* data, Format* intermediate);
    kztStatus GetAttachableBuffer(Access access, Format format, Data* data);
    // The native buffer of `format`, made over `data` (or allocated) when missing.
    kztStatus GetBuffer(Format format, const Data* data, NativeBuffer** native);
    kztStatus Convert(NativeBuffer& target, Format required, Format* intermediate, bool created);
    void LogConversion(const NativeBuffer& target, Format lastValid, bool created, Format intermediate);
    // The mirrored records of the image capabilities turn `angle` into 360 - angle, once per record.
    int32_t MirroredAngle(int32_t angle);
    // Runs the callback and releases the releasables taken out under the lock.
    void RunRelease(ReleaseCallback callback, uint64_t user, std::vector<KZTBase*>& releasables);

    std::atomic<int32_t> m_refCount{1};
    std::map<Format, NativeBuffer> m_buffers;              // GUARDED_BY(m_lock)
    std::vector<std::pair<const Data*, NativeBuffer*>> m_accesses;  // GUARDED_BY(m_lock), capacity kept
    std::recursive_mutex m_lock;
    std::atomic<bool> m_writeFinished{true};
    ReleaseCallback m_callback = nullptr;  // GUARDED_BY(m_lock)
    uint64_t m_user = 0;                   // GUARDED_BY(m_lock)
    std::vector<KZTBase*> m_releasables;   // GUARDED_BY(m_lock), one hold each
    KZTDataAccessNotification* m_notification = nullptr;
    std::atomic<bool> m_notify{false};
    KZTSession* m_session;
};

using ImageBuffer = MultiBuffer<BaseImage, KZTImage::ImageInfo, KZTImage::ImageData>;
using AudioBuffer = MultiBuffer<BaseAudio, KZTAudio::AudioInfo, KZTAudio::AudioData>;

extern template class MultiBuffer<BaseImage, KZTImage::ImageInfo, KZTImage::ImageData>;
extern template class MultiBuffer<BaseAudio, KZTAudio::AudioInfo, KZTAudio::AudioData>;
