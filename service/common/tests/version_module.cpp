// A library carrying the version texts its build names.
#include "platform/process.h"

HX_VERSION_STRINGS(HX_TEST_BLOCK, HX_TEST_PRODUCT);

extern "C" __attribute__((visibility("default"))) int hxVersionModuleMarker() { return 1; }
