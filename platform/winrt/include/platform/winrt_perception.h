/*
 * Declares the contract between a frame-provider component and the service that hosts it, as
 * COM-style interfaces and their ids. A component's manager registers a provider info with the
 * service and later turns that info into a provider. Video frames go through an allocator, which
 * copies them into perception frames, and from there to the service by a publish call. Property
 * changes run the other way: the service hands the provider a request, and the provider answers by
 * setting a status and completing a deferral. The statics with Known in their names hand out
 * strings, to be used as property keys or frame kinds. Two orders matter: an info needs its Id
 * before registration, and a request needs its status before the deferral completes.
 */
#pragma once
// Windows Runtime stand-in, Windows.Devices.Perception and its Provider namespace: what a frame
// provider component sees of the perception frame-provider service. Key texts of the known-property
// statics are this stand-in's own and stable.

#include "platform/winrt_foundation.h"
#include "platform/winrt_imaging.h"

namespace ABI::Windows::Foundation {

// A single-use token that marks the end of work carried on after a call has returned. In this
// header it comes from IPerceptionPropertyChangeRequest::GetDeferral, and completing it closes the
// request's status to further writes.
struct IDeferral : IInspectable {
    // E_ILLEGAL_METHOD_CALL when already completed.
    virtual HRESULT Complete() = 0;
};
}  // namespace ABI::Windows::Foundation
// The id is attached at global scope with a fully qualified name, which is why the namespace is
// closed before this line and opened again after it. Ids in this header differ only in their last
// byte (0x01 here, 0x02 for IMemoryBuffer), so a new interface needs a byte not yet taken; with a
// repeated one, QueryInterface could not tell the two interfaces apart.
HX_WINRT_IID(ABI::Windows::Foundation::IDeferral, IDeferral, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x01);
namespace ABI::Windows::Foundation {

// Bytes a frame carries; answers IMemoryBufferByteAccess.
struct IMemoryBuffer : IInspectable {
    // Gives the size only. To reach the bytes, query the same object for IMemoryBufferByteAccess,
    // whose GetBuffer returns the pointer together with a capacity.
    virtual HRESULT get_Capacity(UINT32* capacity) = 0;
};
}  // namespace ABI::Windows::Foundation
HX_WINRT_IID(ABI::Windows::Foundation::IMemoryBuffer, IMemoryBuffer, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x02);
namespace ABI::Windows::Foundation {

}  // namespace ABI::Windows::Foundation

namespace ABI::Windows::Devices::Perception {

// The answers a provider can give to a property change request, written with put_Status. The
// values are explicit and the underlying type is fixed at INT32 because they cross a binary
// interface: add new ones with new numbers and leave the present ones as they are.
enum PerceptionFrameSourcePropertyChangeStatus : INT32 {
    // Zero, so a value-initialized status reads as Unknown and not as Accepted.
    PerceptionFrameSourcePropertyChangeStatus_Unknown = 0,
    PerceptionFrameSourcePropertyChangeStatus_Accepted = 1,
    PerceptionFrameSourcePropertyChangeStatus_LostControl = 2,
    PerceptionFrameSourcePropertyChangeStatus_PropertyNotSupported = 3,
    PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly = 4,
    PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange = 5,
};

// "Windows.Devices.Perception.KnownPerceptionVideoProfileProperties"
struct IKnownPerceptionVideoProfilePropertiesStatics : IInspectable {
    // Returns the text of a property key, not a pixel format; the format itself is the value
    // stored under that key. As usual for the Windows Runtime, the caller owns the returned
    // HSTRING and frees it with WindowsDeleteString. The same holds for the other key getters in
    // this header.
    virtual HRESULT get_BitmapPixelFormat(HSTRING* value) = 0;
    virtual HRESULT get_BitmapAlphaMode(HSTRING* value) = 0;
    virtual HRESULT get_Width(HSTRING* value) = 0;
    virtual HRESULT get_Height(HSTRING* value) = 0;
    // The last slot of this interface. Callers reach methods by their position in the virtual
    // table, so a method added or moved above this one would send already built callers to the
    // wrong function.
    virtual HRESULT get_FrameDuration(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionVideoProfilePropertiesStatics, IKnownPerceptionVideoProfilePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x10);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties"
struct IKnownPerceptionVideoFrameSourcePropertiesStatics : IInspectable {
    // Keys from this interface describe a video source as a whole, while the ones for format, size
    // and frame duration come from IKnownPerceptionVideoProfilePropertiesStatics. Code that
    // describes a source together with its profiles therefore needs both activation factories.
    virtual HRESULT get_VideoProfile(HSTRING* value) = 0;
    virtual HRESULT get_SupportedVideoProfiles(HSTRING* value) = 0;
    virtual HRESULT get_AvailableVideoProfiles(HSTRING* value) = 0;
    virtual HRESULT get_IsMirrored(HSTRING* value) = 0;
    virtual HRESULT get_CameraIntrinsics(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionVideoFrameSourcePropertiesStatics, IKnownPerceptionVideoFrameSourcePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x11);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownPerceptionFrameSourceProperties"
struct IKnownPerceptionFrameSourcePropertiesStatics : IInspectable {
    // Not to be confused with IPerceptionFrameProviderInfo::get_Id: that one returns the id of a
    // provider, this one the key under which a source's id is filed.
    virtual HRESULT get_Id(HSTRING* value) = 0;
    virtual HRESULT get_PhysicalDeviceIds(HSTRING* value) = 0;
    // The key for the kind. The strings that name the kinds themselves come from
    // IKnownPerceptionFrameKindStatics.
    virtual HRESULT get_FrameKind(HSTRING* value) = 0;
    virtual HRESULT get_DeviceModelVersion(HSTRING* value) = 0;
    virtual HRESULT get_EnclosureLocation(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionFrameSourcePropertiesStatics, IKnownPerceptionFrameSourcePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x12);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownPerceptionColorFrameSourceProperties"
struct IKnownPerceptionColorFrameSourcePropertiesStatics : IInspectable {
    // The infrared statics have getters with the same three names as this interface. Take the key
    // from the statics that match the source; nothing in these declarations promises that both
    // return equal text.
    virtual HRESULT get_Exposure(HSTRING* value) = 0;
    virtual HRESULT get_AutoExposureEnabled(HSTRING* value) = 0;
    virtual HRESULT get_ExposureCompensation(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionColorFrameSourcePropertiesStatics, IKnownPerceptionColorFrameSourcePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x14);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownPerceptionDepthFrameSourceProperties"
struct IKnownPerceptionDepthFrameSourcePropertiesStatics : IInspectable {
    // Key of the lower depth limit. The declaration carries neither a type nor a unit for the
    // value stored under it, so writer and reader of the property have to agree on both.
    virtual HRESULT get_MinDepth(HSTRING* value) = 0;
    virtual HRESULT get_MaxDepth(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionDepthFrameSourcePropertiesStatics, IKnownPerceptionDepthFrameSourcePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x15);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownPerceptionInfraredFrameSourceProperties"
struct IKnownPerceptionInfraredFrameSourcePropertiesStatics : IInspectable {
    virtual HRESULT get_Exposure(HSTRING* value) = 0;
    virtual HRESULT get_AutoExposureEnabled(HSTRING* value) = 0;
    virtual HRESULT get_ExposureCompensation(HSTRING* value) = 0;
    // This getter and the three after it have no counterpart among the color statics, so code
    // shared by color and infrared sources can rely only on the three exposure getters above.
    virtual HRESULT get_ActiveIlluminationEnabled(HSTRING* value) = 0;
    virtual HRESULT get_AmbientSubtractionEnabled(HSTRING* value) = 0;
    virtual HRESULT get_StructureLightPatternEnabled(HSTRING* value) = 0;
    virtual HRESULT get_InterleavedIlluminationEnabled(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownPerceptionInfraredFrameSourcePropertiesStatics, IKnownPerceptionInfraredFrameSourcePropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x16);
namespace ABI::Windows::Devices::Perception {

// "Windows.Devices.Perception.KnownCameraIntrinsicsProperties"
struct IKnownCameraIntrinsicsPropertiesStatics : IInspectable {
    // Keys for the parts of a camera's intrinsics. The key for the intrinsics as one property of a
    // source is a separate one, get_CameraIntrinsics in the video frame source statics.
    virtual HRESULT get_FocalLength(HSTRING* value) = 0;
    virtual HRESULT get_PrincipalPoint(HSTRING* value) = 0;
    virtual HRESULT get_RadialDistortion(HSTRING* value) = 0;
    virtual HRESULT get_TangentialDistortion(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception
// The last byte is 0x13, which fills the gap between the frame source statics (0x12) and the color
// statics (0x14) although the interface is declared after both. Look through the whole header
// before picking a free byte.
HX_WINRT_IID(ABI::Windows::Devices::Perception::IKnownCameraIntrinsicsPropertiesStatics, IKnownCameraIntrinsicsPropertiesStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x13);
namespace ABI::Windows::Devices::Perception {

}  // namespace ABI::Windows::Devices::Perception

namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.KnownPerceptionFrameKind"
struct IKnownPerceptionFrameKindStatics : IInspectable {
    // Frame kinds are strings and not an enum, so they fit
    // IPerceptionFrameProviderInfo::put_FrameKind directly. Compare them by text: two HSTRING
    // handles may differ and still hold the same characters.
    virtual HRESULT get_Color(HSTRING* value) = 0;
    virtual HRESULT get_Depth(HSTRING* value) = 0;
    virtual HRESULT get_Infrared(HSTRING* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
// Ids in the Provider namespace run from 0x20 to 0x2E in the last byte, apart from the 0x10 to
// 0x16 of the key statics.
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IKnownPerceptionFrameKindStatics, IKnownPerceptionFrameKindStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x20);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo", activatable.
struct IPerceptionFrameProviderInfo : IInspectable {
    virtual HRESULT get_Id(HSTRING* value) = 0;
    // Must be called before the info goes to RegisterFrameProviderInfo, which refuses an info
    // without an Id with E_INVALIDARG. Control groups refer to providers by strings of this sort
    // too.
    virtual HRESULT put_Id(HSTRING value) = 0;
    virtual HRESULT get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT put_DisplayName(HSTRING value) = 0;
    virtual HRESULT get_DeviceKind(HSTRING* value) = 0;
    virtual HRESULT put_DeviceKind(HSTRING value) = 0;
    virtual HRESULT get_FrameKind(HSTRING* value) = 0;
    // Takes one of the strings from IKnownPerceptionFrameKindStatics.
    virtual HRESULT put_FrameKind(HSTRING value) = 0;
    virtual HRESULT get_Hidden(boolean* value) = 0;
    virtual HRESULT put_Hidden(boolean value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderInfo, IPerceptionFrameProviderInfo, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x21);
namespace ABI::Windows::Devices::Perception::Provider {

// Made by the service for each property change it asks of a provider. Status may be set until the
// deferral is completed; the request counts its completions.
struct IPerceptionPropertyChangeRequest : IInspectable {
    // Tells which property is to change. The provider compares this text with the key strings from
    // the known-property statics to pick the setting.
    virtual HRESULT get_Name(HSTRING* value) = 0;
    // The new value comes as a plain IInspectable, so its type is unknown until queried. A
    // provider should ask for the interface it expects and treat a failed query as a value it
    // cannot use, before it touches its own state.
    virtual HRESULT get_Value(IInspectable** value) = 0;
    virtual HRESULT get_Status(Perception::PerceptionFrameSourcePropertyChangeStatus* value) = 0;
    // Has to come before IDeferral::Complete, since completion ends the time in which the status
    // may be set.
    virtual HRESULT put_Status(Perception::PerceptionFrameSourcePropertyChangeStatus value) = 0;
    // Lets a provider return from SetProperty and settle the change later. The order is: take the
    // deferral, apply the change, call put_Status, then call Complete exactly once, because a
    // second Complete returns E_ILLEGAL_METHOD_CALL.
    virtual HRESULT GetDeferral(ABI::Windows::Foundation::IDeferral** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionPropertyChangeRequest, IPerceptionPropertyChangeRequest, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x22);
namespace ABI::Windows::Devices::Perception::Provider {

// A frame as published: its time, its properties and the image bytes in the allocator's layout.
struct IPerceptionFrame : IInspectable {
    // A plain TimeSpan, so a perception frame has a value here at all times, whereas the times of
    // an IVideoFrame are references that can be null. Windows Runtime time spans count
    // 100-nanosecond units: one second is 10,000,000.
    virtual HRESULT get_RelativeTime(ABI::Windows::Foundation::TimeSpan* value) = 0;
    virtual HRESULT put_RelativeTime(ABI::Windows::Foundation::TimeSpan value) = 0;
    // There is no matching setter; a provider adds per-frame properties by inserting into the set
    // returned here.
    virtual HRESULT get_Properties(ABI::Windows::Foundation::Collections::IPropertySet** value) = 0;
    // Returns the memory object and not a raw pointer. Keep the reference for as long as the bytes
    // are in use, and get at them through IMemoryBufferByteAccess.
    virtual HRESULT get_FrameData(ABI::Windows::Foundation::IMemoryBuffer** value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionFrame, IPerceptionFrame, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x23);
namespace ABI::Windows::Devices::Perception::Provider {

// Implemented by a component's frame providers.
struct IPerceptionFrameProvider : IInspectable {
    // The out parameters of this interface follow the COM rule: the provider adds a reference to
    // what it hands out, and the caller releases it.
    virtual HRESULT get_FrameProviderInfo(IPerceptionFrameProviderInfo** value) = 0;
    // A caller can poll this, but a change of availability is announced by the component through
    // UpdateAvailabilityForProvider. Keep the two in step, or the service and direct callers will
    // see different answers.
    virtual HRESULT get_Available(boolean* value) = 0;
    virtual HRESULT get_Properties(ABI::Windows::Foundation::Collections::IPropertySet** value) = 0;
    // Takes no sink or callback. Frames produced after this leave through PublishFrameForProvider
    // on the manager service, with this provider as the first argument.
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    // The outcome travels back in the request's status, not in an out parameter, so an unsupported
    // or read-only property has its own status value to report. A provider that finishes later
    // must hold a reference to the request or its deferral.
    virtual HRESULT SetProperty(IPerceptionPropertyChangeRequest* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProvider, IPerceptionFrameProvider, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x24);
namespace ABI::Windows::Devices::Perception::Provider {

// Implemented by a component's activated manager.
struct IPerceptionFrameProviderManager : IInspectable {
    // The service passes back an info of the type given to RegisterFrameProviderInfo. A manager
    // with several providers can tell them apart by the info's Id.
    virtual HRESULT GetFrameProvider(IPerceptionFrameProviderInfo* frameProviderInfo, IPerceptionFrameProvider** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManager, IPerceptionFrameProviderManager, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x25);
namespace ABI::Windows::Devices::Perception::Provider {

// Copies video frames into frames for publishing, at most maxOutstanding of them alive at once.
struct IPerceptionVideoFrameAllocator : IInspectable {
    // A deep copy of the frame's bitmap and times; null (S_OK) while the maximum is out,
    // E_INVALIDARG for a bitmap of another format or size.
    virtual HRESULT CopyFromVideoFrame(ABI::Windows::Media::IVideoFrame* frame, IPerceptionFrame** value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionVideoFrameAllocator, IPerceptionVideoFrameAllocator, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x26);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator"
struct IPerceptionVideoFrameAllocatorFactory : IInspectable {
    // Fixes format, size and alpha mode for the allocator's lifetime; a stream that changes format
    // or size needs a new allocator. The first argument is the cap that CopyFromVideoFrame
    // enforces: with 2, a third copy made while both earlier frames are alive yields null with
    // S_OK.
    virtual HRESULT Create(UINT32 maxOutstandingFrameCountForWrite, ABI::Windows::Graphics::Imaging::BitmapPixelFormat format,
                           ABI::Windows::Foundation::Size resolution, ABI::Windows::Graphics::Imaging::BitmapAlphaMode alpha,
                           IPerceptionVideoFrameAllocator** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionVideoFrameAllocatorFactory, IPerceptionVideoFrameAllocatorFactory, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x27);
namespace ABI::Windows::Devices::Perception::Provider {

// Ties a target id to a position and an orientation. It has getters only, so a changed pose calls
// for a new object from the factory.
struct IPerceptionCorrelation : IInspectable {
    virtual HRESULT get_TargetId(HSTRING* value) = 0;
    // Position and orientation belong together as one pose; reading just one of them loses half of
    // the relation to the target.
    virtual HRESULT get_Position(ABI::Windows::Foundation::Numerics::Vector3* value) = 0;
    virtual HRESULT get_Orientation(ABI::Windows::Foundation::Numerics::Quaternion* value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionCorrelation, IPerceptionCorrelation, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x28);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionCorrelation"
struct IPerceptionCorrelationFactory : IInspectable {
    // Position and orientation are passed by value, so the caller's variables need not outlive the
    // call.
    virtual HRESULT Create(HSTRING targetId, ABI::Windows::Foundation::Numerics::Vector3 position,
                           ABI::Windows::Foundation::Numerics::Quaternion orientation, IPerceptionCorrelation** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionCorrelationFactory, IPerceptionCorrelationFactory, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x29);
namespace ABI::Windows::Devices::Perception::Provider {

// A read-only set of correlations. The same group object can later be given to
// RegisterCorrelationGroup and UnregisterCorrelationGroup.
struct IPerceptionCorrelationGroup : IInspectable {
    virtual HRESULT get_RelativeLocations(
        ABI::Windows::Foundation::Collections::IVectorView<IPerceptionCorrelation*>** value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionCorrelationGroup, IPerceptionCorrelationGroup, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x2A);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionCorrelationGroup"
struct IPerceptionCorrelationGroupFactory : IInspectable {
    // Asks only for IIterable, so the caller may pass any collection that can be enumerated. A
    // vector from MakeVector arrives as IVector and must first be queried for IIterable.
    virtual HRESULT Create(ABI::Windows::Foundation::Collections::IIterable<IPerceptionCorrelation*>* relativeLocations,
                           IPerceptionCorrelationGroup** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionCorrelationGroupFactory, IPerceptionCorrelationGroupFactory, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x2B);
namespace ABI::Windows::Devices::Perception::Provider {

// Names its members by id string and not by pointer, so a group holds no references to the
// providers themselves.
struct IPerceptionControlGroup : IInspectable {
    virtual HRESULT get_FrameProviderIds(ABI::Windows::Foundation::Collections::IVectorView<HSTRING>** value) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionControlGroup, IPerceptionControlGroup, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x2C);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionControlGroup"
struct IPerceptionControlGroupFactory : IInspectable {
    // The strings are meant to match the Ids set on the provider infos; a misspelled id is still a
    // valid HSTRING, so the type system cannot catch it.
    virtual HRESULT Create(ABI::Windows::Foundation::Collections::IIterable<HSTRING>* ids, IPerceptionControlGroup** result) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionControlGroupFactory, IPerceptionControlGroupFactory, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x2D);
namespace ABI::Windows::Devices::Perception::Provider {

// "Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService": the host's books.
// E_POINTER for a null argument, E_INVALIDARG for a provider info without an Id, one registered
// twice, or an unregistration of what is not registered.
struct IPerceptionFrameProviderManagerServiceStatics : IInspectable {
    // The manager is passed along with the info because it is the object whose GetFrameProvider
    // makes the provider. Registering the same info again is an error and not a no-op, so a
    // component must remember what it has registered.
    virtual HRESULT RegisterFrameProviderInfo(IPerceptionFrameProviderManager* manager,
                                              IPerceptionFrameProviderInfo* frameProviderInfo) = 0;
    // Pass the pair that was registered. A second unregistration fails with E_INVALIDARG, so
    // cleanup code should run once per successful registration.
    virtual HRESULT UnregisterFrameProviderInfo(IPerceptionFrameProviderManager* manager,
                                                IPerceptionFrameProviderInfo* frameProviderInfo) = 0;
    // Keep a reference to the group after this call: UnregisterControlGroup asks for the group
    // again, and no id or token is returned that could take its place.
    virtual HRESULT RegisterControlGroup(IPerceptionFrameProviderManager* manager, IPerceptionControlGroup* controlGroup) = 0;
    virtual HRESULT UnregisterControlGroup(IPerceptionFrameProviderManager* manager, IPerceptionControlGroup* controlGroup) = 0;
    virtual HRESULT RegisterCorrelationGroup(IPerceptionFrameProviderManager* manager,
                                             IPerceptionCorrelationGroup* correlationGroup) = 0;
    virtual HRESULT UnregisterCorrelationGroup(IPerceptionFrameProviderManager* manager,
                                               IPerceptionCorrelationGroup* correlationGroup) = 0;
    // This call and the next take the provider and not the manager, since they concern one running
    // provider and not the component's registrations.
    virtual HRESULT UpdateAvailabilityForProvider(IPerceptionFrameProvider* provider, boolean available) = 0;
    // Check the frame before the call: CopyFromVideoFrame gives null with S_OK when the
    // allocator's cap is reached, and that null would come back from here as E_POINTER. Dropping
    // the frame is the plain way to deal with it.
    virtual HRESULT PublishFrameForProvider(IPerceptionFrameProvider* provider, IPerceptionFrame* frame) = 0;
};
}  // namespace ABI::Windows::Devices::Perception::Provider
HX_WINRT_IID(ABI::Windows::Devices::Perception::Provider::IPerceptionFrameProviderManagerServiceStatics, IPerceptionFrameProviderManagerServiceStatics, 0x7F2D9B60, 0x14A8, 0x4C3E, 0xB0, 0x7A, 0x61, 0x2E, 0x95, 0x4D, 0x08, 0x2E);
namespace ABI::Windows::Devices::Perception::Provider {

}  // namespace ABI::Windows::Devices::Perception::Provider
