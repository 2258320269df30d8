// The perception classes a frame provider component creates: the known-key statics, provider
// information, correlations and groups, the video frame allocator and its frames, and the
// manager service's statics, which keep their books in the PerceptionHost.

#include <cstring>
#include <type_traits>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "platform/perception_host.h"
#include "platform/winrt_perception.h"
#include "platform/winrt_vector.h"

namespace platform::winrt::detail {

namespace {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace ABI::Windows::Graphics::Imaging;
using ABI::Windows::Media::IVideoFrame;

// Supplies the objects a frame provider works with and passes its registrations and frames to the
// PerceptionHost. A frame starts as a video frame whose pixels an allocator copies into a new
// PerceptionFrame; PublishFrameForProvider then sends it on under the id in the provider's info.
// That info has to be registered first, or the host refuses the frame. The allocator and its
// frames share one count, which a frame's destructor lowers, so a holder that keeps frames stops
// the supply. Correlations and groups are fixed once made, while infos and frame times can change
// under a mutex.
#define HX_KEY(getter, text) \
    HRESULT getter(HSTRING* value) override { return MakeString(text, value); }

// HX_KEY turns each line into a getter that passes its text to MakeString, so these key classes
// hold no state and need no lock.
class FrameKindStatics final : public Statics<IKnownPerceptionFrameKindStatics> {
public:
    // The initialiser names RuntimeObject because Statics is just an alias for it.
    FrameKindStatics() : RuntimeObject(u"Windows.Devices.Perception.Provider.KnownPerceptionFrameKind") {}
    HX_KEY(get_Color, u"Color")
    HX_KEY(get_Depth, u"Depth")
    HX_KEY(get_Infrared, u"Infrared")
};

class VideoProfilePropertiesStatics final : public Statics<IKnownPerceptionVideoProfilePropertiesStatics> {
public:
    VideoProfilePropertiesStatics() : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionVideoProfileProperties") {}
    HX_KEY(get_BitmapPixelFormat, u"VideoProfile.BitmapPixelFormat")
    HX_KEY(get_BitmapAlphaMode, u"VideoProfile.BitmapAlphaMode")
    HX_KEY(get_Width, u"VideoProfile.Width")
    HX_KEY(get_Height, u"VideoProfile.Height")
    HX_KEY(get_FrameDuration, u"VideoProfile.FrameDuration")
};

class VideoFrameSourcePropertiesStatics final : public Statics<IKnownPerceptionVideoFrameSourcePropertiesStatics> {
public:
    VideoFrameSourcePropertiesStatics()
        : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties") {}
    HX_KEY(get_VideoProfile, u"VideoFrameSource.VideoProfile")
    HX_KEY(get_SupportedVideoProfiles, u"VideoFrameSource.SupportedVideoProfiles")
    HX_KEY(get_AvailableVideoProfiles, u"VideoFrameSource.AvailableVideoProfiles")
    HX_KEY(get_IsMirrored, u"VideoFrameSource.IsMirrored")
    HX_KEY(get_CameraIntrinsics, u"VideoFrameSource.CameraIntrinsics")
};

class FrameSourcePropertiesStatics final : public Statics<IKnownPerceptionFrameSourcePropertiesStatics> {
public:
    FrameSourcePropertiesStatics() : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionFrameSourceProperties") {}
    HX_KEY(get_Id, u"FrameSource.Id")
    HX_KEY(get_PhysicalDeviceIds, u"FrameSource.PhysicalDeviceIds")
    HX_KEY(get_FrameKind, u"FrameSource.FrameKind")
    HX_KEY(get_DeviceModelVersion, u"FrameSource.DeviceModelVersion")
    HX_KEY(get_EnclosureLocation, u"FrameSource.EnclosureLocation")
};

class CameraIntrinsicsPropertiesStatics final : public Statics<IKnownCameraIntrinsicsPropertiesStatics> {
public:
    CameraIntrinsicsPropertiesStatics() : RuntimeObject(u"Windows.Devices.Perception.KnownCameraIntrinsicsProperties") {}
    HX_KEY(get_FocalLength, u"CameraIntrinsics.FocalLength")
    HX_KEY(get_PrincipalPoint, u"CameraIntrinsics.PrincipalPoint")
    HX_KEY(get_RadialDistortion, u"CameraIntrinsics.RadialDistortion")
    HX_KEY(get_TangentialDistortion, u"CameraIntrinsics.TangentialDistortion")
};
class ColorFrameSourcePropertiesStatics final : public Statics<IKnownPerceptionColorFrameSourcePropertiesStatics> {
public:
    ColorFrameSourcePropertiesStatics()
        : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionColorFrameSourceProperties") {}
    HX_KEY(get_Exposure, u"ColorFrameSource.Exposure")
    HX_KEY(get_AutoExposureEnabled, u"ColorFrameSource.AutoExposureEnabled")
    HX_KEY(get_ExposureCompensation, u"ColorFrameSource.ExposureCompensation")
};

class DepthFrameSourcePropertiesStatics final : public Statics<IKnownPerceptionDepthFrameSourcePropertiesStatics> {
public:
    DepthFrameSourcePropertiesStatics()
        : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionDepthFrameSourceProperties") {}
    HX_KEY(get_MinDepth, u"DepthFrameSource.MinDepth")
    HX_KEY(get_MaxDepth, u"DepthFrameSource.MaxDepth")
};

// Shares getter names with the colour class, such as get_Exposure, but the prefix keeps the keys
// apart: InfraredFrameSource.Exposure and ColorFrameSource.Exposure can stand in one property set.
class InfraredFrameSourcePropertiesStatics final : public Statics<IKnownPerceptionInfraredFrameSourcePropertiesStatics> {
public:
    InfraredFrameSourcePropertiesStatics()
        : RuntimeObject(u"Windows.Devices.Perception.KnownPerceptionInfraredFrameSourceProperties") {}
    HX_KEY(get_Exposure, u"InfraredFrameSource.Exposure")
    HX_KEY(get_AutoExposureEnabled, u"InfraredFrameSource.AutoExposureEnabled")
    HX_KEY(get_ExposureCompensation, u"InfraredFrameSource.ExposureCompensation")
    HX_KEY(get_ActiveIlluminationEnabled, u"InfraredFrameSource.ActiveIlluminationEnabled")
    HX_KEY(get_AmbientSubtractionEnabled, u"InfraredFrameSource.AmbientSubtractionEnabled")
    HX_KEY(get_StructureLightPatternEnabled, u"InfraredFrameSource.StructureLightPatternEnabled")
    HX_KEY(get_InterleavedIlluminationEnabled, u"InfraredFrameSource.InterleavedIlluminationEnabled")
};
#undef HX_KEY

// A mutable record, filled in through its setters after activation. The Id is copied when the info
// is registered, so changing it later does not rename the registration.
class FrameProviderInfo final : public RuntimeObject<IPerceptionFrameProviderInfo> {
public:
    FrameProviderInfo() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo") {}
    HRESULT get_Id(HSTRING* value) override { return Get(id_, value); }
    HRESULT put_Id(HSTRING value) override { return Put(id_, value); }
    HRESULT get_DisplayName(HSTRING* value) override { return Get(displayName_, value); }
    HRESULT put_DisplayName(HSTRING value) override { return Put(displayName_, value); }
    HRESULT get_DeviceKind(HSTRING* value) override { return Get(deviceKind_, value); }
    HRESULT put_DeviceKind(HSTRING value) override { return Put(deviceKind_, value); }
    HRESULT get_FrameKind(HSTRING* value) override { return Get(frameKind_, value); }
    HRESULT put_FrameKind(HSTRING value) override { return Put(frameKind_, value); }
    HRESULT get_Hidden(boolean* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = hidden_;
        return S_OK;
    }
    HRESULT put_Hidden(boolean value) override {
        std::lock_guard lock(mutex_);
        hidden_ = value;
        return S_OK;
    }

private:
    // Duplicates while holding the lock; otherwise Put could free the string between reading its
    // handle and copying it.
    HRESULT Get(const HString& field, HSTRING* value) {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        return WindowsDuplicateString(field.Get(), value);
    }
    // Duplicates first and stores last, so a failure leaves the old text in place and the lock
    // covers just the exchange.
    HRESULT Put(HString& field, HSTRING value) {
        HSTRING copy = nullptr;
        HRESULT hr = WindowsDuplicateString(value, &copy);
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        field.Attach(copy);
        return S_OK;
    }
    std::mutex mutex_;
    HString id_, displayName_, deviceKind_, frameKind_;  // guarded by mutex_
    boolean hidden_ = false;                             // guarded by mutex_
};

class FrameProviderInfoFactory final : public Statics<IActivationFactory> {
public:
    FrameProviderInfoFactory() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo") {}
    // A new info has empty strings and is not hidden; it needs an Id before InfoId accepts it for
    // registration.
    HRESULT ActivateInstance(IInspectable** instance) override { return MakeInspectable<FrameProviderInfo>(instance); }
};

// Fixed after construction, so its getters need no lock.
class Correlation final : public RuntimeObject<IPerceptionCorrelation> {
public:
    // The target is rebuilt from a view, so the caller keeps its own string. Position and
    // orientation are stored as given; the quaternion is not normalised.
    Correlation(HSTRING target, Numerics::Vector3 position, Numerics::Quaternion orientation)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionCorrelation"),
          target_(View(target)), position_(position), orientation_(orientation) {}
    HRESULT get_TargetId(HSTRING* value) override {
        if (!value) return E_POINTER;
        return WindowsDuplicateString(target_.Get(), value);
    }
    HRESULT get_Position(Numerics::Vector3* value) override {
        if (!value) return E_POINTER;
        *value = position_;
        return S_OK;
    }
    HRESULT get_Orientation(Numerics::Quaternion* value) override {
        if (!value) return E_POINTER;
        *value = orientation_;
        return S_OK;
    }

private:
    const HString target_;
    const Numerics::Vector3 position_;
    const Numerics::Quaternion orientation_;
};

class CorrelationFactory final : public Statics<IPerceptionCorrelationFactory> {
public:
    CorrelationFactory() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionCorrelation") {}
    HRESULT Create(HSTRING targetId, Numerics::Vector3 position, Numerics::Quaternion orientation,
                   IPerceptionCorrelation** result) override {
        return MakeAndQuery<Correlation>(result, targetId, position, orientation);
    }
};

// A snapshot of an iterable into a new vector, whose view the group keeps.
template <class T>
HRESULT Snapshot(IIterable<T>* items, IVectorView<T>** view) {
    if (!items) return E_POINTER;
    // Copying makes the group independent of the caller's collection: adding to that collection
    // afterwards does not change a group already made.
    ATL::CComPtr<IVector<T>> vector;
    HRESULT hr = MakeVector(&vector);
    ATL::CComPtr<IIterator<T>> it;
    // Each step runs only if those before it succeeded, so the iterator is not used after First
    // failed. An empty iterable reports no current item and ends as an empty view with success.
    if (SUCCEEDED(hr)) hr = items->First(&it);
    boolean has = false;
    if (SUCCEEDED(hr)) hr = it->get_HasCurrent(&has);
    while (SUCCEEDED(hr) && has) {
        T current{};
        hr = it->get_Current(&current);
        if (FAILED(hr)) break;
        hr = vector->Append(current);
        // get_Current hands over a string or reference that this loop owns. It is given back
        // before the result of Append is looked at, so a failed Append leaks nothing.
        if constexpr (std::is_same_v<T, HSTRING>) WindowsDeleteString(current);
        else if (current) current->Release();
        // Skipped after a failed Append, since the result of MoveNext would otherwise replace the
        // error.
        if (SUCCEEDED(hr)) hr = it->MoveNext(&has);
    }
    if (FAILED(hr)) return hr;
    // The vector itself is not given to anyone, so callers have just the read-only view of the
    // items.
    return vector->GetView(view);
}

// Hands out the same view on each call; items_ is set once at construction, so no lock is needed.
class CorrelationGroup final : public RuntimeObject<IPerceptionCorrelationGroup> {
public:
    explicit CorrelationGroup(ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> items)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionCorrelationGroup"), items_(std::move(items)) {}
    HRESULT get_RelativeLocations(IVectorView<IPerceptionCorrelation*>** value) override {
        if (!value) return E_POINTER;
        return items_.CopyTo(value);
    }

private:
    const ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> items_;
};

class CorrelationGroupFactory final : public Statics<IPerceptionCorrelationGroupFactory> {
public:
    CorrelationGroupFactory() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionCorrelationGroup") {}
    HRESULT Create(IIterable<IPerceptionCorrelation*>* relativeLocations, IPerceptionCorrelationGroup** result) override {
        if (!result) return E_POINTER;
        *result = nullptr;
        ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> view;
        HRESULT hr = Snapshot(relativeLocations, &view);
        if (FAILED(hr)) return hr;
        return MakeAndQuery<CorrelationGroup>(result, view);
    }
};

// Holds the provider ids as text only. Making a group does not check that those providers are
// registered.
class ControlGroup final : public RuntimeObject<IPerceptionControlGroup> {
public:
    explicit ControlGroup(ATL::CComPtr<IVectorView<HSTRING>> ids)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionControlGroup"), ids_(std::move(ids)) {}
    HRESULT get_FrameProviderIds(IVectorView<HSTRING>** value) override {
        if (!value) return E_POINTER;
        return ids_.CopyTo(value);
    }

private:
    const ATL::CComPtr<IVectorView<HSTRING>> ids_;
};

class ControlGroupFactory final : public Statics<IPerceptionControlGroupFactory> {
public:
    ControlGroupFactory() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionControlGroup") {}
    HRESULT Create(IIterable<HSTRING>* ids, IPerceptionControlGroup** result) override {
        if (!result) return E_POINTER;
        *result = nullptr;
        ATL::CComPtr<IVectorView<HSTRING>> view;
        HRESULT hr = Snapshot(ids, &view);
        if (FAILED(hr)) return hr;
        return MakeAndQuery<ControlGroup>(result, view);
    }
};

// The frames of one allocator that are alive.
struct Outstanding {
    // Needed because frames may be released on one thread while the allocator takes a place on
    // another.
    std::mutex mutex;
    UINT32 count = 0;  // guarded by mutex
};

// Owns a private copy of the pixels. bytes_ is not resized after construction, so a pointer from
// GetBuffer holds while this object lives, whatever happens to the source video frame.
class FrameData final : public RuntimeObject<IMemoryBuffer, IMemoryBufferByteAccess> {
public:
    explicit FrameData(std::vector<BYTE> bytes) : RuntimeObject(u"Windows.Foundation.MemoryBuffer"), bytes_(std::move(bytes)) {}
    HRESULT get_Capacity(UINT32* capacity) override {
        if (!capacity) return E_POINTER;
        *capacity = static_cast<UINT32>(bytes_.size());
        return S_OK;
    }
    HRESULT GetBuffer(BYTE** value, UINT32* capacity) override {
        if (!value || !capacity) return E_POINTER;
        *value = bytes_.data();
        *capacity = static_cast<UINT32>(bytes_.size());
        return S_OK;
    }

private:
    std::vector<BYTE> bytes_;
};

class PerceptionFrame final : public RuntimeObject<IPerceptionFrame> {
public:
    // Does not raise the count, because CopyFromVideoFrame has already done so for the frame being
    // made. Constructing one without that step would let the destructor take the count below the
    // number of living frames.
    PerceptionFrame(std::shared_ptr<Outstanding> outstanding, ATL::CComPtr<IMemoryBuffer> data,
                    ATL::CComPtr<IPropertySet> properties, TimeSpan time)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionFrame"),
          outstanding_(std::move(outstanding)), data_(std::move(data)), properties_(std::move(properties)), time_(time) {}
    HRESULT get_RelativeTime(TimeSpan* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = time_;
        return S_OK;
    }
    HRESULT put_RelativeTime(TimeSpan value) override {
        std::lock_guard lock(mutex_);
        time_ = value;
        return S_OK;
    }
    // Gives the frame's own set, not a copy, so entries the provider adds before publishing are
    // there for the reader.
    HRESULT get_Properties(IPropertySet** value) override {
        if (!value) return E_POINTER;
        return properties_.CopyTo(value);
    }
    HRESULT get_FrameData(IMemoryBuffer** value) override {
        if (!value) return E_POINTER;
        return data_.CopyTo(value);
    }

private:
    // Runs on the last release, wherever that happens, and frees one place in the allocator's
    // limit. It touches only the shared count, since the allocator itself may be gone.
    ~PerceptionFrame() override {
        std::lock_guard lock(outstanding_->mutex);
        --outstanding_->count;
    }
    const std::shared_ptr<Outstanding> outstanding_;
    const ATL::CComPtr<IMemoryBuffer> data_;
    const ATL::CComPtr<IPropertySet> properties_;
    std::mutex mutex_;
    TimeSpan time_;  // guarded by mutex_
};

class VideoFrameAllocator final : public RuntimeObject<IPerceptionVideoFrameAllocator> {
public:
    VideoFrameAllocator(UINT32 maxOutstanding, BitmapPixelFormat format, INT32 width, INT32 height)
        : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator"),
          max_(maxOutstanding), format_(format), width_(width), height_(height) {}

    // Success does not promise a frame: at the limit the result is S_OK with a null value, so
    // callers have to test the pointer too. With max_ at 2 and two frames alive, a third call gets
    // null; once one is released the count is 1 and the next call can succeed.
    HRESULT CopyFromVideoFrame(IVideoFrame* frame, IPerceptionFrame** value) override {
        if (!frame || !value) return E_POINTER;
        *value = nullptr;
        ATL::CComPtr<ISoftwareBitmap> bitmap;
        HRESULT hr = frame->get_SoftwareBitmap(&bitmap);
        if (FAILED(hr)) return hr;
        BitmapPixelFormat format;
        INT32 width = 0, height = 0;
        if (FAILED(hr = bitmap->get_BitmapPixelFormat(&format)) || FAILED(hr = bitmap->get_PixelWidth(&width)) ||
            FAILED(hr = bitmap->get_PixelHeight(&height)))
            return hr;
        // Nothing is scaled or converted, so the bitmap has to match exactly. One of 640 by 480
        // given to an allocator for 1280 by 720 is refused, before any place is taken.
        if (format != format_ || width != width_ || height != height_) return E_INVALIDARG;
        {
            std::lock_guard lock(outstanding_->mutex);
            // The test and the increment share one lock, so two threads cannot both take the last
            // place.
            if (outstanding_->count >= max_) return S_OK;  // the service has not given frames back
            // The place is reserved before the copy, which then runs unlocked so that other frames
            // can be released meanwhile.
            ++outstanding_->count;
        }
        hr = Copy(frame, bitmap, value);
        // No frame exists after a failure, so no destructor will return the place; it has to be
        // done here.
        if (FAILED(hr)) {
            std::lock_guard lock(outstanding_->mutex);
            --outstanding_->count;
        }
        return hr;
    }

private:
    // From here the frame's destructor gives its count back.
    HRESULT Copy(IVideoFrame* frame, ISoftwareBitmap* bitmap, IPerceptionFrame** value) {
        ATL::CComPtr<IBitmapBuffer> buffer;
        // Read mode also makes a bitmap that was never locked before clear its bytes, so the copy
        // then holds zeros.
        HRESULT hr = bitmap->LockBuffer(BitmapBufferAccessMode_Read, &buffer);
        ATL::CComQIPtr<IMemoryBufferByteAccess> access(buffer.p);
        // A null buffer gives a null access as well, so hr is tested first to keep the original
        // error.
        if (SUCCEEDED(hr) && !access) hr = E_NOINTERFACE;
        BYTE* bytes = nullptr;
        UINT32 capacity = 0;
        if (SUCCEEDED(hr)) hr = access->GetBuffer(&bytes, &capacity);
        if (FAILED(hr)) return hr;
        TimeSpan time{0};
        ATL::CComPtr<IReference<TimeSpan>> relative;
        // The time is optional: when it is unset or cannot be fetched, the frame gets 0 instead of
        // failing.
        if (SUCCEEDED(frame->get_RelativeTime(&relative)) && relative) relative->get_Value(&time);
        ATL::CComPtr<IMemoryBuffer> data;
        ATL::CComPtr<IPropertySet> properties;
        // Allocating the vector can throw. The exception has to become an HRESULT here, or
        // CopyFromVideoFrame would not reach the lines that give the place back.
        try {
            // Copies the whole buffer, row padding included, so the bitmap's strides still apply:
            // a 17 by 2 Bgra8 bitmap gives 2 rows of 128, or 256 bytes.
            hr = MakeAndQuery<FrameData>(&data, std::vector<BYTE>(bytes, bytes + capacity));
        } catch (...) {
            hr = CurrentExceptionHResult();
        }
        if (SUCCEEDED(hr)) {
            ATL::CComPtr<IInspectable> set;
            // Each frame gets a new set, activated by its class name, so frames do not share
            // properties.
            if (SUCCEEDED(hr = RoActivateInstance(HString(u"Windows.Foundation.Collections.PropertySet").Get(), &set)))
                hr = set->QueryInterface(hx_uuidof<IPropertySet>(), reinterpret_cast<void**>(&properties));
        }
        if (FAILED(hr)) return hr;
        // Made last and with plain new, so a null result means no object was built and
        // CopyFromVideoFrame alone lowers the count. A step that could fail after this one would
        // lower it twice, the other time in the destructor.
        auto* made = new (std::nothrow) PerceptionFrame(outstanding_, data, properties, time);
        if (!made) return E_OUTOFMEMORY;
        *value = made;
        // The reference the object starts with passes to the caller, so there is no AddRef.
        return S_OK;
    }

    const UINT32 max_;
    const BitmapPixelFormat format_;
    const INT32 width_, height_;
    // Shared with the frames instead of being a plain member, because they can outlive the
    // allocator.
    const std::shared_ptr<Outstanding> outstanding_ = std::make_shared<Outstanding>();
};

class VideoFrameAllocatorFactory final : public Statics<IPerceptionVideoFrameAllocatorFactory> {
public:
    VideoFrameAllocatorFactory() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator") {}
    HRESULT Create(UINT32 maxOutstanding, BitmapPixelFormat format, Size resolution, BitmapAlphaMode alpha,
                   IPerceptionVideoFrameAllocator** result) override {
        if (!result) return E_POINTER;
        *result = nullptr;
        // Drops any fraction, so 640.5 becomes 640, and CopyFromVideoFrame later compares bitmaps
        // with these whole numbers.
        const INT32 width = static_cast<INT32>(resolution.Width), height = static_cast<INT32>(resolution.Height);
        PlaneLayout layout;
        // A limit of 0 would make every copy return null, so it is refused. LayoutPlanes is called
        // for its verdict alone; it also turns away an odd NV12 size such as 641 by 480.
        if (maxOutstanding == 0 || !(resolution.Width >= 1 && resolution.Height >= 1) ||
            !LayoutPlanes(format, width, height, &layout) || alpha < BitmapAlphaMode_Premultiplied ||
            alpha > BitmapAlphaMode_Ignore)
            return E_INVALIDARG;
        return MakeAndQuery<VideoFrameAllocator>(result, maxOutstanding, format, width, height);
    }
};

// The Id of a provider info; E_INVALIDARG when it has none.
HRESULT InfoId(IPerceptionFrameProviderInfo* info, std::u16string* id) {
    if (!info) return E_POINTER;
    HString text;
    HRESULT hr = info->get_Id(text.GetAddressOf());
    if (FAILED(hr)) return hr;
    // The id is the key to the host's providers, readers and availability, so an empty one is
    // refused before it gets there.
    if (text.View().empty()) return E_INVALIDARG;
    *id = text.Text();
    return S_OK;
}

HRESULT ProviderId(IPerceptionFrameProvider* provider, std::u16string* id) {
    if (!provider) return E_POINTER;
    ATL::CComPtr<IPerceptionFrameProviderInfo> info;
    // Asked anew on each call, so a frame goes out under the Id the info has now, which must still
    // match the registered one.
    HRESULT hr = provider->get_FrameProviderInfo(&info);
    if (FAILED(hr)) return hr;
    // If the provider reported success without giving an info, InfoId catches the null as
    // E_POINTER.
    return InfoId(info, id);
}

// The ids of a group's members joined by commas.
template <class T, class F>
HRESULT JoinIds(IVectorView<T>* view, F idOf, std::u16string* text) {
    // An empty view has size 0, skips the loop and adds nothing to the text.
    UINT32 size = 0;
    HRESULT hr = view->get_Size(&size);
    for (UINT32 i = 0; SUCCEEDED(hr) && i < size; ++i) {
        T item{};
        if (FAILED(hr = view->GetAt(i, &item))) break;
        // The comma goes before every item but the first: the ids a, b and c give a,b,c. After a
        // failure the text may hold just the first few ids, and both callers then discard it.
        if (i) *text += u",";
        *text += idOf(item);
        // GetAt hands the item over, so it is given back here, after idOf has copied its text.
        // Doing so earlier could free what idOf reads.
        if constexpr (std::is_same_v<T, HSTRING>) WindowsDeleteString(item);
        else item->Release();
    }
    return hr;
}

// Has no state of its own; every instance works on the one PerceptionHost, so it does not matter
// how many are made.
class ManagerServiceStatics final : public Statics<IPerceptionFrameProviderManagerServiceStatics> {
public:
    ManagerServiceStatics() : RuntimeObject(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService") {}

    HRESULT RegisterFrameProviderInfo(IPerceptionFrameProviderManager* manager, IPerceptionFrameProviderInfo* info) override {
        if (!manager) return E_POINTER;
        std::u16string id;
        HRESULT hr = InfoId(info, &id);
        if (FAILED(hr)) return hr;
        // The host keeps references to both objects until Unregister or Reset. Register refuses an
        // id that is already there with E_INVALIDARG.
        return PerceptionHost::Instance().Register({id, ATL::CComPtr<IPerceptionFrameProviderManager>(manager),
                                                    ATL::CComPtr<IPerceptionFrameProviderInfo>(info)});
    }
    HRESULT UnregisterFrameProviderInfo(IPerceptionFrameProviderManager* manager, IPerceptionFrameProviderInfo* info) override {
        if (!manager) return E_POINTER;
        std::u16string id;
        // The entry is looked up by the Id the info has now: if that was set to another value
        // after registration, the old entry is not found.
        HRESULT hr = InfoId(info, &id);
        if (FAILED(hr)) return hr;
        return PerceptionHost::Instance().Unregister(id);
    }
    HRESULT RegisterControlGroup(IPerceptionFrameProviderManager* manager, IPerceptionControlGroup* group) override {
        return Control(manager, group, true);
    }
    HRESULT UnregisterControlGroup(IPerceptionFrameProviderManager* manager, IPerceptionControlGroup* group) override {
        return Control(manager, group, false);
    }
    HRESULT RegisterCorrelationGroup(IPerceptionFrameProviderManager* manager, IPerceptionCorrelationGroup* group) override {
        return Correlations(manager, group, true);
    }
    HRESULT UnregisterCorrelationGroup(IPerceptionFrameProviderManager* manager, IPerceptionCorrelationGroup* group) override {
        return Correlations(manager, group, false);
    }
    HRESULT UpdateAvailabilityForProvider(IPerceptionFrameProvider* provider, boolean available) override {
        std::u16string id;
        HRESULT hr = ProviderId(provider, &id);
        if (FAILED(hr)) return hr;
        // Needs no earlier registration, unlike publishing. The comparison makes any nonzero
        // boolean byte count as true.
        PerceptionHost::Instance().SetAvailable(id, available != 0);
        return S_OK;
    }
    HRESULT PublishFrameForProvider(IPerceptionFrameProvider* provider, IPerceptionFrame* frame) override {
        // Tested up front because a null frame in the queue would look like an empty queue to a
        // caller of TryRead.
        if (!frame) return E_POINTER;
        std::u16string id;
        HRESULT hr = ProviderId(provider, &id);
        if (FAILED(hr)) return hr;
        return PerceptionHost::Instance().Publish(id, frame);
    }

private:
    // Registering and unregistering share this path, and both read the ids for the event text.
    // GroupEvent matches the group object itself, so two groups with the same ids stay distinct.
    HRESULT Control(IPerceptionFrameProviderManager* manager, IPerceptionControlGroup* group, bool registering) {
        if (!manager || !group) return E_POINTER;
        ATL::CComPtr<IVectorView<HSTRING>> ids;
        HRESULT hr = group->get_FrameProviderIds(&ids);
        std::u16string text;
        // View only borrows the string, so the lambda copies it into a u16string before JoinIds
        // deletes the item.
        if (SUCCEEDED(hr)) hr = JoinIds<HSTRING>(ids, [](HSTRING id) { return std::u16string(View(id)); }, &text);
        if (FAILED(hr)) return hr;
        return PerceptionHost::Instance().GroupEvent(u"ControlGroup", group, text, registering);
    }
    HRESULT Correlations(IPerceptionFrameProviderManager* manager, IPerceptionCorrelationGroup* group, bool registering) {
        if (!manager || !group) return E_POINTER;
        ATL::CComPtr<IVectorView<IPerceptionCorrelation*>> items;
        HRESULT hr = group->get_RelativeLocations(&items);
        std::u16string text;
        if (SUCCEEDED(hr))
            hr = JoinIds<IPerceptionCorrelation*>(items, [](IPerceptionCorrelation* c) {
                // Owns the string that get_TargetId gives and frees it on leaving, after Text has
                // made the value returned.
                HString id;
                c->get_TargetId(id.GetAddressOf());
                return id.Text();
            }, &text);
        if (FAILED(hr)) return hr;
        // Both kinds of group go into one list in the host; the kind only shapes the event text.
        return PerceptionHost::Instance().GroupEvent(u"CorrelationGroup", group, text, registering);
    }
};

}  // namespace

// The classes above are in an unnamed namespace, so these functions are how other units create
// them. Each call asks for a new factory object; none is cached here.
HRESULT MakeFrameKindStatics(IInspectable** f) { return MakeInspectable<FrameKindStatics>(f); }
HRESULT MakeVideoProfilePropertiesStatics(IInspectable** f) { return MakeInspectable<VideoProfilePropertiesStatics>(f); }
HRESULT MakeVideoFrameSourcePropertiesStatics(IInspectable** f) {
    return MakeInspectable<VideoFrameSourcePropertiesStatics>(f);
}
HRESULT MakeFrameSourcePropertiesStatics(IInspectable** f) { return MakeInspectable<FrameSourcePropertiesStatics>(f); }
HRESULT MakeCameraIntrinsicsPropertiesStatics(IInspectable** f) {
    return MakeInspectable<CameraIntrinsicsPropertiesStatics>(f);
}
HRESULT MakeColorFrameSourcePropertiesStatics(IInspectable** f) {
    return MakeInspectable<ColorFrameSourcePropertiesStatics>(f);
}
HRESULT MakeDepthFrameSourcePropertiesStatics(IInspectable** f) {
    return MakeInspectable<DepthFrameSourcePropertiesStatics>(f);
}
HRESULT MakeInfraredFrameSourcePropertiesStatics(IInspectable** f) {
    return MakeInspectable<InfraredFrameSourcePropertiesStatics>(f);
}
HRESULT MakeFrameProviderInfoFactory(IInspectable** f) { return MakeInspectable<FrameProviderInfoFactory>(f); }
HRESULT MakeCorrelationFactory(IInspectable** f) { return MakeInspectable<CorrelationFactory>(f); }
HRESULT MakeCorrelationGroupFactory(IInspectable** f) { return MakeInspectable<CorrelationGroupFactory>(f); }
HRESULT MakeControlGroupFactory(IInspectable** f) { return MakeInspectable<ControlGroupFactory>(f); }
HRESULT MakeVideoFrameAllocatorFactory(IInspectable** f) { return MakeInspectable<VideoFrameAllocatorFactory>(f); }
HRESULT MakeManagerServiceStatics(IInspectable** f) { return MakeInspectable<ManagerServiceStatics>(f); }

}  // namespace platform::winrt::detail
