// Depth output settings; the accessors answer from the camera state, the setters are in
// DepthSettings.cpp.

#include "live/HX7Impl.h"
#include "live/LiveControls.h"

int HX7Impl::getDisparityShift() { return state.disparityShift; }
bool HX7Impl::enableDisparityOutput(bool on) { return hxlive::enableDisparityOutput(*this, on); }
bool HX7Impl::isDisparityOutputEnabled() { return state.disparityOutputEnabled; }
bool HX7Impl::setDisparityMultiplier(double multiplier) {
    return hxlive::setDisparityMultiplier(*this, multiplier);
}
double HX7Impl::getDisparityMultiplier() { return state.disparityMultiplier; }
bool HX7Impl::setMinMaxZ(uint16_t minZ, uint16_t maxZ) { return hxlive::setMinMaxZ(*this, minZ, maxZ); }

void HX7Impl::getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) {
    minZ = state.minZ;
    maxZ = state.maxZ;
}

int HX7Impl::getZUnits() { return state.zUnits; }
bool HX7Impl::setZUnits(int units) { return hxlive::setZUnits(*this, units); }

bool HX7Impl::setDepthControlParameters(const HXDepthControlParameters& parameters) {
    return hxlive::setDepthControlParameters(*this, parameters);
}

bool HX7Impl::getDepthControlParameters(HXDepthControlParameters& parameters) {
    return hxlive::getDepthControlParameters(*this, parameters);
}

bool HX7Impl::setDisparityShift(int shift) { return hxlive::setDisparityShift(*this, shift); }
