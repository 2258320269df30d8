#pragma once
// Playing the installer: a session with its properties, its logging level and where its log goes.
// Not part of the installer's interface; the action runner and tests use it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/msi.h"

namespace platform::msi {

struct SessionOptions {
    std::map<std::u16string, std::u16string> properties;
    // Verbose lines are written only when this is on, as with the installer's verbose logging.
    bool verbose = false;
    // Receives each log record, one line without its line feed; empty: standard output.
    std::function<void(std::string_view line)> log;
};

MSIHANDLE OpenSession(SessionOptions options);
void CloseSession(MSIHANDLE install);
// The property's value; none when it is not set or the handle is unknown.
std::optional<std::u16string> SessionProperty(MSIHANDLE install, std::u16string_view name);

}  // namespace platform::msi
