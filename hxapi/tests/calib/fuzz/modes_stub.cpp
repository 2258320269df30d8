// The fuzzer links the calibration part alone and decodes with the fast conversion, which never
// recomputes Third modes.
#include "modes/StreamModes.h"

bool computeModesThird(CalibRectParameters&, int, int, bool) { return false; }
