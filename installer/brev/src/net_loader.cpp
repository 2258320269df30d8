/*
 * Answers the host's startup message by finding an installed .NET version and loading the plug-ins
 * that belong to it. Registry keys or command-line switches choose a folder beside this module,
 * and that folder is searched for *.brev files. Each candidate has to pass open_module before the
 * host's plug-in manager loads it, and its Register entry is then called. If at least one was
 * loaded, the folder is put on PATH and the manager is told that loading is over. Problems with a
 * single module are logged and do not stop the rest.
 */
#include "net_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "brev/corefacil.h"
#include "brev/framework.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace brev {

Handle::~Handle() {
    // A handle marked as not owned is left open, since someone else closes it.
    if (handle_ && handle_ != INVALID_HANDLE_VALUE && !not_owned_) CloseHandle(handle_);
    handle_ = nullptr;
    not_owned_ = false;
}

namespace plugin::system::logger {

ilogger* logger::log_interface() {
    // Only a successful answer is remembered. If the logger plug-in isn't there yet, the next log
    // line asks again, and lines written until then are dropped.
    if (obtained_) return log_;
    // The record is both question and answer: the receiver writes the pointer into the payload of
    // this local variable.
    auto request = make_message<ilogger*>(u"logger", u"get logger", nullptr);
    if (call_host(&request) == handled && request.payload) {
        log_ = request.payload;
        obtained_ = true;
    }
    return log_;
}

void logger::text(const WCHAR* line, int32_t level) {
    if (ilogger* log = log_interface()) log->log_text(level, name_.c_str(), handle_.get(), line);
}

void logger::parts(int32_t level, const variant (&line)[max_parts]) {
    if (ilogger* log = log_interface()) log->log_parts(level, name_.c_str(), handle_.get(), line);
}

}  // namespace plugin::system::logger

namespace net_loader {

namespace {

using plugin::core::core::plugin_manager;
using plugin::system::logger::failure;
using plugin::system::logger::progress;

void log_line(logger* log, int32_t level, const variant& first, const variant& second = {},
              const variant& third = {}, const variant& fourth = {}) {
    if (!log) return;
    // The array must have exactly max_parts elements to match the interface; the ones not named
    // here are empty variants.
    const variant line[plugin::system::logger::max_parts] = {first, second, third, fourth};
    log->parts(level, line);
}

constexpr const WCHAR* version4_keys[] = {
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Client",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4.0",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4.0\\Client",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v4.0\\Full",
};
constexpr const WCHAR* version35_keys[] = {
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v3.5",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v3.5\\Client",
    u"Software\\Microsoft\\NET Framework Setup\\NDP\\v3.5\\Full",
};

template <size_t N>
bool detect_group(const WCHAR* const (&keys)[N], logger* log) {
    // One usable key is enough, so the rest of the group is neither read nor logged.
    for (const WCHAR* key : keys)
        if (detect_net_framework(key, log)) return true;
    return false;
}

bool switch_defined(const WCHAR* name) {
    auto request = make_message<plugin::core::getopt::commands::switch_exists_data>(
        u"getopt", u"is switch defined", {name, false});
    // The payload counts only when the request was handled. Without a getopt plug-in the switch is
    // taken as not defined.
    return call_host(&request) == handled && request.payload.defined;
}

plugin_manager* query_plugin_manager() {
    auto request = make_message<plugin_manager*>(u"core/core", u"get plugin manager", nullptr);
    return call_host(&request) == handled ? request.payload : nullptr;
}

// Travels through the search as its untyped context. The loaded flag carries the result back, as
// the search returns nothing about it.
struct search_context {
    std::u16string folder;
    logger* log;
    plugin_manager* manager;
    bool loaded;
};

// Returns false on every path, because true would end the search: a plug-in that fails must not
// keep the later ones from loading.
bool load_net_plugin(const std::u16string& found, bool is_dir, void* context) {
    auto& search = *static_cast<search_context*>(context);
    if (is_dir) return false;
    // The search reports names relative to its folder, so the full path is built again here.
    const std::u16string full = make_path(found, search.folder, false);
    if (full.empty()) return false;
    const DWORD attributes = get_file_attributes_long_path(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    log_line(search.log, progress, u"Loading: ", full);
    platform::TrustedPath opened;
    if (const std::string why = open_module(search.folder, full, &opened); !why.empty()) {
        log_line(search.log, failure, u"  Refused module: ", full, u": ", platform::toUtf16(why));
        return false;
    }
    // The host loads the file that was checked, through its descriptor; the host knows the module
    // by that name from then on, so the descriptor stays open for the life of the process.
    const std::u16string checked = platform::toUtf16("/proc/self/fd/" + std::to_string(opened.fd()));
    if (!search.manager->load_plugin(checked.c_str())) {
        log_line(search.log, failure, u"  Failed to load module: ", format_message(GetLastError()));
        return false;
    }
    // The descriptor is given up only after the load succeeded. The flag is set before the lookups
    // below, so a module without a Register entry still counts as loaded.
    opened.release();
    search.loaded = true;
    HMODULE module = GetModuleHandleW(checked.c_str());
    if (!module) {
        log_line(search.log, failure, u"  Failed to lookup module in process memory... Failed to load?");
        return false;
    }
    using register_entry = int32_t (*)(const WCHAR* folder);
    const auto entry = reinterpret_cast<register_entry>(GetProcAddress(module, "Register"));
    if (!entry) {
        log_line(search.log, failure, u"  Failed to lookup function");
        return false;
    }
    // The folder comes from the path found on disk; the name the module was loaded under would
    // give /proc/self/fd instead.
    entry(directory(full).c_str());
    return false;
}

// Fits path_entry_matches to the callback form that split expects.
bool entry_matches(const std::u16string& entry, void* folder) {
    return path_entry_matches(entry, *static_cast<const std::u16string*>(folder));
}

}  // namespace

bool detect_net_framework(const std::u16string& key, logger* log) {
    if (key.empty()) {
        log_line(log, progress, u"No .NET detected");
        return false;
    }
    log_line(log, progress, u"Processing key: ", key);
    const reg_key opened(u"HKLM", key);
    if (opened.exists()) {
        const variant install = opened.value(u"Install");
        const variant path = opened.value(u"InstallPath");
        // A key alone is not proof of an installation. Install must be a non-zero integer, so the
        // text "1" doesn't count, and InstallPath must name a folder that exists.
        if (install.is_integer() && install.integer() != 0 && path.is_text() && !path.text().empty() &&
            is_directory(path.text()))
            return true;
    }
    log_line(log, progress, u"No .NET detected");
    return false;
}

void load_net_plugin_file(const std::u16string& path, logger* log) {
    log_line(log, progress, u"Loading: ", path);
    const DWORD attributes = get_file_attributes_long_path(path.c_str());
    // Zero is the answer for an empty path, so it is treated like a missing file.
    if (attributes == INVALID_FILE_ATTRIBUTES || attributes == 0) {
        log_line(log, failure, u"File is not found: ", path);
        return;
    }
    platform::TrustedPath opened;
    // The file's own folder is the limit here, so a link that leads out of that folder is refused.
    if (const std::string why = open_module(directory(path), path, &opened); !why.empty()) {
        log_line(log, failure, u"  Refused module: ", path, u": ", platform::toUtf16(why));
        return;
    }
    if (platform::LoadTrustedLibrary(std::move(opened)))
        log_line(log, progress, u"  Loaded");
    else
        log_line(log, failure, u"Failed: ", format_message(GetLastError()));
}

bool path_entry_matches(const std::u16string& entry, const std::u16string& folder) {
    // The comparison is by file identity, so an entry that is spelled differently or is a link to
    // the folder still matches.
    return !entry.empty() && is_directory(entry) && is_same_file(entry, folder);
}

int32_t startup(message<void>* record, logger* log) {
    // The size and type name are checked before command is read, since another record may be laid
    // out differently. From here on the answer is handled, even when nothing gets loaded.
    if (!is_message<void>(record) || !record->command || std::u16string_view(record->command) != u"startup")
        return not_handled;
    log_line(log, progress, u"Loading .NET plugins");
    // Both groups are checked, because the log line and the choice of folder below need both
    // results.
    bool version4 = detect_group(version4_keys, log);
    const bool version35 = detect_group(version35_keys, log);
    if (!version4 && !version35)
        log_line(log, progress, u"Failed to detect .NET 3.5 or 4. No .NET plugins available");

    std::u16string relative;
    // A switch overrides the detection, even when nothing was detected. If both switches are
    // given, net3.5 wins because it is asked first.
    if (switch_defined(u"net3.5")) {
        log_line(log, progress, u"Forcing .NET 3.5");
        // version4 also decides whether the runtime libraries are loaded further down, so forcing
        // 3.5 has to clear it.
        version4 = false;
        relative = u"net/v3.5";
    } else if (switch_defined(u"net4")) {
        log_line(log, progress, u"Forcing .NET 4.0");
        version4 = true;
        relative = u"net/v4";
    } else {
        relative = version4 ? u"net/v4" : version35 ? u"net/v3.5" : u"";
    }
    // Nothing installed and nothing forced: the loader's own folder is no place to run modules from.
    if (relative.empty()) return handled;

    // The address of startup identifies the module this code is in, so the folder doesn't depend
    // on the working directory or on where the host program lies.
    const std::u16string folder =
        make_path(relative, directory(module_path(reinterpret_cast<const void*>(&startup))), true);
    log_line(log, progress, u"Looking for plugins in directory: ", folder);
    if (!is_directory(folder)) return handled;
    plugin_manager* manager = query_plugin_manager();
    if (!manager) return handled;

    if (version4) {
        // msvcp100.dll depends on msvcr100.dll, so that one goes first, and both come before the
        // plug-ins. A failure is logged and the search still runs.
        load_net_plugin_file(make_path(u"msvcr100.dll", folder, false), log);
        load_net_plugin_file(make_path(u"msvcp100.dll", folder, false), log);
    }
    search_context search{folder, log, manager, false};
    filesystem_helper::find_files_recursive(folder, u"*.brev", u"", false, load_net_plugin, &search);

    if (search.loaded) {
        const std::u16string path = environment(u"PATH").value_or(u"");
        // split takes a context that isn't const, so it gets a copy of the folder name.
        std::u16string own = folder;
        // The platform's list separator: a ';' would glue the folder onto the first old entry.
        if (!system_helper::split(path, u':', entry_matches, &own))
            set_environment(u"PATH", folder + u":" + path);
        // Comes after the PATH change, so whatever the manager does on this call already sees the
        // folder there.
        manager->plugins_loaded();
    }
    return handled;
}

// Returns an empty text on success and the reason for a refusal otherwise. The caller's object is
// written only on success, and then holds the opened file itself, so the load need not look the
// path up again.
std::string open_module(const std::u16string& folder, const std::u16string& module, platform::TrustedPath* opened) {
    char realFolder[PATH_MAX];
    if (!::realpath(platform::toUtf8(folder).c_str(), realFolder)) return "cannot be resolved";
    platform::TrustedPath file = platform::OpenTrustedPath(platform::toUtf8(module));
    if (file.failure() == platform::TrustFailure::NotFound) return "cannot be resolved";
    if (!file) return file.refusal();
    const std::string base = realFolder;
    const std::string& path = file.path();
    // The file has to lie below the folder, not just share its first letters: with "/a/net/v4" as
    // the base, "/a/net/v40/x.brev" has '0' where a slash is needed. The folder itself is refused
    // too.
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0 ||
        (base != "/" && path[base.size()] != '/'))
        return "outside the plug-in folder";
    *opened = std::move(file);
    return {};
}

// Paths shorter than MAX_PATH, or already prefixed, come back unchanged. A path of 300 characters
// gets the four-character prefix and comes back with 304.
std::u16string long_path_form(const WCHAR* path, size_t length) {
    static constexpr std::u16string_view prefix = u"\\\\?\\";
    const std::u16string_view text(path, length);
    if (text.starts_with(prefix) || length < MAX_PATH) return std::u16string(text);
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[length + 10]);
    // A failed allocation leaves as a thrown int32_t, which a handler for std::exception won't
    // catch.
    if (!buffer) throw int32_t(1508);
    std::copy(prefix.begin(), prefix.end(), buffer.get());
    std::copy_n(path, length, buffer.get() + prefix.size());
    return std::u16string(buffer.get(), prefix.size() + length);
}

DWORD get_file_attributes_long_path(const WCHAR* path) {
    // Zero stands for no usable path (null, empty or too long), apart from
    // INVALID_FILE_ATTRIBUTES, which the system call gives when it fails.
    if (!path || !*path) return 0;
    constexpr size_t limit = 0x7FFFFFFF;
    const size_t length = platform::wcsnlen(path, limit);
    if (length >= limit) return 0;
    return GetFileAttributesW(long_path_form(path, length).c_str());
}

bool is_directory(const std::u16string& path) {
    const DWORD attributes = get_file_attributes_long_path(path.c_str());
    // Both failure values need their own test: INVALID_FILE_ATTRIBUTES has all bits set, so the
    // directory bit alone would make a missing path look like a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && attributes != 0 &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace net_loader

}  // namespace brev
