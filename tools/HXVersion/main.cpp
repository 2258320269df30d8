// Prints the version of the camera module library this program loaded, then every status text.

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxapi/HXEnums.h"

namespace {

// The library's version is the suffix of its real file name (libhxapi.so.<version>).
std::string libraryVersion() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&HXStatusString), &info) == 0 || info.dli_fname == nullptr) {
    return "unknown";
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) {
    return "unknown";
  }
  const char* marker = std::strstr(resolved, ".so.");
  return marker != nullptr ? std::string(marker + 4) : "unknown";
}

}  // namespace

int main() {
  std::printf("hxapi %s\n", libraryVersion().c_str());
  const char* const bad = HXStatusString(static_cast<HXStatus>(-1));
  for (int32_t value = 0;; ++value) {
    const char* text = HXStatusString(static_cast<HXStatus>(value));
    if (std::strcmp(text, bad) == 0) {
      break;
    }
    std::printf("%d %s\n", static_cast<int>(value), text);
  }
  return 0;
}
