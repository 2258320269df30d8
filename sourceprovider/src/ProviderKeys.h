#pragma once
// The platform's key texts the frame providers use, fetched from their statics at each use, and
// the small property-set and box helpers of the provider's units.

#include <string_view>

#include "platform/winrt_perception.h"
#include "sourceprovider/ProviderUtils.h"

namespace TavrixCam::keys {

using VideoKeys = ABI::Windows::Devices::Perception::IKnownPerceptionVideoFrameSourcePropertiesStatics;
using SourceKeys = ABI::Windows::Devices::Perception::IKnownPerceptionFrameSourcePropertiesStatics;

inline platform::winrt::HString Video(HRESULT (VideoKeys::*getter)(HSTRING*)) {
    return KnownText<VideoKeys>(u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties", getter);
}
inline platform::winrt::HString Source(HRESULT (SourceKeys::*getter)(HSTRING*)) {
    return KnownText<SourceKeys>(u"Windows.Devices.Perception.KnownPerceptionFrameSourceProperties", getter);
}

// Boxes, raising the platform's exceptions.
ATL::CComPtr<IInspectable> BoxInt32(INT32 value);
ATL::CComPtr<IInspectable> BoxSingle(FLOAT value);
ATL::CComPtr<IInspectable> BoxBoolean(bool value);
ATL::CComPtr<IInspectable> BoxString(std::u16string_view value);
ATL::CComPtr<IInspectable> BoxTimeSpan(INT64 ticks);
// Insert (or replace) into a set.
void Put(ABI::Windows::Foundation::Collections::IPropertySet* set, std::u16string_view key, IInspectable* value);
void Put(ABI::Windows::Foundation::Collections::IPropertySet* set, HSTRING key, IInspectable* value);
// A wide-character field of a record up to its terminator (or its end).
template <size_t N>
std::u16string_view Field(const char16_t (&text)[N]) {
    size_t length = 0;
    while (length < N && text[length]) ++length;
    return {text, length};
}

}  // namespace TavrixCam::keys

namespace TavrixCam {
// The ".Info" set of an SDK property: Automatic, DefaultValue, RangeMin, RangeMax, Step.
ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> MakePropertyInfoSet(
    const KZTCapture::Device::PropertyInfo& info);
}  // namespace TavrixCam
