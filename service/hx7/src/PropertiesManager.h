#pragma once
// The SDK's property ids translated into the camera module library's typed controls, with their
// unit conversions, and the table of what clients set, applied again after the camera reopens.
//
// Threads: no lock of its own. The camera wrapper calls every operation under its camera lock,
// which also serialises the library calls; the recorded table is guarded by that lock too.

#include <cstdint>
#include <map>
#include <utility>

#include "kiv/SdkTypes.h"

class HXAPI;
class HXThird;
class HXHardware;

namespace hx7 {

class PropertiesManager {
public:
    using Property = KZTCapture::Device::Property;
    using PropertyInfo = KZTCapture::Device::PropertyInfo;

    struct Record {
        float value = 0.0f;
        bool autoModeSet = false;
        bool autoMode = false;
    };

    PropertiesManager();

    // Refusals are kiv exceptions: -3 for ids, rows or library objects that are not there, -2 for
    // values the row cannot take (nothing reaches the camera then), -201 for a library refusal.
    PropertyInfo QueryPropertyInfo(Property property, HXAPI* camera, HXHardware* hardware);
    float QueryProperty(Property property, HXAPI* camera, HXThird* third, HXHardware* hardware);
    // The auto mode, and 0.
    std::pair<bool, float> QueryPropertyAuto(Property property, HXAPI* camera, HXHardware* hardware);
    // `isAuto` 0 or 1; `value` is only logged.
    void SetPropertyAuto(Property property, int isAuto, float value, HXAPI* camera, HXThird* third,
                         HXHardware* hardware);
    void SetProperty(Property property, float value, HXAPI* camera, HXHardware* hardware);
    // The recorded settings in ascending id order; the first failure ends the walk and is thrown.
    void RestoreProperties(HXAPI* camera, HXThird* third, HXHardware* hardware);

    const std::map<Property, Record>& Recorded() const { return m_recorded; }

private:
    // QueryPropertyInfo without its record: the range SetProperty checks a value against.
    PropertyInfo Info(Property property, HXAPI* camera, HXHardware* hardware);
    // False from the library: DEBUG record and kiv::DeviceFailedException with its text.
    static void HXCheck(bool result, HXAPI* camera);

    std::map<Property, Record> m_recorded;
    PropertyInfo m_twoState{};
};

// Library exposure in milliseconds to the SDK's log2 seconds, rounded half away from zero; 0 ms or
// below is refused (-3).
float ExposureToLog2Seconds(float milliseconds);
// 50 -> 1, 60 -> 2, 0 -> 0; anything else refused (-3).
int PowerLineFrequencyToSdk(int hertz);
// 1 -> 50, 2 -> 60, 0 -> 0; anything else refused (-3).
int PowerLineFrequencyToCamera(int sdk);

}  // namespace hx7
