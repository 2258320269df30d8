#pragma once
// The .NET plug-in loader's work, apart from its registration.

#include <string>

#include "brev/logger.h"
#include "brev/message.h"
#include "platform/trust.h"
#include "platform/types.h"

namespace brev {

// An operating-system handle, closed at the end unless it is marked as not owned.
class Handle {
  public:
    Handle() = default;
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
    bool not_owned_ = false;
};

namespace plugin::system::logger {

// The loader's registered object: its name and the log interface, asked for on first use.
// Used on the thread that delivers the host's messages.
class logger {
  public:
    explicit logger(const WCHAR* name) : name_(name) {}
    void text(const WCHAR* line, int32_t level);
    void parts(int32_t level, const variant (&line)[max_parts]);

  private:
    ilogger* log_interface();
    std::u16string name_;
    Handle handle_;
    ilogger* log_ = nullptr;
    bool obtained_ = false;
};

}  // namespace plugin::system::logger

namespace net_loader {

using plugin::system::logger::logger;

int32_t startup(message<void>* record, logger* log);
bool detect_net_framework(const std::u16string& key, logger* log);
void load_net_plugin_file(const std::u16string& path, logger* log);
bool path_entry_matches(const std::u16string& entry, const std::u16string& folder);

// Opens a module to be loaded from `folder` into `*opened` and returns empty, or returns why it may
// not be: no other user may be able to change it (the path rule of platform/trust.h, from the root
// down), and it must lie inside `folder` once links are resolved.
std::string open_module(const std::u16string& folder, const std::u16string& module, platform::TrustedPath* opened);

// The path a file-attribute query is given: with the long-path prefix from 260 characters on.
std::u16string long_path_form(const WCHAR* path, size_t length);
// File attributes, INVALID_FILE_ATTRIBUTES when missing; 0 for a null, empty or unmeasurable path.
DWORD get_file_attributes_long_path(const WCHAR* path);
bool is_directory(const std::u16string& path);

}  // namespace net_loader

}  // namespace brev
