#pragma once
// The provider's small services: raising failed platform calls, the names and text forms used in
// log lines, the correspondences between SDK pixel formats and stream types and the perception
// types, stream profiles as video source descriptions, profile comparison, and two text helpers.
// Every function may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kzt/KZTCapture.h"
#include "platform/winrt_foundation.h"
#include "platform/winrt_imaging.h"
#include "sourceprovider/SourceObjects.h"

namespace TavrixCam {

// The result of reading one frame.
enum _ISOURCE_STATUS : int32_t {
    ISOURCE_STATUS_NO_ERROR = 0,
    ISOURCE_STATUS_BUFFER_SIZE_ERROR = -1,
    ISOURCE_STATUS_SOURCE_NOT_AVAILABLE = -2,
    ISOURCE_STATUS_IMAGE_NOT_AVAILABLE = -3,
    ISOURCE_STATUS_STREAM_CONFIG_CHANGED = -4,
    ISOURCE_STATUS_ERROR = -500,
};

using BitmapPixelFormat = ABI::Windows::Graphics::Imaging::BitmapPixelFormat;
using StreamProfile = KZTCapture::Device::StreamProfile;

// Returns for a success; raises the Windows Runtime exception of the HRESULT's kind otherwise.
void ThrowIfFailed(HRESULT hr);

// The platform class's factory (or statics) as I, fetched by name at each use; raises on failure.
template <class I>
ATL::CComPtr<I> GetFactory(std::u16string_view className) {
    ATL::CComPtr<I> factory;
    ThrowIfFailed(platform::winrt::GetActivationFactory(className, &factory));
    return factory;
}
// A new empty "Windows.Foundation.Collections.PropertySet".
ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> NewPropertySet();
// The "Windows.Foundation.PropertyValue" statics.
ATL::CComPtr<ABI::Windows::Foundation::IPropertyValueStatics> PropertyValues();
// The value in a box as T: null raises a null-reference exception, another type the cast's.
template <class T>
T UnboxOrThrow(IInspectable* boxed) {
    T value{};
    ThrowIfFailed(platform::winrt::Unbox(boxed, &value));
    return value;
}
// A text of a known-key or frame-kind statics class, fetched at this call:
// KnownText<IKnownPerceptionFrameKindStatics>(u"...KnownPerceptionFrameKind", &I::get_Depth).
template <class I>
platform::winrt::HString KnownText(std::u16string_view className, HRESULT (I::*getter)(HSTRING*)) {
    ATL::CComPtr<I> statics = GetFactory<I>(className);
    platform::winrt::HString text;
    ThrowIfFailed((statics.p->*getter)(text.GetAddressOf()));
    return text;
}
extern const char16_t kFrameKindClass[];          // "Windows.Devices.Perception.Provider.KnownPerceptionFrameKind"
extern const char16_t kVideoProfilePropertiesClass[];  // "...KnownPerceptionVideoProfileProperties"
extern const char16_t kCameraIntrinsicsPropertiesClass[];  // "...KnownCameraIntrinsicsProperties"

// The name of a status of the table, else "Unknown status (<value>)".
const char* SourceStatusName(int32_t status);
std::u16string BitmapPixelFormatName(BitmapPixelFormat format);
BitmapPixelFormat ToBitmapPixelFormat(uint32_t sdkFormat);
uint32_t ToSdkPixelFormat(BitmapPixelFormat format, std::u16string_view frameKind, bool relative);
KZTCapture::StreamType FrameKindToStreamType(std::u16string_view frameKind, KZTCapture::DeviceModel model);

// The one frame rate of a profile: the maximum when the minimum is 0 or the range is a true one,
// else the minimum; truncated toward zero.
int32_t SingleFrameRate(const StreamProfile& profile);
ATL::CComPtr<VideoSourceDescription> ToVideoSourceDescription(const StreamProfile& profile);
ATL::CComPtr<ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>> ToVideoSourceDescriptions(
    const std::vector<StreamProfile>& profiles);
std::u16string StreamProfileToString(const StreamProfile& profile);
std::u16string VideoSourceDescriptionToString(IVideoSourceDescription* description);
// Rates, format, height and options; the width only when asked (profile lists that changed only
// in width are different lists to a subscriber).
bool SameStreamProfile(const StreamProfile& a, const StreamProfile& b, bool compareWidth = false);
bool SameStreamProfileLists(const std::vector<StreamProfile>& a, const std::vector<StreamProfile>& b,
                            bool compareWidth = false);

// The text up to its first line feed (a carriage return before it stays).
std::u16string FirstLine(HSTRING text);
bool EndsWith(std::u16string_view text, std::u16string_view suffix);

}  // namespace TavrixCam
