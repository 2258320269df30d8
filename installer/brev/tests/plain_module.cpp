// A loadable module without "Register".

extern "C" __attribute__((visibility("default"))) int plain_module_value() { return 7; }
