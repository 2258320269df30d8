// The .NET plug-in loader: registers its logger object with the host when the module is loaded
// and answers the host's "startup".

#include "brev/framework.h"
#include "net_loader.h"

namespace {

using brev::plugin::system::logger::logger;

logger* net_loader_logger = nullptr;

void request_plugin(const WCHAR* name) {
    auto request = brev::make_message<const WCHAR*>(u"core/core", u"add plugin request", name);
    brev::call_host(&request);
}

int32_t net_loader_message(brev::message<void>* record, void* context) {
    // The context is the logger object handed over at registration, and without it there is
    // nothing for startup() to log through.
    if (!context) return brev::no_receiver;
    try {
        return brev::net_loader::startup(record, static_cast<logger*>(context));
    } catch (...) {
        // Nothing may unwind into the host.
        return brev::not_handled;
    }
}

void cleanup_net_loader(void* data) {
    auto** global = static_cast<logger**>(data);
    // Both the host's manager and the destructor of registration may get here; the null stored by
    // the first run turns the second into a no-op.
    if (!global || !*global) return;
    delete *global;
    *global = nullptr;
}

struct registration {
    registration() {
        request_plugin(u"getopt");
        request_plugin(u"logger");
        // The object has to exist before the "register" call, which passes its pointer as the
        // context for net_loader_message.
        net_loader_logger = new logger(u".NET loader");
        auto request = brev::make_message<brev::plugin::core::core::register_data>(
            u"core/core", u"register", {net_loader_message, u".net loader", {0, 0, 0, 0}, net_loader_logger});
        brev::call_host(&request);
        auto manager = brev::make_message<brev::plugin::core::core::plugin_manager*>(
            u"core/core", u"get plugin manager", nullptr);
        // With no manager in the answer the clean-up is not added, and the destructor alone
        // deletes the object.
        if (brev::call_host(&manager) == brev::handled && manager.payload)
            manager.payload->add_cleanup(cleanup_net_loader, &net_loader_logger);
    }
    ~registration() { cleanup_net_loader(&net_loader_logger); }
} net_loader_registration;

}  // namespace
