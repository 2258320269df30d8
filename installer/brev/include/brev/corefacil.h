#pragma once
// The framework's support calls that the plug-ins use: module paths, path joining, the
// environment, system texts, file identity, text splitting, recursive file search and registry keys.
// Paths are UTF-16 with "/" or "\" between folders; results use "/".

#include <optional>
#include <string>

#include "brev/variant.h"
#include "platform/types.h"

namespace brev {

// The path of the module that holds `address`; empty when there is none.
std::u16string module_path(const void* address);
// The folder part of a path (without the last separator); empty for a bare name.
std::u16string directory(const std::u16string& path);
// `relative` joined onto `base`; an empty `relative` gives `base`. `folder` marks a folder result.
std::u16string make_path(const std::u16string& relative, const std::u16string& base, bool folder);
std::optional<std::u16string> environment(const std::u16string& name);
bool set_environment(const std::u16string& name, const std::u16string& value);
// The system text of a last-error code, without its line end.
std::u16string format_message(DWORD code);
// True when both paths exist and name the same file.
bool is_same_file(const std::u16string& first, const std::u16string& second);

namespace system_helper {
// Calls `piece` for each piece of `text` cut at `separator`, stopping at the first that returns
// true; returns whether one did.
bool split(const std::u16string& text, char16_t separator,
           bool (*piece)(const std::u16string& part, void* context), void* context);
}  // namespace system_helper

namespace filesystem_helper {
// Walks `folder` and its sub-folders and calls `hit` with the path relative to `folder` of every
// entry whose name matches `pattern` ("*" and "?"). Symbolic links are followed only when they
// stay inside `folder`; unreadable folders are passed over. `hit` returning true ends the walk.
// `filter` and `follow_all` are kept for the call's shape; only "" and false are accepted.
using hit_callback = bool (*)(const std::u16string& relative, bool is_directory, void* context);
bool find_files_recursive(const std::u16string& folder, const std::u16string& pattern,
                          const std::u16string& filter, bool follow_all, hit_callback hit, void* context);
}  // namespace filesystem_helper

// A registry key under a root named "HKLM" or "HKCU", read through the registry stand-in.
class reg_key {
  public:
    reg_key(const std::u16string& root, const std::u16string& path);
    ~reg_key();
    reg_key(const reg_key&) = delete;
    reg_key& operator=(const reg_key&) = delete;

    bool exists() const { return key_ != nullptr; }
    // A DWORD or QWORD value as an integer, a text value as its text; nothing otherwise.
    variant value(const std::u16string& name) const;

  private:
    void* key_ = nullptr;
};

}  // namespace brev
