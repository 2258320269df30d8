// Stand-in for builds of the library whose mode tables are not part of it yet: a calibration
// write is refused before it changes anything.

#include "core/HXError.h"
#include "live/LiveControls.h"

namespace hxlive {

void rebuildModeTables(HXDevice&, const CalibRectParameters&, bool, HXResolutionModeTables&) {
    throw HXError(HX_FAILURE, "setCalibRectParameters() is not available in this build of the library");
}

}  // namespace hxlive
