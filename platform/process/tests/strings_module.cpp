// A library that declares its own version texts.
#include "platform/process.h"

HX_VERSION_STRINGS("040704b0", "3, 4, 5, 6");

extern "C" __attribute__((visibility("default"))) int hxStringsModuleMarker() { return 3; }
