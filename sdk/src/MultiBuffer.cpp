// Images and audio buffers: the access list, conversion on read, the release service and
// re-initialisation.
#include "MultiBuffer.h"

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "Log.h"
#include "SysMem.h"
#include "TraceScope.h"
#include "platform/clock.h"
#include "platform/strings.h"

namespace {

constexpr char kLogSource[] = "_studio/core/core/src/multibuffer";
// 500 steps of 10 ms let an access wait about five seconds for a writer.
constexpr int kWriterWaitSteps = 500;
constexpr auto kWriterWaitStep = std::chrono::milliseconds(10);
// Bounds, in bytes, the array that MirroredAngle puts on the stack.
constexpr size_t kMaxImageCaps = 8192;

// The name of a format for the conversion log: its display text, or its value when it has none.
std::string formatText(uint32_t format) {
    const char16_t* name = kzt::PixelFormatName(static_cast<int32_t>(format));
    if (std::u16string_view(name) == u"Unknown") return std::to_string(format);
    return platform::toUtf8(name);
}

}  // namespace

template <class Base, class Info, class Data>
MultiBuffer<Base, Info, Data>::MultiBuffer(KZTSession* session, const Info* info, const Data* data, int32_t options,
                                           kztStatus* status)
    : KZTMetadataImpl(session), m_session(session) {
    m_accesses.reserve(8);
    if (session)
        m_notification = static_cast<KZTDataAccessNotification*>(session->QueryInstance(KZTDataAccessNotification::CUID));
    // A constructor has no return value, so the result goes out through the optional pointer. The
    // object exists even when this fails.
    const kztStatus result = ReInitImpl(info, data, options);
    if (status) *status = result;
}

template <class Base, class Info, class Data>
MultiBuffer<Base, Info, Data>::~MultiBuffer() = default;

// Each cast gives the address of a different base of this object, so the void pointer has to come
// from the cast to the matching face. Unknown ids go on to Base.
template <class Base, class Info, class Data>
void* MultiBuffer<Base, Info, Data>::QueryInstance(uint32_t cuid) {
    switch (cuid) {
        case KZTReleaseService::CUID: return static_cast<KZTReleaseService*>(this);
        case KZTAddRef::CUID: return static_cast<KZTAddRef*>(this);
        case KZTMetadata::CUID: return static_cast<KZTMetadata*>(this);
        case KZTMetadataInternal::CUID: return static_cast<KZTMetadataInternal*>(this);
        default: return Base::QueryInstance(cuid);
    }
}

template <class Base, class Info, class Data>
void MultiBuffer<Base, Info, Data>::Release() {
    // fetch_sub returns the count before the subtraction: at 2 it returns 2 and the object lives
    // on, at 1 this call was the last hold and destroys it.
    if (m_refCount.fetch_sub(1) != 1) return;
    // The last hold: nobody else can reach the object any more.
    std::vector<KZTBase*> releasables;
    releasables.swap(m_releasables);
    RunRelease(std::exchange(m_callback, nullptr), m_user, releasables);
    delete this;
}

// The callback runs before the releasables are let go, so what they keep alive still exists while
// it runs. Both callers empty the members first and hold no lock here, which makes the callback
// fire once and leaves it free to call back.
template <class Base, class Info, class Data>
void MultiBuffer<Base, Info, Data>::RunRelease(ReleaseCallback callback, uint64_t user,
                                                std::vector<KZTBase*>& releasables) {
    if (callback) callback(user);
    for (KZTBase* object : releasables) object->Release();
    releasables.clear();
}

template <class Base, class Info, class Data>
void MultiBuffer<Base, Info, Data>::SetOptionsMulti(int32_t options) {
    // kSetNotify is a command, not a set of options: it switches notification on and leaves
    // m_options alone. ReInitImpl switches it off again.
    if (static_cast<uint32_t>(options) == kSetNotify) {
        m_notify = true;
        return;
    }
    this->m_options = options;
}

// Turns the angle the other way for a mirrored image: 90 becomes 270, 270 becomes 90 and 180
// stays. Each matching entry flips it again, so two cancel out. If the metadata is absent, larger
// than the array or unreadable, the angle is returned unchanged.
template <class Base, class Info, class Data>
int32_t MultiBuffer<Base, Info, Data>::MirroredAngle(int32_t angle) {
    const int32_t size = QueryBufferSize(KZTImageService::kImageCapsId);
    if (size <= 0 || static_cast<size_t>(size) > kMaxImageCaps) return angle;
    KZTImageService::ImageCap caps[kMaxImageCaps / sizeof(KZTImageService::ImageCap)];
    if (QueryBuffer(KZTImageService::kImageCapsId, reinterpret_cast<uint8_t*>(caps), size) < KZT_STATUS_NO_ERROR)
        return angle;
    const size_t count = static_cast<size_t>(size) / sizeof(KZTImageService::ImageCap);
    for (size_t i = 0; i < count; ++i)
        if (caps[i].key == KZTImageService::kMirroredKey && caps[i].value != 0.0f) angle = 360 - angle;
    return angle;
}

template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::AcquireAccess(Access access, Format format, int32_t options, Data* data) {
    Format working = format;
    if constexpr (kIsImage) {
        // The low nine bits of the options hold the angle, with room for values up to 511.
        int32_t angle = options & 0x1FF;
        // Only quarter turns have a plane layout and a conversion; any other angle would be laid
        // out unturned and converted turned.
        if (angle != 0 && angle != 90 && angle != 180 && angle != 270) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on a rotation of 0, 90, 180 or 270 degrees (%d)", angle);
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        // Zero has to skip the mirroring, since 360 - 0 would give 360, which is not one of the
        // accepted turns.
        if (angle) angle = MirroredAngle(angle);
        if (!data) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
            return KZT_STATUS_HANDLE_INVALID;
        }
        // The angle becomes part of the format value, so a turned version has its own entry in
        // m_buffers beside the upright one.
        working = format + (static_cast<uint32_t>(angle) << KZTImage::ROTATION_SHIFT);
    } else {
        if (!data) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
            return KZT_STATUS_HANDLE_INVALID;
        }
    }
    *data = {};
    Format intermediate = 0;
    kztStatus status = KZT_STATUS_NO_ERROR;
    // When no direct conversion exists, the attempt may name an intermediate format. If only A is
    // valid and C is wanted by way of B, the first attempt names B, the scratch read converts A to
    // B, and the next attempt converts B to C. At most three such steps are made; finding a new
    // writer does not count as one.
    for (int passes = 0; passes < 3;) {
        status = InternalAcquireAccess(access, working, data, &intermediate);
        if (status == KZT_STATUS_EXEC_INPROGRESS) continue;
        if (status >= KZT_STATUS_NO_ERROR || intermediate == 0) return status;
        // Make the intermediate format current, then convert from it alone.
        Data scratch{};
        // The null pointer means that this read cannot ask for a further intermediate. If it
        // fails, the caller gets the status of the original attempt.
        if (InternalAcquireAccess(static_cast<Access>(1), intermediate, &scratch, nullptr) < KZT_STATUS_NO_ERROR)
            return status;
        // Only the converted buffer is wanted. Leaving this access open would keep its hold on the
        // object and block a later write.
        ReleaseAccess(&scratch);
        ++passes;
    }
    return status;
}

// Access is a pair of bits, 1 for reading and 2 for writing, with 3 for both; the tests below rely
// on that. The lock admits either several readers or a single writer.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::InternalAcquireAccess(Access access, Format format, Data* data,
                                                               Format* intermediate) {
    TraceScope<kLogSource> scope(tqsdk::LOG_VERBOSE, "MultiBuffer::InternalAcquireAccess");
    if (access != 1 && access != 2 && access != 3) {
        KZT_LOG(tqsdk::LOG_ERROR,
                "failed on access == BASE::ACCESS_WRITE || access == BASE::ACCESS_READ || access == BASE::ACCESS_READ_WRITE");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    if constexpr (kIsImage) {
        if (kzt::IsAttachableFormat(format)) return GetAttachableBuffer(access, format, data);
    }
    // The wait runs without m_lock, because ReleaseAccess needs that lock to finish the write
    // being waited for.
    if (!m_writeFinished) {
        std::shared_ptr<platform::Clock> clock = platform::clock();
        for (int step = 0; step < kWriterWaitSteps && !m_writeFinished; ++step) clock->sleepFor(kWriterWaitStep);
    }
    if (!m_writeFinished) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on m_bWriteFinished");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    std::lock_guard lock(m_lock);
    // Another thread may have started writing between the wait and the lock. This status tells
    // AcquireAccess to begin again, and so to wait again.
    if (!m_writeFinished) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on m_bWriteFinished");
        return KZT_STATUS_EXEC_INPROGRESS;
    }
    // A write does not wait for open accesses but fails at once, as it would make the buffers they
    // use outdated.
    if ((access & 2) && !m_accesses.empty()) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on !access_list.size()");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    // intermediate works both ways: on entry it limits Convert to one source format, with 0 for no
    // limit, and on return it may name a format to go through.
    Format required = 0;
    if (intermediate) {
        required = *intermediate;
        *intermediate = 0;
    }
    if (format == 0) format = this->m_info.format;
    const bool existed = m_buffers.count(format) != 0;
    NativeBuffer* native = nullptr;
    kztStatus status = GetBuffer(format, nullptr, &native);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR,
                "Error %s calling GetBuffer(&this->info, format, 0, this->options, bAllocationAllowed, &native)",
                KZTStatusName(status));
        return status;
    }
    // Only a read needs current content. A pure write skips the conversion, since its buffer
    // becomes the valid one on release.
    if ((access & 1) && !native->valid) {
        status = Convert(*native, required, intermediate, !existed);
        if (status < KZT_STATUS_NO_ERROR) return status;
    }
    status = native->buffer->AcquireNativeAccess(access, 0, data);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling native->buffer->AcquireNativeAccess(access, 0, data)",
                KZTStatusName(status));
        return status;
    }
    try {
        // The address of the caller's structure identifies the access, so ReleaseAccess has to be
        // given the same structure and not a copy.
        m_accesses.emplace_back(data, native);
    } catch (const std::bad_alloc&) {
        native->buffer->ReleaseNativeAccess(data);
        *data = {};
        return KZT_STATUS_ALLOC_FAILED;
    }
    // Every access listed here holds the object, so a client may drop its own reference before it
    // releases the access.
    AddRef();
    if (m_notify && m_notification) {
        int32_t kind = 3;
        if constexpr (kIsImage) {
            // The upper 16 bits of the image's own format decide, not those of the format asked
            // for: 0x20005 has family 0x20000 and reports 2. Audio reports 3.
            const uint32_t family = this->m_info.format & 0xFFFF0000u;
            kind = family == 0x20000 || family == 0x40000 ? 2 : 1;
        }
        m_notification->NotifyDataAccess(kind);
    }
    // Set last, so that no failure above leaves the object waiting for a writer that never got
    // access.
    if (access & 2) m_writeFinished = false;
    return KZT_STATUS_NO_ERROR;
}

// Tries the valid buffers one after another until one converts into the target; call with m_lock
// held. A source that cannot be opened or converted is passed over. The source stays valid
// afterwards, because both buffers now hold the same content.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::Convert(NativeBuffer& target, Format required, Format* intermediate,
                                                 bool created) {
    Format lastValid = 0;
    for (auto& [format, source] : m_buffers) {
        if (&source == &target || !source.valid) continue;
        const Info sourceInfo = source.buffer->QueryInfo();
        if (required && sourceInfo.format != required) continue;
        lastValid = format;
        Data targetData{};
        Data sourceData{};
        if (target.buffer->AcquireNativeAccess(static_cast<Access>(2), 0x10000, &targetData) < KZT_STATUS_NO_ERROR)
            continue;
        if (source.buffer->AcquireNativeAccess(static_cast<Access>(1), 0x10000, &sourceData) < KZT_STATUS_NO_ERROR) {
            target.buffer->ReleaseNativeAccess(&targetData);
            continue;
        }
        const Info targetInfo = target.buffer->QueryInfo();
        kztStatus status;
        if constexpr (kIsImage)
            status = this->CopySystemBuffer(&sourceInfo, &sourceData, &targetInfo, &targetData, intermediate);
        else
            status = this->ConvertAudioSamples(&sourceInfo, &sourceData, &targetInfo, &targetData);
        // Both sides are closed whatever the conversion returned, so the next source starts with
        // the target closed.
        source.buffer->ReleaseNativeAccess(&sourceData);
        target.buffer->ReleaseNativeAccess(&targetData);
        if (status >= KZT_STATUS_NO_ERROR) {
            target.valid = true;
            break;
        }
    }
    if constexpr (kIsImage) LogConversion(target, lastValid, created, intermediate ? *intermediate : 0);
    return target.valid ? KZT_STATUS_NO_ERROR : KZT_STATUS_PARAM_UNSUPPORTED;
}

template <class Base, class Info, class Data>
void MultiBuffer<Base, Info, Data>::LogConversion(const NativeBuffer& target, Format lastValid, bool created,
                                                  Format intermediate) {
    // A named intermediate is logged as debug and not as an error, because AcquireAccess can still
    // reach the target through it.
    const int32_t level = intermediate ? tqsdk::LOG_DEBUG : target.valid ? tqsdk::LOG_VERBOSE : tqsdk::LOG_ERROR;
    // Composed only when the debug level is on, whatever level it is written at.
    if (!::tqsdk::ModuleLogger()->IsLevelEnabled(tqsdk::LOG_DEBUG)) return;
    // Reads like "Format conversion [A(*),B(invalid)] -> C", where the star marks the source tried
    // last. A target buffer made just for this request is left out of the list.
    std::string text = "Format conversion [";
    bool first = true;
    for (const auto& [format, entry] : m_buffers) {
        if (created && &entry == &target) continue;
        if (!first) text += ",";
        first = false;
        text += formatText(format);
        if (!entry.valid) text += "(invalid)";
        if (lastValid && format == lastValid) text += "(*)";
    }
    text += "] -> " + formatText(target.format);
    if (!target.valid) text += " conversion failed";
    if (intermediate) text += " interm_format=" + std::to_string(intermediate);
    KZT_LOG(level, "%s", text.c_str());
}

// Serves formats that skip the access list: no hold is taken, no writer is waited for, and other
// buffers keep their valid marks. ReleaseAccess accordingly has nothing to do for them.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::GetAttachableBuffer(Access access, Format format, Data* data) {
    std::lock_guard lock(m_lock);
    // Any access that reads needs data written before, read-write included: it would otherwise
    // hand out a plane that was never written and mark it valid.
    if (access & 1) {
        const auto entry = m_buffers.find(format);
        if (entry == m_buffers.end() || !entry->second.valid) return KZT_STATUS_DATA_UNAVAILABLE;
    }
    NativeBuffer* native = nullptr;
    kztStatus status = GetBuffer(format, nullptr, &native);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling GetBuffer(&this->info, format, 0, this->options, true, &native)",
                KZTStatusName(status));
        return status;
    }
    // Marked now because no later release will do it.
    if (access & 2) native->valid = true;
    status = native->buffer->AcquireNativeAccess(access, 0, data);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling native->buffer->AcquireNativeAccess(access, 0, data)",
                KZTStatusName(status));
        return status;
    }
    // Opened and closed within one call, since nothing records this access for closing it later.
    status = native->buffer->ReleaseNativeAccess(data);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling native->buffer->ReleaseNativeAccess(data)", KZTStatusName(status));
        return status;
    }
    return KZT_STATUS_NO_ERROR;
}

// Returns the buffer of a format, making it on first need; call with m_lock held. A new buffer is
// valid only when it is made from the caller's data, which ReInitImpl alone passes; otherwise it
// has to be converted into or written first.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::GetBuffer(Format format, const Data* data, NativeBuffer** native) {
    auto found = m_buffers.find(format);
    if (found != m_buffers.end() && found->second.buffer) {
        *native = &found->second;
        return KZT_STATUS_NO_ERROR;
    }
    Base* made = nullptr;
    KZTBase* custom = nullptr;
    if constexpr (kIsImage) custom = this->m_customFormat;
    const uint32_t cuid = kIsImage ? KZTImage::CUID_EX : KZTAudio::CUID_EX;
    const kztStatus status =
        CreateNativeBuffer(this->m_info, format, data, this->m_options, cuid, m_session, custom, &made);
    if (status < KZT_STATUS_NO_ERROR) {
        if (made) made->Release();
        return status;
    }
    // Adding the map entry is the step that can throw, and it comes before the entry takes over
    // the new object, so the handler still owns that object and releases it.
    try {
        NativeBuffer& entry = m_buffers[format];
        entry.buffer.reset(made);
        entry.format = format;
        entry.valid = data != nullptr;
        *native = &entry;
    } catch (const std::bad_alloc&) {
        made->Release();
        return KZT_STATUS_ALLOC_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::ReleaseAccess(Data* data) {
    TraceScope<kLogSource> scope(tqsdk::LOG_VERBOSE, "MultiBuffer::ReleaseAccess");
    if (!data) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on data");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if constexpr (kIsImage) {
        // Read from the caller's structure, so the format there has to be as the acquire left it.
        if (kzt::IsAttachableFormat(data->format)) return KZT_STATUS_NO_ERROR;
    }
    kztStatus status;
    {
        std::lock_guard lock(m_lock);
        auto it = m_accesses.begin();
        while (it != m_accesses.end() && it->first != data) ++it;
        if (it == m_accesses.end()) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on it != access_list.end()");
            return KZT_STATUS_HANDLE_INVALID;
        }
        NativeBuffer* native = it->second;
        m_accesses.erase(it);
        status = native->buffer->ReleaseNativeAccess(data);
        // A write is granted only when no other access is open and keeps new ones out, so an
        // unfinished write must be the access just removed. If A and B were valid and B was
        // written, only B stays valid, and the next read of A converts from B.
        if (!m_writeFinished) {
            for (auto& entry : m_buffers) entry.second.valid = false;
            native->valid = true;
            m_writeFinished = true;
        }
    }
    *data = {};
    // Outside the lock, because this may be the last hold and destroy the object together with its
    // mutex. Nothing of the object is touched afterwards.
    Release();
    return status;
}

// Starts over with new properties, and optionally with the caller's data as the first buffer. The
// checks come before anything is cleared, so a refused call leaves the old buffers in place.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::ReInitImpl(const Info* info, const Data* data, int32_t options) {
    if constexpr (kIsImage) {
        if (info && kzt::QueryPlaneInfo(info, 0, nullptr) == 0) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on numberPlanes");
            return KZT_STATUS_ALLOC_FAILED;
        }
    }
    if (data && !info) return KZT_STATUS_PARAM_UNSUPPORTED;
    std::lock_guard lock(m_lock);
    // Buffers a caller still reads or writes stay where they are.
    if (!m_accesses.empty()) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on !access_list.size()");
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }
    m_buffers.clear();
    this->Reset();
    if (info) {
        this->m_info = *info;
        if (data) this->m_data = *data;
    }
    this->m_options = options;
    m_notify = false;
    if (!data) return KZT_STATUS_NO_ERROR;
    NativeBuffer* native = nullptr;
    // m_info and m_options have to be set by now, as GetBuffer makes the native buffer from them.
    return GetBuffer(data->format, data, &native);
}

// Prepares the object for reuse: the buffers stay allocated but lose their content, so a read
// fails until something is written. Callback and releasables are taken out under the lock and run
// after it, since they may call back into this object.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::InvalidateData() {
    ReleaseCallback callback = nullptr;
    uint64_t user = 0;
    std::vector<KZTBase*> releasables;
    {
        std::lock_guard lock(m_lock);
        if (!m_buffers.empty())
            KZT_LOG(tqsdk::LOG_VERBOSE, "Invalidating image %p with %zu buffers", static_cast<void*>(this),
                    m_buffers.size());
        for (auto& entry : m_buffers) entry.second.valid = false;
        callback = std::exchange(m_callback, nullptr);
        user = m_user;
        releasables.swap(m_releasables);
        if constexpr (kIsImage) this->m_customFormat = nullptr;
    }
    RunRelease(callback, user, releasables);
    DetachAll();
    return KZT_STATUS_NO_ERROR;
}

// Passes the address on to each native buffer that has the image service face. Their answers are
// not looked at, so the result is success even when no buffer knows the address.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::DetachPlane(const void* address) {
    std::lock_guard lock(m_lock);
    for (auto& entry : m_buffers) {
        auto* service = static_cast<KZTImageService*>(entry.second.buffer->QueryInstance(KZTImageService::CUID));
        if (service) service->DetachPlane(address);
    }
    return KZT_STATUS_NO_ERROR;
}

// Replaces an earlier callback without running it. It fires once, in InvalidateData or on the last
// Release, whichever comes first.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::SetReleaseCallback(ReleaseCallback callback, uint64_t user) {
    std::lock_guard lock(m_lock);
    m_callback = callback;
    m_user = user;
    return KZT_STATUS_NO_ERROR;
}

// Takes over the caller's hold without adding one, and RunRelease gives it back. After
// KZT_STATUS_ALLOC_FAILED the hold still belongs to the caller.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::AddReleasable(KZTBase* object) {
    if (!object) return KZT_STATUS_NO_ERROR;
    std::lock_guard lock(m_lock);
    try {
        m_releasables.push_back(object);
    } catch (const std::bad_alloc&) {
        return KZT_STATUS_ALLOC_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

// A custom format's answer counts only if it succeeds with 0 to 4 planes; otherwise the built-in
// layout is used. Going through a local array keeps a rejected answer out of the caller's, which
// needs room for four entries. The lock covers only reading the pointer, not the call.
template <class Base, class Info, class Data>
int32_t MultiBuffer<Base, Info, Data>::QueryPlaneInfo(KZTImageService::PlaneInfo* planes) {
    if constexpr (kIsImage) {
        KZTCustomImageFormat* custom = nullptr;
        {
            std::lock_guard lock(m_lock);
            custom = this->m_customFormat;
        }
        if (custom) {
            KZTImageService::PlaneInfo reported[4] = {};
            int32_t count = 0;
            if (custom->QueryPlaneInfo(&this->m_info, reported, &count) >= KZT_STATUS_NO_ERROR && count >= 0 &&
                count <= 4) {
                if (planes) std::memcpy(planes, reported, sizeof reported);
                return count;
            }
        }
        return kzt::QueryPlaneInfo(&this->m_info, 0, planes);
    } else {
        (void)planes;
        return 0;
    }
}

// Affects native buffers made from now on, as GetBuffer returns existing ones unchanged.
// InvalidateData clears it; audio ignores it and reports success.
template <class Base, class Info, class Data>
kztStatus MultiBuffer<Base, Info, Data>::SetCustomImageFormat(KZTCustomImageFormat* format) {
    if constexpr (kIsImage) {
        std::lock_guard lock(m_lock);
        this->m_customFormat = format;
    } else {
        (void)format;
    }
    return KZT_STATUS_NO_ERROR;
}

template <class Base, class Info, class Data>
std::vector<std::pair<typename MultiBuffer<Base, Info, Data>::Format, bool>>
MultiBuffer<Base, Info, Data>::BuffersForTesting() {
    std::lock_guard lock(m_lock);
    std::vector<std::pair<Format, bool>> buffers;
    for (const auto& [format, entry] : m_buffers) buffers.emplace_back(format, entry.valid);
    return buffers;
}

// The method bodies are in this source file, so other files can link only against the versions
// instantiated here. Another kind of buffer needs its own line.
template class MultiBuffer<BaseImage, KZTImage::ImageInfo, KZTImage::ImageData>;
template class MultiBuffer<BaseAudio, KZTAudio::AudioInfo, KZTAudio::AudioData>;
