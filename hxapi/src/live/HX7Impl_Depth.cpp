// Depth output settings; the accessors answer from the camera state.

#include "live/HX7Impl.h"

int HX7Impl::getDisparityShift() { return state.disparityShift; }
bool HX7Impl::enableDisparityOutput(bool /*on*/) { return notBuilt("enableDisparityOutput"); }
bool HX7Impl::isDisparityOutputEnabled() { return state.disparityOutputEnabled; }
bool HX7Impl::setDisparityMultiplier(double /*multiplier*/) { return notBuilt("setDisparityMultiplier"); }
double HX7Impl::getDisparityMultiplier() { return state.disparityMultiplier; }
bool HX7Impl::setMinMaxZ(uint16_t /*minZ*/, uint16_t /*maxZ*/) { return notBuilt("setMinMaxZ"); }

void HX7Impl::getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) {
    minZ = state.minZ;
    maxZ = state.maxZ;
}

int HX7Impl::getZUnits() { return state.zUnits; }
bool HX7Impl::setZUnits(int /*units*/) { return notBuilt("setZUnits"); }

bool HX7Impl::setDepthControlParameters(const HXDepthControlParameters& /*parameters*/) {
    return notBuilt("setDepthControlParameters");
}

bool HX7Impl::getDepthControlParameters(HXDepthControlParameters& /*parameters*/) {
    return notBuilt("getDepthControlParameters");
}

bool HX7Impl::setDisparityShift(int /*shift*/) { return notBuilt("setDisparityShift"); }
