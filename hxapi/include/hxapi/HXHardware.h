/*
 * Declares the abstract controls of a live camera: exposure, gain, picture settings, imager
 * registers, depth parameters, temperatures and status. No state is held here; a call goes through
 * the virtual table to the camera object behind the pointer. Reads such as getImagerGain deliver
 * the value through a reference argument, which leaves the bool result free to tell whether the
 * call worked. The range queries give limits, default and step, to be consulted before the
 * matching setter.
 */
#pragma once
// Imager, picture, depth, temperature and status controls of a live camera. Reached through
// HXAPI::getHardwareInterface. Callers bind to the order of the operations.

#include <cstdint>

#include "hxapi/HXTypes.h"
#include "hxapi/export.h"

class HXAPI_EXPORT HXHardware {
  public:
    HXHardware(const HXHardware&) = delete;
    // Without the deletion, assigning through two interface references would compile and yet copy
    // none of the state of the derived camera objects.
    HXHardware& operator=(const HXHardware&) = delete;

    virtual bool isHardwareReady() = 0;
    virtual int getHardwareConstant() = 0;

    // Imager controls. `framerate` names the left/right rate a value holds for; -1 the running one.
    virtual bool setAutoExposure(HXwhichImager imager, bool on) = 0;
    // Two bools are in play: the result tells whether the read worked, and `on` carries the state.
    // Testing only the result would take a successful read for auto exposure being on.
    virtual bool getAutoExposure(HXwhichImager imager, bool& on) = 0;
    virtual bool setImagerGain(float gain, HXwhichImager imager, int framerate) = 0;
    virtual bool getImagerGain(float& gain, HXwhichImager imager, int framerate) = 0;
    // The range is asked for per imager and rate, so query with the same pair that the later
    // setImagerGain call uses; limits read for a rate of 60 need not hold for 30.
    virtual bool getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step,
                                     HXwhichImager imager, int framerate) = 0;
    // The unit is milliseconds: a hundredth of a second is 10.0f, not 0.01f.
    virtual bool setImagerExposure(float milliseconds, HXwhichImager imager, int framerate) = 0;
    virtual bool getImagerExposure(float& milliseconds, HXwhichImager imager, int framerate) = 0;
    virtual bool getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue, float& step,
                                         HXwhichImager imager, int framerate) = 0;

    // Picture controls.
    virtual bool setBrightness(int value, HXwhichImager imager) = 0;
    virtual bool getBrightness(int& value, HXwhichImager imager) = 0;
    // The four outputs share one type, so passing them in a wrong order still compiles. The order
    // minimum, maximum, default, step is the same in the other integer range queries below.
    virtual bool getMinMaxBrightness(int& minimum, int& maximum, int& defaultValue, int& step,
                                     HXwhichImager imager) = 0;
    virtual bool setContrast(int value, HXwhichImager imager) = 0;
    virtual bool getContrast(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxContrast(int& minimum, int& maximum, int& defaultValue, int& step,
                                   HXwhichImager imager) = 0;
    virtual bool setSaturation(int value, HXwhichImager imager) = 0;
    virtual bool getSaturation(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxSaturation(int& minimum, int& maximum, int& defaultValue, int& step,
                                     HXwhichImager imager) = 0;
    virtual bool setHue(int value, HXwhichImager imager) = 0;
    virtual bool getHue(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxHue(int& minimum, int& maximum, int& defaultValue, int& step,
                              HXwhichImager imager) = 0;
    virtual bool setGamma(int value, HXwhichImager imager) = 0;
    virtual bool getGamma(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxGamma(int& minimum, int& maximum, int& defaultValue, int& step,
                                HXwhichImager imager) = 0;
    virtual bool setWhiteBalance(int value, HXwhichImager imager) = 0;
    virtual bool getWhiteBalance(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxWhiteBalance(int& minimum, int& maximum, int& defaultValue, int& step,
                                       HXwhichImager imager) = 0;
    virtual bool setUseAutoWhiteBalance(bool on, HXwhichImager imager) = 0;
    virtual bool getUseAutoWhiteBalance(bool& on, HXwhichImager imager) = 0;
    virtual bool setSharpness(int value, HXwhichImager imager) = 0;
    virtual bool getSharpness(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxSharpness(int& minimum, int& maximum, int& defaultValue, int& step,
                                    HXwhichImager imager) = 0;
    virtual bool setBacklightCompensation(int value, HXwhichImager imager) = 0;
    virtual bool getBacklightCompensation(int& value, HXwhichImager imager) = 0;
    virtual bool getMinMaxBacklightCompensation(int& minimum, int& maximum, int& defaultValue, int& step,
                                                HXwhichImager imager) = 0;

    // Imager registers, three widths each.
    virtual bool setImagerRegister(HXwhichImager imager, uint16_t address, uint32_t value,
                                   bool ignoreFailure) = 0;
    // The type of `value` alone picks the register width. A plain int literal converts equally
    // well to all three types and makes the call ambiguous, so cast it, for example
    // static_cast<uint16_t>(5).
    virtual bool setImagerRegister(HXwhichImager imager, uint16_t address, uint16_t value,
                                   bool ignoreFailure) = 0;
    virtual bool setImagerRegister(HXwhichImager imager, uint16_t address, uint8_t value,
                                   bool ignoreFailure) = 0;
    // A non-const reference binds only to its exact type, so the caller's variable fixes the width
    // that is read.
    virtual bool getImagerRegister(HXwhichImager imager, uint16_t address, uint32_t& value) = 0;
    virtual bool getImagerRegister(HXwhichImager imager, uint16_t address, uint16_t& value) = 0;
    virtual bool getImagerRegister(HXwhichImager imager, uint16_t address, uint8_t& value) = 0;

    virtual bool setPowerLineFrequency(HXPowerLineFreqOption option, HXwhichImager imager) = 0;
    virtual bool getPowerLineFrequency(HXPowerLineFreqOption& option, HXwhichImager imager) = 0;
    // The values are enumeration options, so this range query has no step output, unlike the
    // numeric ones.
    virtual bool getMinMaxPowerLineFequency(HXPowerLineFreqOption& minimum, HXPowerLineFreqOption& maximum,
                                            HXPowerLineFreqOption& defaultValue, HXwhichImager imager) = 0;

    // The outputs are signed bytes, -128 to 127. C++ streams print int8_t as a character, so
    // convert to int before printing.
    virtual bool getTemperature(int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3) = 0;
    virtual bool resetMinMaxRecordedTemperture() = 0;
    // The whole parameter set is handed over in one call. To change one field, read the current
    // set with getDepthControlParameters, edit it and pass it back.
    virtual bool setDepthControlParameters(const HXDepthControlParameters& parameters) = 0;
    virtual bool getDepthControlParameters(HXDepthControlParameters& parameters) = 0;
    // The matching getter is not in this interface; the shift is read through
    // HXAPI::getDisparityShift.
    virtual bool setDisparityShift(int shift) = 0;
    virtual bool getHardwareStatus(uint32_t& status) = 0;

  protected:
    HXHardware();
    // Protected, so a caller holding an HXHardware pointer cannot delete the camera through it.
    virtual ~HXHardware();
};
