#pragma once
// What the stand-in's own units share.

#include "platform/winrt.h"

namespace platform::winrt::detail {

// The factories (or statics) of the platform's own classes, each as its IInspectable.
HRESULT MakePropertySetFactory(IInspectable** factory);
HRESULT MakePropertyValueStatics(IInspectable** factory);
HRESULT MakeThreadPoolStatics(IInspectable** factory);
HRESULT MakeVideoFrameFactory(IInspectable** factory);
HRESULT MakeFrameKindStatics(IInspectable** factory);
HRESULT MakeVideoProfilePropertiesStatics(IInspectable** factory);
HRESULT MakeVideoFrameSourcePropertiesStatics(IInspectable** factory);
HRESULT MakeFrameSourcePropertiesStatics(IInspectable** factory);
HRESULT MakeCameraIntrinsicsPropertiesStatics(IInspectable** factory);
HRESULT MakeColorFrameSourcePropertiesStatics(IInspectable** factory);
HRESULT MakeDepthFrameSourcePropertiesStatics(IInspectable** factory);
HRESULT MakeInfraredFrameSourcePropertiesStatics(IInspectable** factory);
HRESULT MakeFrameProviderInfoFactory(IInspectable** factory);
HRESULT MakeCorrelationFactory(IInspectable** factory);
HRESULT MakeCorrelationGroupFactory(IInspectable** factory);
HRESULT MakeControlGroupFactory(IInspectable** factory);
HRESULT MakeVideoFrameAllocatorFactory(IInspectable** factory);
HRESULT MakeManagerServiceStatics(IInspectable** factory);

// The object made by `T(args...)`, as its IInspectable.
template <class T, class... Args>
HRESULT MakeInspectable(IInspectable** out, Args&&... args) {
    return MakeAndQuery<T>(out, std::forward<Args>(args)...);
}

// A factory object that does nothing but answer its class name and interfaces.
template <class... Interfaces>
using Statics = RuntimeObject<Interfaces...>;

}  // namespace platform::winrt::detail
