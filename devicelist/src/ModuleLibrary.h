#pragma once
// Camera modules named by the registry, loaded for the device list.

#include <memory>
#include <string>

#include "platform/types.h"

namespace quorin::win32 {

// Frees the library when the last copy goes.
using ModuleLibrary = std::shared_ptr<void>;

// Loads the library at `path`; its dependencies resolve through its own run path. A relative path,
// or a file or folder that another user can change, is refused like a missing one: throws
// Win32Exception "LoadLibrary: " + the path in UTF-8, with the system error.
ModuleLibrary LoadModuleLibrary(const std::u16string& path);

}  // namespace quorin::win32
