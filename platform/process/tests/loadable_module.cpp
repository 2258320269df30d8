// A library the tests load at run time: two exports, one of them also "ordinal 1".
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int hxLoadableAnswer() { return 42; }
extern "C" __attribute__((visibility("default"))) const int hxLoadableTable_1 = 7;
// Refers to a symbol of another library, which GetProcAddress must not hand out as its own.
extern "C" __attribute__((visibility("default"))) int hxLoadablePrint() { return std::puts(""); }
