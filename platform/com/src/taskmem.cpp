// Task memory is the C heap: both sides of an interface link the same run time.

#include <cstdlib>

#include "platform/com.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { std::free(pv); }
