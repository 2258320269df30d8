// Mode tables for a calibration written through setCalibRectParameters, built as probing builds them.

#include "live/HXResolutionModeTables.h"
#include "live/LiveControls.h"
#include "live/StreamModeTables.h"

namespace hxlive {

void rebuildModeTables(HXDevice& device, const CalibRectParameters& record, bool valid,
                       HXResolutionModeTables& tables) {
    auto platformModes = buildPlatformModes(record);
    auto thirdModes = buildThirdModes(device, record);
    auto lrzModes = buildLRZModes(device, record, valid);
    tables.platformModes = std::move(platformModes);
    tables.thirdModes = std::move(thirdModes);
    tables.lrzModes = std::move(lrzModes);
}

}  // namespace hxlive
