#pragma once
// The M710's three frame providers: colour (its exposure), depth (its depth range in millimetres)
// and the left infrared imager (its exposure, emitter and gain). All else is the base's.
//
// Threads: refreshes on the thread that initialises the provider or on the base's
// available-profiles work item; change requests on the perception service's threads. Device
// calls are made under the device wrapper's lock, so they never meet a device being replaced.

#include <cstdint>
#include <optional>

#include "sourceprovider/FrameProviderBase.h"

namespace TavrixCam {

// An exposure as the base-2 logarithm of seconds, read from the camera, as 100-ns ticks: the
// fraction is dropped (-6.64 gives 2^-6 s). Nothing for a value that is not finite or whose
// ticks would not fit.
std::optional<int64_t> ExposureTicksFromLog2Seconds(float log2Seconds);
// Requested ticks as the base-2 logarithm of seconds; nothing for zero or fewer ticks.
std::optional<float> ExposureLog2SecondsFromTicks(int64_t ticks);
// Depth units and their size in micrometres as whole millimetres (truncated); nothing when the
// result is not finite or outside 0 to 65535.
std::optional<uint16_t> DepthMillimetres(float depthUnits, float unitMicrometres);
// Millimetres as depth units of that size; nothing for a unit that is not finite or not above 0.
std::optional<float> DepthUnitsFromMillimetres(uint16_t millimetres, float unitMicrometres);

class M710ColorFrameProvider final : public FrameProviderBase {
public:
    M710ColorFrameProvider();
    PropertyChangeStatus SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) override;
    void UpdateSpecificFrameProviderMicrosoftProperties() override;

private:
    ~M710ColorFrameProvider() override;
    void Teardown() noexcept override;
};

class M710DepthFrameProvider final : public FrameProviderBase {
public:
    M710DepthFrameProvider();
    PropertyChangeStatus SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) override;
    void UpdateSpecificFrameProviderMicrosoftProperties() override;

private:
    ~M710DepthFrameProvider() override;
    void Teardown() noexcept override;
};

class M710InfraredLeftFrameProvider final : public FrameProviderBase {
public:
    M710InfraredLeftFrameProvider();
    PropertyChangeStatus SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) override;
    void UpdateSpecificFrameProviderMicrosoftProperties() override;
    void RefreshSpecificProperties() override;

private:
    ~M710InfraredLeftFrameProvider() override;
    void Teardown() noexcept override;
    void UpdateExposure();
    void UpdateAutoExposureEnabled();
    void UpdateActiveIlluminationEnabled();
    void UpdateAmbientSubtractionEnabled();
    void UpdateInterleavedIlluminationEnabled();
    void UpdateStructureLightPatternEnabled();
    PropertyChangeStatus SetAutoExposureEnabled(IInspectable* value);
    PropertyChangeStatus SetExposure(IInspectable* value);
};

}  // namespace TavrixCam
