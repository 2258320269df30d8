#pragma once
// The library's exception. Operations that do not report failure through false and the last
// error (getZToDisparityConstant) throw it to the caller, who catches it by const reference.

#include "hxapi/HXEnums.h"
#include "hxapi/export.h"

// Thrown by value; plain data so that it copies bit for bit. Its type information is exported so
// that a caller can catch it by name; only the library makes one.
struct HXAPI_EXPORT HXError {
  HXStatus status;
  char message[1024];  // zero-terminated, cut to 1023 characters

  HXAPI_HIDDEN HXError(HXStatus status, const char* format, ...) __attribute__((format(printf, 3, 4)));
};
