// Enumeration of the capture devices behind the stand-in.

#include <mutex>

#include "platform/com.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"

namespace platform::mf {
namespace {

// Lists video capture devices as activation objects. setCaptureDeviceProvider swaps the shared
// provider under a mutex and returns the old one; MFEnumDeviceSources takes its own reference to
// the provider, asks it for devices with the mutex released, and fills a task-allocated array that
// the caller must release entry by entry and then free.
std::mutex gProviderMutex;
std::shared_ptr<CaptureDeviceProvider> gProvider;  // guarded by gProviderMutex

std::shared_ptr<CaptureDeviceProvider> currentProvider() {
    std::lock_guard lock(gProviderMutex);
    return gProvider;
}

}  // namespace

std::shared_ptr<CaptureDeviceProvider> setCaptureDeviceProvider(std::shared_ptr<CaptureDeviceProvider> provider) {
    std::lock_guard lock(gProviderMutex);
    auto previous = std::move(gProvider);
    gProvider = std::move(provider);
    return previous;
}

}  // namespace platform::mf

HRESULT MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** sources, UINT32* count) {
    if (!attributes || !sources || !count) return E_POINTER;
    *sources = nullptr;
    *count = 0;
    if (MFStartupCount() == 0) return MF_E_PLATFORM_NOT_INITIALIZED;
    GUID type{};
    if (FAILED(attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type))) return E_INVALIDARG;
    if (type != MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID) return S_OK;  // no audio devices here

    std::vector<platform::mf::CaptureDevice> devices;
    try {
        auto provider = platform::mf::currentProvider();
        if (provider) devices = provider->devices();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // No provider, no devices and a non-video source type all succeed with a null array and a
    // count of 0, so callers must test the count.
    if (devices.empty()) return S_OK;
    auto** array = static_cast<IMFActivate**>(CoTaskMemAlloc(devices.size() * sizeof(IMFActivate*)));
    if (!array) return E_OUTOFMEMORY;
    for (size_t i = 0; i < devices.size(); ++i) {
        HRESULT hr = platform::mf::createCaptureActivate(devices[i], &array[i]);
        if (FAILED(hr)) {
            // Only entries before i hold objects: a failure at i = 2 releases 0 and 1, and the
            // outputs stay null and 0.
            for (size_t j = 0; j < i; ++j) array[j]->Release();
            CoTaskMemFree(array);
            return hr;
        }
    }
    *sources = array;
    *count = UINT32(devices.size());
    return S_OK;
}
