#pragma once
// The COM stand-in is one shared library per process, as the real run time is: apartments, the class
// table and the global interface table must be the same for the program and every module it loads.

#define HX_COM_API __attribute__((visibility("default")))
