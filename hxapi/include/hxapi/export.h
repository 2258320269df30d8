#pragma once
// Symbols of the library are hidden unless marked; only the system's exported functions and
// interfaces carry this mark.
#define HXAPI_EXPORT __attribute__((visibility("default")))
// Kept inside the library although its type is exported.
#define HXAPI_HIDDEN __attribute__((visibility("hidden")))
