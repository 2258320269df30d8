// A function the module-path tests take the address of.
extern "C" __attribute__((visibility("default"))) int hxProcessTestModuleFunction() { return 42; }
