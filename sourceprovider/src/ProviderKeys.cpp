// Boxes and property-set inserts of the provider's units.

#include "ProviderKeys.h"

namespace TavrixCam::keys {

using ABI::Windows::Foundation::Collections::IPropertySet;
using platform::winrt::HString;

ATL::CComPtr<IInspectable> BoxInt32(INT32 value) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateInt32(value, &box));
    return box;
}

ATL::CComPtr<IInspectable> BoxSingle(FLOAT value) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateSingle(value, &box));
    return box;
}

ATL::CComPtr<IInspectable> BoxBoolean(bool value) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateBoolean(value, &box));
    return box;
}

// The temporary HString lives until the whole call has returned, so the handle passed to
// CreateString stays valid throughout.
ATL::CComPtr<IInspectable> BoxString(std::u16string_view value) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateString(HString(value).Get(), &box));
    return box;
}

// Ticks are 100-ns units, as in the platform's TimeSpan: 10,000,000 make one second.
ATL::CComPtr<IInspectable> BoxTimeSpan(INT64 ticks) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateTimeSpan({ticks}, &box));
    return box;
}

void Put(IPropertySet* set, HSTRING key, IInspectable* value) {
    // Insert needs somewhere to report whether an older value was replaced. Both answers count as
    // success, so it is dropped.
    boolean replaced = false;
    ThrowIfFailed(set->Insert(key, value, &replaced));
}

// The key's temporary HString outlives the inner call, which is all Put needs.
void Put(IPropertySet* set, std::u16string_view key, IInspectable* value) { Put(set, HString(key).Get(), value); }

}  // namespace TavrixCam::keys
