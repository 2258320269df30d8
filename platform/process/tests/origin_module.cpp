// A module that finds its dependency beside itself or in "../deps", through "$ORIGIN".
extern "C" int hxOriginDependencyValue();
extern "C" __attribute__((visibility("default"))) int hxOriginAnswer() { return 37 + hxOriginDependencyValue(); }
