// The library the origin module finds through its own run-time search paths.
extern "C" __attribute__((visibility("default"))) int hxOriginDependencyValue() { return 5; }
