// A process that uses the library and never sets up logging. The library logs a warning for the
// refused index; log4cxx must not answer it with a notice on standard error (the test fails on
// that text).
#include <cstdio>

#include "hxapi/HXAPI.h"

int main() {
  if (HXGetCameraSerialNumber(-5) != 0xFFFFFFFFu) {
    std::printf("the refused index was not refused\n");
    return 1;
  }
  std::printf("logged without set-up\n");
  return 0;
}
