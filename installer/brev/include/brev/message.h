#pragma once
// Request records between the installer framework host and its plug-ins, and the answers to them.
// The host and every plug-in are 32-bit modules; the layouts below are theirs.

#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "platform/types.h"

namespace brev {

// Answers of the host's "call" and of a plug-in's message callback.
constexpr int32_t handled = 0;
constexpr int32_t not_handled = -5;  // unknown command, wrong size or wrong type name
constexpr int32_t no_receiver = -1;

template <class T>
struct message {
    int32_t size;
    const char* type;  // the run-time type name of this record type
    const WCHAR* target;
    const WCHAR* command;
    T payload;  // an output payload is zeroed by the sender
};

template <>
struct message<void> {
    int32_t size;
    const char* type;
    const WCHAR* target;
    const WCHAR* command;
};

// The type name a record of payload T carries; receivers compare it byte-wise.
template <class T>
const char* message_type() {
    return typeid(message<T>).name();
}

template <class T>
bool is_message(const message<void>* record) {
    return record && record->size == int32_t(sizeof(message<T>)) && record->type &&
           std::strcmp(record->type, message_type<T>()) == 0;
}

template <class T>
message<T> make_message(const WCHAR* target, const WCHAR* command, T payload) {
    return {int32_t(sizeof(message<T>)), message_type<T>(), target, command, payload};
}

// The answer of the host's "call" entry (cdecl, the record's address).
using call_entry = int32_t (*)(void* record);
// A plug-in's message callback: the record and the context it registered.
using message_callback = int32_t (*)(message<void>* record, void* context);

namespace plugin::core::core {

struct register_data {
    message_callback callback;
    const WCHAR* name;
    uint32_t reserved[4];  // 0 in every plug-in
    void* context;
};

// The host's plug-in manager. Calls are made on the thread that delivers the host's messages.
class plugin_manager {
  public:
    virtual bool load_plugin(const WCHAR* path) = 0;  // true when the host loaded the module
    virtual void plugins_loaded() = 0;
    virtual void add_cleanup(void (*cleanup)(void* data), void* data) = 0;

  protected:
    ~plugin_manager() = default;
};

}  // namespace plugin::core::core

namespace plugin::core::getopt::commands {

struct switch_exists_data {
    const WCHAR* name;  // without a prefix
    bool defined;       // set by the getopt plug-in
};

}  // namespace plugin::core::getopt::commands

// The layouts are fixed for the 32-bit host.
#if defined(__i386__)
static_assert(sizeof(message<void>) == 16);
static_assert(sizeof(message<const WCHAR*>) == 20);
static_assert(sizeof(message<plugin::core::getopt::commands::switch_exists_data>) == 24);
static_assert(sizeof(plugin::core::core::register_data) == 28);
static_assert(offsetof(plugin::core::core::register_data, context) == 24);
static_assert(sizeof(message<plugin::core::core::register_data>) == 44);
static_assert(offsetof(message<const WCHAR*>, payload) == 16);
#endif

}  // namespace brev
