// A stand-in for the installer framework host, for the tests: exports "call", routes records to
// the plug-ins that registered, and offers "core/core", "getopt", "logger" and a small script
// engine in place of "v8". Everything it sees is written to standard output, one line each.
//
//   brevhost [--load <module>] [--startup] [--shutdown] [--send <plug-in>:<command>:<size>:<void|int>]
//            [--call <object>.<method>] [--env <name>] [-<switch>|--<switch>] ...
// The actions run in the order given; every other word starting with "-" is a switch for "getopt".
// At the end the clean-up functions run and the modules are unloaded.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "brev/framework.h"
#include "brev/logger.h"
#include "brev/v8e.h"
#include "platform/errors.h"
#include "platform/strings.h"

namespace {

using namespace brev;
namespace js = brev::plugin::jscript::v8e;
using plugin::core::core::plugin_manager;
using plugin::core::core::register_data;
using plugin::core::getopt::commands::switch_exists_data;

std::string text(const std::u16string& value) { return platform::toUtf8(value); }
// Names in records may be null, and printf needs a real string for %s.
std::string text(const WCHAR* value) { return value ? platform::toUtf8(value) : std::string("(null)"); }

// A plug-in as it registered. The name is copied, so it does not depend on the sender's record;
// callback may be null, and context is passed back with each record routed to it.
struct registered {
    std::u16string name;
    message_callback callback;
    void* context;
};

std::vector<registered> plugins;
// Names without their leading dashes, filled in main before the first action runs.
std::set<std::u16string> switches;
// Functions with their data, run in the order added while the plug-in modules are still loaded.
std::vector<std::pair<void (*)(void*), void*>> cleanups;
// Handles opened by main or by load_plugin; main closes them at the end.
std::vector<void*> modules;

class manager_imp final : public plugin_manager {
  public:
    bool load_plugin(const WCHAR* path) override {
        void* module = ::dlopen(text(path).c_str(), RTLD_NOW);
        if (!module) {
            // The caller finds this code as the last error, whatever reason dlopen had.
            SetLastError(ERROR_MOD_NOT_FOUND);
            std::printf("manager: failed %s\n", text(path).c_str());
            return false;
        }
        modules.push_back(module);
        std::printf("manager: loaded %s\n", text(path).c_str());
        return true;
    }
    void plugins_loaded() override { std::printf("manager: plugins loaded\n"); }
    void add_cleanup(void (*cleanup)(void*), void* data) override {
        std::printf("manager: clean-up added\n");
        cleanups.emplace_back(cleanup, data);
    }
} manager;

class logger_imp final : public plugin::system::logger::ilogger {
  public:
    void log_text(int32_t level, const WCHAR* name, HANDLE, const WCHAR* line) override {
        std::printf("log %d %s: %s\n", int(level), text(name).c_str(), text(line).c_str());
    }
    void log_parts(int32_t level, const WCHAR* name, HANDLE,
                   const variant (&parts)[plugin::system::logger::max_parts]) override {
        // The parts are joined in array order with nothing between them, so the output has the
        // same form as that of log_text.
        std::u16string line;
        for (const variant& part : parts) line += part.text();
        std::printf("log %d %s: %s\n", int(level), text(name).c_str(), text(line).c_str());
    }
} logger;

// One engine-side object; the engine and the holder each keep a handle to it.
class script_object final : public js::engine_object {
  public:
    explicit script_object(js::script_object_base* holder) : holder_(holder) {}
    void add_method(const std::u16string& name) override { methods_.push_back(name); }
    void declare_property(const std::u16string&, bool) override {}
    void add_object(const variant&, engine_object*) override {}
    void finalise_set() override {}
    // Prints the methods known at this moment, so a method added after the name is set does not
    // appear in the line.
    int32_t set_name(const variant& name) override {
        name_ = name.text();
        std::string list;
        for (const auto& method : methods_) list += " " + text(method);
        std::printf("engine: object %s methods%s\n", text(name_).c_str(), list.c_str());
        return handled;
    }
    const std::u16string& name() const { return name_; }
    js::script_object_base* holder() const { return holder_; }

  private:
    // Borrowed: the script object calls through this pointer but does not delete it.
    js::script_object_base* holder_;
    std::u16string name_;
    std::vector<std::u16string> methods_;
};

// Holds one reference to each factory and script object until it is destroyed. It is also the
// context passed to factories, so they can call create_script_object while create_object runs.
class engine_imp final : public js::v8e, public js::engine_context {
  public:
    ~engine_imp() {
        for (shared_handle& handle : objects_) reset_handle(handle);
        for (shared_handle& handle : factories_) reset_handle(handle);
    }
    void add_factory(shared_handle factory) override {
        // The caller's reference passes to the engine: the handle is stored without copy_handle
        // and given up in the destructor.
        factories_.push_back(factory);
        std::printf("engine: binder %zu\n", factories_.size());
        if (factory.object) {
            // The handle must have been made from an object_factory pointer, because a cast from
            // void* cannot adjust for another base class.
            const int32_t answer = static_cast<js::object_factory*>(factory.object)->create_object(this);
            std::printf("engine: create_object answered %d\n", int(answer));
        }
    }
    shared_handle create_script_object(js::script_object_base* holder) override {
        // The first reference stays in objects_, and the copy returned below is a second one. The
        // object is deleted once both are given up.
        objects_.push_back(make_shared_handle(
            new script_object(holder), [](void* object) { delete static_cast<script_object*>(object); }));
        return copy_handle(objects_.back());
    }
    void call(const std::string& object, const std::string& method) {
        // Searched from the newest, so when two objects share a name the one created last answers.
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
            auto* found = static_cast<script_object*>(it->object);
            if (text(found->name()) != object) continue;
            const variant result = found->holder()->call_method(platform::toUtf16(method), {});
            std::printf("call %s.%s = %s\n", object.c_str(), method.c_str(),
                        result.has_value() ? text(result.text()).c_str() : "empty");
            return;
        }
        std::printf("call %s.%s: no object\n", object.c_str(), method.c_str());
    }

  private:
    std::vector<shared_handle> factories_;
    std::vector<shared_handle> objects_;
};

// Created at the start of main and deleted before the modules are unloaded; null outside that
// span.
engine_imp* engine = nullptr;

// Compares the text, not the pointers, since the command string may come from another module; a
// null command matches nothing.
bool is_command(const message<void>* record, const char16_t* command) {
    return record->command && std::u16string_view(record->command) == command;
}

// Answers for "core/core". Both the command and the message type must match before the record is
// cast to a typed message, because the payload lies beyond the header; anything else is
// not_handled.
int32_t core(message<void>* record) {
    if (is_command(record, u"add plugin request") && is_message<const WCHAR*>(record)) {
        std::printf("host: plugin request %s\n",
                    text(reinterpret_cast<message<const WCHAR*>*>(record)->payload).c_str());
        return handled;
    }
    if (is_command(record, u"register") && is_message<register_data>(record)) {
        const register_data& data = reinterpret_cast<message<register_data>*>(record)->payload;
        // Reserved words that are not zero are noted in the output, but the registration still
        // goes ahead.
        const bool zero = !data.reserved[0] && !data.reserved[1] && !data.reserved[2] && !data.reserved[3];
        std::printf("host: registered %s%s\n", text(data.name).c_str(), zero ? "" : " (reserved words set)");
        plugins.push_back({data.name ? data.name : u"", data.callback, data.context});
        return handled;
    }
    if (is_command(record, u"get plugin manager") && is_message<plugin_manager*>(record)) {
        // The payload is the answer here: the caller gets a pointer to the static manager, which
        // it must not delete.
        reinterpret_cast<message<plugin_manager*>*>(record)->payload = &manager;
        return handled;
    }
    return not_handled;
}

// Finds the receiver by name. A null record, a missing target or an unknown name gives
// no_receiver, while a built-in name with a command it does not know gives not_handled. Built-in
// names are tried first, so a plug-in registered under one of them is not reached.
int32_t route(message<void>* record) {
    if (!record || !record->target) return no_receiver;
    const std::u16string_view target = record->target;
    if (target == u"core/core") return core(record);
    if (target == u"v8") {
        if (!is_command(record, u"get v8e") || !is_message<js::v8e*>(record)) return not_handled;
        reinterpret_cast<message<js::v8e*>*>(record)->payload = engine;
        return handled;
    }
    if (target == u"logger") {
        if (!is_command(record, u"get logger") || !is_message<plugin::system::logger::ilogger*>(record))
            return not_handled;
        reinterpret_cast<message<plugin::system::logger::ilogger*>*>(record)->payload = &logger;
        return handled;
    }
    if (target == u"getopt") {
        if (!is_command(record, u"is switch defined") || !is_message<switch_exists_data>(record))
            return not_handled;
        auto& data = reinterpret_cast<message<switch_exists_data>*>(record)->payload;
        // The flag is raised here but not cleared, so the sender must set it to false beforehand
        // to get a true answer.
        if (data.name && switches.count(data.name)) data.defined = true;
        std::printf("getopt: %s %d\n", text(data.name).c_str(), int(data.defined));
        return handled;
    }
    // When two plug-ins register the same name, the first one receives the record.
    for (const registered& plugin : plugins)
        if (plugin.name == target)
            return plugin.callback ? plugin.callback(record, plugin.context) : no_receiver;
    return no_receiver;
}

// Builds a record with the size and type asked for, even ones that do not fit the command, and
// prints the receiver's answer. The name and command pointers are valid for the length of the
// call.
void deliver(const std::u16string& name, const std::u16string& command, int32_t size, bool void_type) {
    // Large enough for any size asked; the receiver must not read past what size says.
    struct {
        message<void> header;
        uint32_t spare[4];
    } record{};
    record.header = {size, void_type ? message_type<void>() : message_type<int32_t>(), name.c_str(),
                     command.c_str()};
    const int32_t answer = route(&record.header);
    std::printf("answer %s %s %d\n", text(name).c_str(), text(command).c_str(), int(answer));
}

void deliver_all(const std::u16string& command) {
    // A callback may register another plug-in, which could move the vector's elements during the
    // loop. The copy prevents that, and a newcomer does not get the current command.
    const std::vector<registered> now = plugins;
    for (const registered& plugin : now) deliver(plugin.name, command, int32_t(sizeof(message<void>)), true);
}

}  // namespace

// C linkage keeps the name plain, so that a plug-in can look up "call" in the main program. The
// record must begin with a message<void> header.
extern "C" __attribute__((visibility("default"))) int32_t call(void* record) {
    return route(static_cast<message<void>*>(record));
}

int main(int argc, char** argv) {
    // Into a pipe, output would otherwise be held in a large buffer and lost if a plug-in crashed;
    // now each finished line goes out at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    engine = new engine_imp;
    std::vector<std::string> words(argv + 1, argv + argc);
    // Switches first: getopt answers from the whole command line.
    static const std::set<std::string> actions = {"--load", "--startup", "--shutdown",
                                                  "--send", "--call",    "--env"};
    // The leading dashes are dropped, so "-quiet" and "--quiet" both store "quiet".
    for (const std::string& word : words)
        if (word.size() > 1 && word[0] == '-' && !actions.count(word))
            switches.insert(platform::toUtf16(word.substr(word.find_first_not_of('-'))));
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // An action that needs a value but stands last matches no branch below and is passed over,
        // as switches are.
        const bool hasValue = i + 1 < words.size();
        if (word == "--load" && hasValue) {
            const std::string& path = words[++i];
            // The module's static initializers run inside dlopen and may already send records, so
            // the engine and the switches must be ready by now.
            void* module = ::dlopen(path.c_str(), RTLD_NOW);
            std::printf("host: %s %s\n", module ? "loaded" : "failed to load", path.c_str());
            if (module) modules.push_back(module);
        } else if (word == "--startup" || word == "--shutdown") {
            deliver_all(word == "--startup" ? u"startup" : u"shutdown");
        } else if (word == "--send" && hasValue) {
            // For "p:startup:16:void" the colons are at 1, 9 and 12, giving plug-in "p", command
            // "startup" and size 16. Any last word but "void" selects the int type.
            const std::string spec = words[++i];
            const size_t a = spec.find(':');
            const size_t b = spec.find(':', a + 1);
            const size_t c = spec.find(':', b + 1);
            if (c == std::string::npos) return 2;
            deliver(platform::toUtf16(spec.substr(0, a)), platform::toUtf16(spec.substr(a + 1, b - a - 1)),
                    std::atoi(spec.substr(b + 1, c - b - 1).c_str()), spec.substr(c + 1) == "void");
        } else if (word == "--call" && hasValue) {
            const std::string& name = words[++i];
            // Split at the first dot; without one, the whole word is the object and the method
            // name is empty.
            const size_t dot = name.find('.');
            engine->call(name.substr(0, dot), dot == std::string::npos ? "" : name.substr(dot + 1));
        } else if (word == "--env" && hasValue) {
            // Read when its turn comes, so it shows what earlier actions changed in this process's
            // environment.
            const char* value = std::getenv(words[++i].c_str());
            std::printf("env %s=%s\n", words[i].c_str(), value ? value : "(unset)");
        }
    }
    // These functions and their data can belong to plug-in modules, so they must run before the
    // dlclose calls below.
    for (const auto& [cleanup, data] : cleanups) {
        cleanup(data);
        std::printf("host: clean-up ran\n");
    }
    cleanups.clear();
    // Giving up the engine's references can run release code inside a plug-in, so this too must
    // come before unloading.
    delete engine;
    // Code that runs while a module unloads then gets a null engine instead of a dangling pointer,
    // and with the list cleared no record reaches a plug-in's callback.
    engine = nullptr;
    plugins.clear();
    // Closed in reverse order of loading. A module loaded twice is listed twice, which matches the
    // reference count dlopen keeps.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) ::dlclose(*it);
    std::printf("host: done\n");
    return 0;
}
