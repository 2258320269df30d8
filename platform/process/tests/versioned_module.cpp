// A library built with the version resource: it asks for its own version, as a module does.
#include "platform/process.h"

extern "C" __attribute__((visibility("default"))) int hxProcessVersionedModuleMajor() {
    return platform::fileVersion().major;
}
