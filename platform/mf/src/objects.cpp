// Start-up, attribute stores, media types, memory buffers, samples, descriptors, the media type
// handler and the capture activation object.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <mutex>
#include <vector>

#include "AttributeStore.h"
#include "Counted.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfidl.h"

using ATL::CComPtr;
using platform::mf::detail::Attributes;
using platform::mf::detail::Counted;

namespace {

// Implements the objects that capture code passes around and the functions that create them.
// Counted gives each object a count that starts at 1, and that first reference goes to the caller;
// many also get an attribute store from Attributes. A sample holds buffers, a stream descriptor
// holds a handler over a fixed list of types, and a presentation descriptor holds stream
// descriptors. An activation object makes its source on first use and then keeps it. Fields that
// change after construction are guarded by a mutex in the object, and start-up is a global count.
std::mutex gStartupMutex;
ULONG gStartupCount = 0;  // guarded by gStartupMutex

// The plain store with nothing added; IsEqual below also uses it for scratch copies.
class AttributeObject final : public Counted<Attributes<IMFAttributes>> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFAttributes>(this, riid, ppv); }
};

class MediaType final : public Counted<Attributes<IMFMediaType>> {
public:
    // The first interface listed also answers IUnknown, so the order gives the object one fixed
    // identity pointer.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFMediaType, IMFAttributes>(this, riid, ppv); }
    HRESULT GetMajorType(GUID* major) override {
        // Only a missing item is translated to MF_E_INVALIDTYPE; other failures, such as one for a
        // bad pointer, pass through unchanged.
        HRESULT hr = GetGUID(MF_MT_MAJOR_TYPE, major);
        return hr == MF_E_ATTRIBUTENOTFOUND ? MF_E_INVALIDTYPE : hr;
    }
    HRESULT IsCompressedFormat(BOOL* compressed) override {
        if (!compressed) return E_POINTER;
        *compressed = FALSE;  // every video type here is uncompressed
        return S_OK;
    }
    // Sets four independent flags and returns S_OK only if all are set. The flags are filled in
    // even when the result is S_FALSE or a missing major type makes it E_INVALIDARG.
    HRESULT IsEqual(IMFMediaType* other, DWORD* flags) override {
        if (!other || !flags) return E_INVALIDARG;
        *flags = 0;
        GUID a{}, b{};
        bool majorA = SUCCEEDED(GetGUID(MF_MT_MAJOR_TYPE, &a));
        bool majorB = SUCCEEDED(other->GetGUID(MF_MT_MAJOR_TYPE, &b));
        if (majorA && majorB && a == b) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
        GUID sa{}, sb{};
        bool subA = SUCCEEDED(GetGUID(MF_MT_SUBTYPE, &sa)), subB = SUCCEEDED(other->GetGUID(MF_MT_SUBTYPE, &sb));
        // Two types that both lack a subtype count as equal here, whereas the major type must be
        // present on both sides to match.
        if (subA == subB && (!subA || sa == sb)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
        // Format data: every item but the user data; user data: that item alone.
        CComPtr<IMFAttributes> mine, theirs;
        // The comparison works on copies, so removing the user data leaves both types as they
        // were. If a copy cannot be made, the flag just stays clear.
        if (SUCCEEDED(MFCreateAttributes(&mine, 0)) && SUCCEEDED(MFCreateAttributes(&theirs, 0)) &&
            SUCCEEDED(CopyAllItems(mine)) && SUCCEEDED(other->CopyAllItems(theirs))) {
            mine->DeleteItem(MF_MT_USER_DATA);
            theirs->DeleteItem(MF_MT_USER_DATA);
            BOOL same = FALSE;
            if (SUCCEEDED(mine->Compare(theirs, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) && same)
                *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
        }
        UINT32 sizeA = 0, sizeB = 0;
        const bool userA = SUCCEEDED(GetBlobSize(MF_MT_USER_DATA, &sizeA));
        const bool userB = SUCCEEDED(other->GetBlobSize(MF_MT_USER_DATA, &sizeB));
        // User data absent on both sides counts as equal; present on one side only leaves the flag
        // clear.
        if (!userA && !userB) {
            *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
        } else if (userA && userB && sizeA == sizeB) {
            // Sizes are compared before this point, so the bytes are read only when they can
            // match.
            std::vector<UINT8> a(sizeA), b(sizeB);
            if (SUCCEEDED(GetBlob(MF_MT_USER_DATA, a.data(), sizeA, nullptr)) &&
                SUCCEEDED(other->GetBlob(MF_MT_USER_DATA, b.data(), sizeB, nullptr)) && a == b)
                *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
        }
        if (!majorA || !majorB) return E_INVALIDARG;
        // The four flags are 1, 2, 4 and 8. Two types that differ only in frame rate lose the
        // format data flag, which gives 1 + 2 + 8 = 0xB and so S_FALSE.
        return *flags == 0xF ? S_OK : S_FALSE;
    }
};

// Leaves new elements uninitialised: a buffer's bytes are the writer's to fill, as on the platform,
// and a frame-sized buffer made per frame is not cleared first for nothing.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    // Keeps this allocator when a container rebinds it; an inherited rebind could lead back to
    // std::allocator and so to cleared elements.
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    // Used when a vector is sized without a value. U without parentheses leaves a BYTE unwritten,
    // where U() would store 0.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    // Elements made from a value, such as copies, are constructed in the usual way.
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Plain memory; the 2D view is offered only when made with a row layout.
class MemoryBuffer final : public Counted<IMFMediaBuffer>, public IMF2DBuffer {
public:
    // A pitch of 0 marks a plain buffer, which starts with a current length of 0 until its writer
    // sets one. A 2D buffer counts as full from the start: 640x480 YUY2 has pitch 1280 and length
    // 614400.
    MemoryBuffer(DWORD maxLength, LONG pitch, DWORD rows)
        : bytes_(maxLength), pitch_(pitch), rows_(rows), current_(pitch ? maxLength : 0) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // A plain buffer denies IMF2DBuffer, so a caller that probes for it learns to use Lock
        // instead.
        if (pitch_ == 0) return answer<IMFMediaBuffer>(this, riid, ppv);
        return answer<IMFMediaBuffer, IMF2DBuffer>(this, riid, ppv);
    }
    // AddRef and Release come in through both bases. These overrides lead both to the one count;
    // without them the IMF2DBuffer side would have none.
    ULONG AddRef() override { return Counted::AddRef(); }
    ULONG Release() override { return Counted::Release(); }

    HRESULT Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) override {
        if (!buffer) return E_POINTER;
        std::lock_guard lock(mutex_);
        *buffer = bytes_.data();
        if (maxLength) *maxLength = DWORD(bytes_.size());
        if (currentLength) *currentLength = current_;
        // A lock is a count and not exclusive: several callers can hold one at once and get the
        // same pointer. The mutex protects the count and the length, not the bytes.
        ++locks_;
        return S_OK;
    }
    HRESULT Unlock() override { return unlockOne(); }
    HRESULT GetCurrentLength(DWORD* length) override {
        if (!length) return E_POINTER;
        std::lock_guard lock(mutex_);
        *length = current_;
        return S_OK;
    }
    HRESULT SetCurrentLength(DWORD length) override {
        std::lock_guard lock(mutex_);
        // Keeps the current length within the allocation, which readers rely on when they copy
        // that many bytes.
        if (length > bytes_.size()) return E_INVALIDARG;
        current_ = length;
        return S_OK;
    }
    HRESULT GetMaxLength(DWORD* length) override {
        // Needs no mutex, because the size is fixed at construction.
        if (!length) return E_POINTER;
        *length = DWORD(bytes_.size());
        return S_OK;
    }

    // Returns the top row of the picture and a signed pitch, so adding the pitch moves one row
    // down in either orientation.
    HRESULT Lock2D(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch) return E_POINTER;
        std::lock_guard lock(mutex_);
        *scanline0 = firstScanline();
        *pitch = pitch_;
        // Shares the count with Lock, so Unlock and Unlock2D undo either kind.
        ++locks_;
        return S_OK;
    }
    HRESULT Unlock2D() override { return unlockOne(); }
    HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
        if (!scanline0 || !pitch) return E_POINTER;
        std::lock_guard lock(mutex_);
        // Hands out the pointer only while someone holds a lock, and adds no lock of its own.
        if (locks_ == 0) return MF_E_INVALIDREQUEST;
        *scanline0 = firstScanline();
        *pitch = pitch_;
        return S_OK;
    }
    // Rows follow each other without padding, because the pitch is computed from the width alone.
    HRESULT IsContiguousFormat(BOOL* contiguous) override {
        if (!contiguous) return E_POINTER;
        *contiguous = TRUE;
        return S_OK;
    }
    HRESULT GetContiguousLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = DWORD(bytes_.size());
        return S_OK;
    }
    HRESULT ContiguousCopyTo(BYTE* destination, DWORD length) override {
        if (!destination) return E_POINTER;
        // The whole allocation is copied whatever the current length, so a shorter destination is
        // refused. Rows keep their memory order, and a bottom-up image stays bottom-up.
        DWORD need = DWORD(bytes_.size());
        if (length < need) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        std::memcpy(destination, bytes_.data(), need);
        return S_OK;
    }
    HRESULT ContiguousCopyFrom(const BYTE* source, DWORD length) override {
        if (!source) return E_POINTER;
        std::lock_guard lock(mutex_);
        // A longer source is cut to the buffer's size and a shorter one leaves the remaining bytes
        // as they were. The current length does not change.
        std::memcpy(bytes_.data(), source, std::min<size_t>(length, bytes_.size()));
        return S_OK;
    }

private:
    // A bottom-up image (negative pitch) starts with its last row in memory.
    BYTE* firstScanline() {
        // For 3 rows with pitch -16 the start is 2 * 16 = 32, the last row in memory; stepping by
        // the pitch then visits 16 and 0. A test for 0 rows keeps rows_ - 1 from wrapping.
        if (pitch_ >= 0 || rows_ == 0) return bytes_.data();
        return bytes_.data() + size_t(rows_ - 1) * size_t(-pitch_);
    }
    HRESULT unlockOne() {
        std::lock_guard lock(mutex_);
        if (locks_ == 0) return MF_E_INVALIDREQUEST;  // unlock without a lock
        --locks_;
        return S_OK;
    }

    std::mutex mutex_;  // guards current_ and locks_
    std::vector<BYTE, UninitialisedAllocator<BYTE>> bytes_;
    LONG pitch_;
    DWORD rows_;
    DWORD current_;
    int locks_ = 0;
};

// Holds its buffers by reference and in order; the order decides how they are joined.
class Sample final : public Counted<Attributes<IMFSample>> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFSample, IMFAttributes>(this, riid, ppv); }
    HRESULT GetSampleFlags(DWORD* flags) override {
        if (!flags) return E_POINTER;
        std::lock_guard lock(mutex_);
        *flags = flags_;
        return S_OK;
    }
    HRESULT SetSampleFlags(DWORD flags) override {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        return S_OK;
    }
    HRESULT GetSampleTime(LONGLONG* time) override {
        if (!time) return E_POINTER;
        std::lock_guard lock(mutex_);
        // 0 is a valid time, so a separate flag tells whether one was set. The duration works the
        // same way.
        if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
        *time = time_;
        return S_OK;
    }
    HRESULT SetSampleTime(LONGLONG time) override {
        std::lock_guard lock(mutex_);
        time_ = time;
        hasTime_ = true;
        return S_OK;
    }
    HRESULT GetSampleDuration(LONGLONG* duration) override {
        if (!duration) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (!hasDuration_) return MF_E_NO_SAMPLE_DURATION;
        *duration = duration_;
        return S_OK;
    }
    HRESULT SetSampleDuration(LONGLONG duration) override {
        std::lock_guard lock(mutex_);
        duration_ = duration;
        hasDuration_ = true;
        return S_OK;
    }
    HRESULT GetBufferCount(DWORD* count) override {
        if (!count) return E_POINTER;
        std::lock_guard lock(mutex_);
        *count = DWORD(buffers_.size());
        return S_OK;
    }
    HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
        if (!buffer) return E_POINTER;
        *buffer = nullptr;
        std::lock_guard lock(mutex_);
        // The index must be tested before the element is used; on failure the output is already
        // null.
        if (index >= buffers_.size()) return E_INVALIDARG;
        *buffer = buffers_[index].get();
        (*buffer)->AddRef();
        return S_OK;
    }
    // Joins the buffers into one and keeps the result in the sample, so a later call finds a
    // single buffer and copies nothing.
    HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
        if (!buffer) return E_POINTER;
        *buffer = nullptr;
        std::vector<platform::mf::detail::Ref<IMFMediaBuffer>> buffers;
        {
            std::lock_guard lock(mutex_);
            // The copied list holds references, so the buffers stay alive while they are locked
            // and read without the sample's mutex.
            buffers = buffers_;
        }
        if (buffers.empty()) return E_UNEXPECTED;
        // A single buffer is handed out itself, not as a copy, so writing through it changes the
        // sample's data.
        if (buffers.size() == 1) {
            *buffer = buffers[0].get();
            (*buffer)->AddRef();
            return S_OK;
        }
        // Adds up used lengths, not capacities. Buffers with 100, 50 and 30 bytes need 180 and
        // land at offsets 0, 100 and 150.
        DWORD total = 0;
        for (auto& b : buffers) {
            DWORD len = 0;
            b->GetCurrentLength(&len);
            total += len;
        }
        CComPtr<IMFMediaBuffer> joined;
        HRESULT hr = MFCreateMemoryBuffer(total, &joined);
        if (FAILED(hr)) return hr;
        BYTE* out = nullptr;
        joined->Lock(&out, nullptr, nullptr);
        DWORD at = 0;
        for (auto& b : buffers) {
            BYTE* in = nullptr;
            DWORD len = 0;
            // A buffer that cannot be locked is left out, so at may end below total; this is why
            // the joined length is taken from at.
            if (SUCCEEDED(b->Lock(&in, nullptr, &len))) {
                std::memcpy(out + at, in, len);
                at += len;
                b->Unlock();
            }
        }
        joined->Unlock();
        // A new memory buffer has a current length of 0, so without this call readers would find
        // it empty.
        joined->SetCurrentLength(at);
        {
            std::lock_guard lock(mutex_);
            buffers_.assign(1, platform::mf::detail::Ref<IMFMediaBuffer>(joined));
        }
        *buffer = joined.Detach();
        return S_OK;
    }
    HRESULT AddBuffer(IMFMediaBuffer* buffer) override {
        if (!buffer) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // The sample takes its own reference, and the caller keeps its own. Adding the same buffer
        // twice gives two entries.
        buffers_.emplace_back(buffer);
        return S_OK;
    }
    HRESULT RemoveBufferByIndex(DWORD index) override {
        std::lock_guard lock(mutex_);
        if (index >= buffers_.size()) return E_INVALIDARG;
        // Later buffers move down by one, so a caller that removes several by index should go from
        // the highest down.
        buffers_.erase(buffers_.begin() + index);
        return S_OK;
    }
    HRESULT RemoveAllBuffers() override {
        std::lock_guard lock(mutex_);
        buffers_.clear();
        return S_OK;
    }
    HRESULT GetTotalLength(DWORD* total) override {
        if (!total) return E_POINTER;
        std::lock_guard lock(mutex_);
        *total = 0;
        // Sums the lengths in use, which is the size a target for CopyToBuffer must have.
        for (auto& b : buffers_) {
            DWORD len = 0;
            b->GetCurrentLength(&len);
            *total += len;
        }
        return S_OK;
    }
    HRESULT CopyToBuffer(IMFMediaBuffer* target) override {
        if (!target) return E_POINTER;
        CComPtr<IMFMediaBuffer> joined;
        // This also leaves the sample itself with a single joined buffer.
        HRESULT hr = ConvertToContiguousBuffer(&joined);
        if (FAILED(hr)) return hr;
        BYTE *in = nullptr, *out = nullptr;
        DWORD len = 0, max = 0;
        joined->Lock(&in, nullptr, &len);
        hr = target->Lock(&out, &max, nullptr);
        if (SUCCEEDED(hr)) {
            // A target that is too small keeps its bytes and its current length; it is still
            // unlocked below.
            if (max < len) {
                hr = MF_E_BUFFERTOOSMALL;
            } else {
                std::memcpy(out, in, len);
                target->SetCurrentLength(len);
            }
            target->Unlock();
        }
        joined->Unlock();
        return hr;
    }

private:
    std::mutex mutex_;  // guards everything below
    std::vector<platform::mf::detail::Ref<IMFMediaBuffer>> buffers_;
    DWORD flags_ = 0;
    LONGLONG time_ = 0, duration_ = 0;
    bool hasTime_ = false, hasDuration_ = false;
};

// Offers a list of types fixed at construction, which is therefore read without a lock; only the
// current choice can change.
class TypeHandler final : public Counted<IMFMediaTypeHandler> {
public:
    explicit TypeHandler(std::vector<CComPtr<IMFMediaType>> types) : types_(std::move(types)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFMediaTypeHandler>(this, riid, ppv); }

    HRESULT IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
        // Cleared before the other argument is checked, so the caller never reads an old pointer
        // after a failure.
        if (closest) *closest = nullptr;
        if (!type) return E_POINTER;
        CComPtr<IMFMediaType> match = find(type);
        if (!match) {
            // The suggestion is simply the first offered type, not the nearest one. On a match it
            // stays null.
            if (closest && !types_.empty()) types_[0].CopyTo(closest);
            return MF_E_INVALIDMEDIATYPE;
        }
        return S_OK;
    }
    HRESULT GetMediaTypeCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = DWORD(types_.size());
        return S_OK;
    }
    HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        // Callers can count up from 0 and stop at this code without asking for the count first.
        if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
        return types_[index].CopyTo(type);
    }
    HRESULT SetCurrentMediaType(IMFMediaType* type) override {
        if (!type) return E_POINTER;
        CComPtr<IMFMediaType> match = find(type);
        if (!match) return MF_E_INVALIDMEDIATYPE;
        std::lock_guard lock(mutex_);
        // Stores the handler's own matching type, not the caller's object, so the current type has
        // all the attributes that were offered.
        current_ = match;
        return S_OK;
    }
    HRESULT GetCurrentMediaType(IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        std::lock_guard lock(mutex_);
        // No type is chosen by default: this fails until SetCurrentMediaType has succeeded once.
        if (!current_) return MF_E_NOT_INITIALIZED;
        return current_.CopyTo(type);
    }
    HRESULT GetMajorType(GUID* major) override {
        if (!major) return E_POINTER;
        if (types_.empty()) return MF_E_NOT_INITIALIZED;
        // The first type answers for the whole list; an empty list is refused just above.
        return types_[0]->GetMajorType(major);
    }

private:
    // The offered type with the same subtype, size, rate, aspect ratio and interlace mode.
    CComPtr<IMFMediaType> find(IMFMediaType* type) {
        // Only these keys decide. A wanted type with further attributes still matches, while one
        // with another frame rate does not.
        static const GUID* keys[] = {&MF_MT_SUBTYPE, &MF_MT_FRAME_SIZE, &MF_MT_FRAME_RATE, &MF_MT_PIXEL_ASPECT_RATIO,
                                     &MF_MT_INTERLACE_MODE};
        for (auto& offered : types_) {
            // An object taken from this list matches itself without any comparison.
            if (offered.p == type) return offered;
            bool same = true;
            for (const GUID* key : keys) {
                MF_ATTRIBUTE_TYPE ta{}, tb{};
                bool ha = SUCCEEDED(offered->GetItemType(*key, &ta)), hb = SUCCEEDED(type->GetItemType(*key, &tb));
                // A key has to be present in both types or in neither, and with the same value
                // type; a rate given on one side only is a mismatch.
                if (ha != hb || (ha && ta != tb)) same = false;
                // Skips the remaining keys after a mismatch, and passes over a key that both types
                // lack, which counts as equal.
                if (!same || !ha) continue;
                if (ta == MF_ATTRIBUTE_GUID) {
                    GUID a{}, b{};
                    offered->GetGUID(*key, &a), type->GetGUID(*key, &b);
                    same = a == b;
                } else if (ta == MF_ATTRIBUTE_UINT64) {
                    UINT64 a = 0, b = 0;
                    offered->GetUINT64(*key, &a), type->GetUINT64(*key, &b);
                    same = a == b;
                } else if (ta == MF_ATTRIBUTE_UINT32) {
                    UINT32 a = 0, b = 0;
                    offered->GetUINT32(*key, &a), type->GetUINT32(*key, &b);
                    same = a == b;
                }
            }
            if (same) return offered;
        }
        return nullptr;
    }

    const std::vector<CComPtr<IMFMediaType>> types_;
    std::mutex mutex_;  // guards current_
    CComPtr<IMFMediaType> current_;
};

// Ties a stream number to its type handler. Both are fixed at construction, so they are read
// without a lock.
class StreamDescriptor final : public Counted<Attributes<IMFStreamDescriptor>> {
public:
    StreamDescriptor(DWORD id, CComPtr<IMFMediaTypeHandler> handler) : id_(id), handler_(std::move(handler)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return answer<IMFStreamDescriptor, IMFAttributes>(this, riid, ppv);
    }
    HRESULT GetStreamIdentifier(DWORD* id) override {
        if (!id) return E_POINTER;
        *id = id_;
        return S_OK;
    }
    HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
        if (!handler) return E_POINTER;
        // Each caller gets the same handler, so a current type set through one reference is seen
        // through the others.
        return handler_.CopyTo(handler);
    }

private:
    const DWORD id_;
    const CComPtr<IMFMediaTypeHandler> handler_;
};

class PresentationDescriptor final : public Counted<Attributes<IMFPresentationDescriptor>> {
public:
    // All streams start out selected. The list is moved into streams_ first, so the size for
    // selected_ must come from streams_ and not from the emptied parameter; this depends on the
    // order in which the members are declared.
    explicit PresentationDescriptor(std::vector<CComPtr<IMFStreamDescriptor>> streams)
        : streams_(std::move(streams)), selected_(streams_.size(), true) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return answer<IMFPresentationDescriptor, IMFAttributes>(this, riid, ppv);
    }
    HRESULT GetStreamDescriptorCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = DWORD(streams_.size());
        return S_OK;
    }
    HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected, IMFStreamDescriptor** descriptor) override {
        if (!selected || !descriptor) return E_POINTER;
        *descriptor = nullptr;
        if (index >= streams_.size()) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        *selected = selected_[index];
        return streams_[index].CopyTo(descriptor);
    }
    HRESULT SelectStream(DWORD index) override { return select(index, true); }
    HRESULT DeselectStream(DWORD index) override { return select(index, false); }
    // The copy has its own selection and attributes but shares the stream descriptors, so a
    // current type set on one of their handlers shows in both.
    HRESULT Clone(IMFPresentationDescriptor** out) override {
        if (!out) return E_POINTER;
        auto* copy = new (std::nothrow) PresentationDescriptor(streams_);
        if (!copy) return E_OUTOFMEMORY;
        {
            // Only the selection is copied under the lock, since the stream list cannot change.
            std::lock_guard lock(mutex_);
            copy->selected_ = selected_;
        }
        CopyAllItems(copy);
        *out = copy;
        return S_OK;
    }

private:
    HRESULT select(DWORD index, bool on) {
        if (index >= streams_.size()) return E_INVALIDARG;
        std::lock_guard lock(mutex_);
        // Only records the choice, so selecting a selected stream again changes nothing.
        selected_[index] = on;
        return S_OK;
    }
    const std::vector<CComPtr<IMFStreamDescriptor>> streams_;
    std::mutex mutex_;  // guards selected_
    std::vector<bool> selected_;
};

// Stands for a device that is not yet open: its attributes describe it, and the stored function
// makes the real object on demand.
class CaptureActivate final : public Counted<Attributes<IMFActivate>> {
public:
    explicit CaptureActivate(std::function<HRESULT(REFIID, void**)> activate) : activate_(std::move(activate)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return answer<IMFActivate, IMFAttributes>(this, riid, ppv); }
    HRESULT ActivateObject(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Held while the object is made, so two threads cannot create it twice. The function must
        // therefore not call back into this activation object.
        std::lock_guard lock(mutex_);
        // Later calls return interfaces of the object made before, until ShutdownObject or
        // DetachObject lets it go.
        if (object_) return object_->QueryInterface(riid, object);
        if (!activate_) return E_FAIL;
        CComPtr<IUnknown> made;
        HRESULT hr = activate_(IID_IUnknown, reinterpret_cast<void**>(&made));
        if (FAILED(hr)) return hr;
        if (!made) return E_FAIL;
        hr = made->QueryInterface(riid, object);
        // Kept only if it has the requested interface. Otherwise it is released, and the next call
        // makes a new one.
        if (SUCCEEDED(hr)) object_ = made;
        return hr;
    }
    HRESULT ShutdownObject() override {
        CComPtr<IUnknown> held;
        {
            std::lock_guard lock(mutex_);
            // The reference moves to a local, so Shutdown runs without the mutex and the next
            // ActivateObject makes a fresh object.
            held.Attach(object_.Detach());
        }
        CComPtr<IMFMediaSource> source;
        // Only a media source has a Shutdown to call; another kind of object is just released.
        if (held && SUCCEEDED(held.QueryInterface(&source))) source->Shutdown();
        return S_OK;
    }
    HRESULT DetachObject() override {
        std::lock_guard lock(mutex_);
        // Drops this reference without shutting the object down, so clients that hold it can go on
        // using it.
        object_.Release();
        return S_OK;
    }

private:
    // May be empty, in which case ActivateObject returns E_FAIL.
    const std::function<HRESULT(REFIID, void**)> activate_;
    std::mutex mutex_;  // guards object_
    CComPtr<IUnknown> object_;
};

// Gives the caller the object's first reference, so there is no AddRef. The nothrow form covers
// only the object's own memory; a constructor that allocates, like MemoryBuffer's, can still
// throw, and its callers catch that.
template <class T, class I, class... Args>
HRESULT make(I** out, Args&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    T* made = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!made) return E_OUTOFMEMORY;
    *out = made;
    return S_OK;
}

}  // namespace

HRESULT MFStartup(ULONG version, DWORD) {
    // The version has to match exactly, and a refused call is not counted, so it must not be
    // paired with MFShutdown.
    if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
    std::lock_guard lock(gStartupMutex);
    ++gStartupCount;
    return S_OK;
}

HRESULT MFShutdown() {
    std::lock_guard lock(gStartupMutex);
    // An extra shutdown is refused, which keeps the unsigned count from wrapping below 0.
    if (gStartupCount == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
    --gStartupCount;
    return S_OK;
}

// Lets other code test whether the platform is started; device enumeration refuses to run at 0.
ULONG MFStartupCount() {
    std::lock_guard lock(gStartupMutex);
    return gStartupCount;
}

// The size argument is only a hint and is ignored.
HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32) { return make<AttributeObject>(attributes); }
HRESULT MFCreateMediaType(IMFMediaType** type) { return make<MediaType>(type); }
HRESULT MFCreateSample(IMFSample** sample) { return make<Sample>(sample); }

HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer) {
    try {
        // A pitch of 0 and 0 rows select the plain form without a 2D view.
        return make<MemoryBuffer>(buffer, maxLength, LONG(0), DWORD(0));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT MFCreate2DMediaBuffer(DWORD width, DWORD height, DWORD fourcc, BOOL bottomUp, IMFMediaBuffer** buffer) {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    // Bits per pixel within one row; a format that is not recognised leaves it at 0 and is refused
    // below.
    DWORD bits = 0;
    bool twoPlanes = false;  // NV12: a half-height chroma plane of the same pitch follows the luma rows
    if (fourcc == MFMakeFourCC("YUY2") || fourcc == 81 || fourcc == 80 || fourcc == MFMakeFourCC("Y8i ") ||
        fourcc == MFMakeFourCC("Z16 "))
        bits = 16;
    else if (fourcc == 50 || fourcc == MFMakeFourCC("Y8  "))
        bits = 8;
    else if (fourcc == MFMakeFourCC("NV12"))
        bits = 8, twoPlanes = true;
    else if (fourcc == MFMakeFourCC("Y12i"))
        bits = 24;
    else if (fourcc == MFMakeFourCC("Y16i") || fourcc == 21 /* A8R8G8B8 */ || fourcc == 22 /* X8R8G8B8 */)
        bits = 32;
    else if (fourcc == 20 /* R8G8B8 */)
        bits = 24;
    if (bits == 0 || width == 0 || height == 0) return E_INVALIDARG;
    // The chroma plane has half the rows and half the columns, so odd sizes cannot be laid out.
    if (twoPlanes && (width % 2 || height % 2)) return E_INVALIDARG;
    const uint64_t pitch = uint64_t(width) * bits / 8;
    // For 640x480 NV12 the pitch is 640 and the length 640 * 480 * 3 / 2 = 460800, that is 307200
    // luma bytes and 153600 chroma bytes.
    const uint64_t length = twoPlanes ? pitch * height * 3 / 2 : pitch * height;
    if (length > 0x7FFFFFFF) return E_INVALIDARG;
    try {
        // The sign of the pitch carries the orientation. The row count is the picture height, so
        // for NV12 it covers the luma rows only.
        return make<MemoryBuffer>(buffer, DWORD(length), bottomUp ? -LONG(pitch) : LONG(pitch), height);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT MFCreateStreamDescriptor(DWORD id, DWORD count, IMFMediaType** types, IMFStreamDescriptor** descriptor) {
    // A null array is accepted if count is 0; the handler then has no types and matches nothing.
    if (!descriptor || (count && !types)) return E_POINTER;
    *descriptor = nullptr;
    try {
        std::vector<CComPtr<IMFMediaType>> list;
        for (DWORD i = 0; i < count; ++i) {
            // A null entry fails the whole call, and the references already taken are released
            // with the list.
            if (!types[i]) return E_POINTER;
            list.emplace_back(types[i]);
        }
        CComPtr<IMFMediaTypeHandler> handler;
        // The smart pointer owns the handler before the descriptor is allocated, so it is freed if
        // that allocation throws.
        handler.Attach(new TypeHandler(std::move(list)));
        *descriptor = new StreamDescriptor(id, handler);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Keeps references to the given descriptors in array order, which sets the indexes for selection.
// A count of 0 gives an empty descriptor.
HRESULT MFCreatePresentationDescriptor(DWORD count, IMFStreamDescriptor** streams, IMFPresentationDescriptor** pd) {
    if (!pd || (count && !streams)) return E_POINTER;
    *pd = nullptr;
    try {
        std::vector<CComPtr<IMFStreamDescriptor>> list;
        for (DWORD i = 0; i < count; ++i) {
            if (!streams[i]) return E_POINTER;
            list.emplace_back(streams[i]);
        }
        *pd = new PresentationDescriptor(std::move(list));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace platform::mf {

HRESULT createCaptureActivate(const CaptureDevice& device, IMFActivate** activate) {
    if (!activate) return E_POINTER;
    *activate = nullptr;
    try {
        CComPtr<IMFActivate> made;
        // Stores the device's function without calling it, so listing devices opens none of them.
        made.Attach(new CaptureActivate(device.activate));
        // These items let a client show and tell apart devices before it activates one.
        made->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        made->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, device.friendlyName.c_str());
        made->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, device.symbolicLink.c_str());
        made->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_CATEGORY, KSCATEGORY_VIDEO_CAMERA);
        *activate = made.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace platform::mf
