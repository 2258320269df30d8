#include <cstdio>

#include "platform/process.h"

// The build passes the project's version; a build without it is a build error, not version 0.
#if !defined(HX_VERSION_MAJOR) || !defined(HX_VERSION_MINOR) || !defined(HX_VERSION_PATCH) || \
    !defined(HX_VERSION_TWEAK)
#error "the build must define HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH and HX_VERSION_TWEAK"
#endif

namespace platform {

VersionNumbers productVersion() {
    return VersionNumbers{HX_VERSION_MAJOR, HX_VERSION_MINOR, HX_VERSION_PATCH, HX_VERSION_TWEAK};
}

VersionNumbers fileVersion() { return productVersion(); }

std::string versionText(const VersionNumbers& v) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned{v.major}, unsigned{v.minor}, unsigned{v.build},
                  unsigned{v.revision});
    return text;
}

std::string productVersionText() { return versionText(productVersion()); }
std::string fileVersionText() { return versionText(fileVersion()); }

}  // namespace platform
