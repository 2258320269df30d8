// The power state script object: registers a factory with the host when the module is loaded and
// hands the script engine a binder for "POWER_GATE" at each "startup".

#include <string_view>

#include "brev/framework.h"
#include "brev/v8e.h"
#include "platform/power.h"

namespace brev::plugin::jscript::v8e {

namespace bind::tqsdk::power_gate {

// The native object behind "POWER_GATE". Its methods run on whatever thread the engine calls them.
class power_report {
  public:
    explicit power_report(engine_context* context) : holder_(this, context) {}
    virtual ~power_report() = default;

    // 0 off line, 1 on line, 255 unknown; 254 when the status cannot be read.
    BYTE ac_status() {
        SYSTEM_POWER_STATUS status{};
        return GetSystemPowerStatus(&status) ? status.ACLineStatus : 254;
    }
    // 0 to 100, 255 unknown; 254 when the status cannot be read.
    BYTE battery_percentage() {
        SYSTEM_POWER_STATUS status{};
        return GetSystemPowerStatus(&status) ? status.BatteryLifePercent : 254;
    }

    // The engine keeps the object from here on.
    static int32_t create(engine_context* context) {
        auto* report = new power_report(context);
        report->holder_.add_method(u"ACStatus", &power_report::ac_status);
        report->holder_.add_method(u"getBatteryPercentage", &power_report::battery_percentage);
        return report->holder_.set_name(variant(u"POWER_GATE"));
    }

  private:
    script_object_holder<power_report> holder_;
};

}  // namespace bind::tqsdk::power_gate

// The registered object: answers the host's messages.
template <class Binder>
class object_factory_imp {
  public:
    int32_t handle_message(message<void>* record) {
        if (!is_message<void>(record) || !record->command) return not_handled;
        const std::u16string_view command = record->command;
        if (command == u"shutdown") return handled;
        if (command != u"startup") return not_handled;
        auto request = make_message<v8e*>(u"v8", u"get v8e", nullptr);
        if (call_host(&request) != handled || !request.payload) return handled;
        request.payload->add_factory(
            make_shared_handle(new Binder, [](void* binder) { delete static_cast<Binder*>(binder); }));
        return handled;
    }
};

}  // namespace brev::plugin::jscript::v8e

namespace {

using factory = brev::plugin::jscript::v8e::object_factory_imp<
    brev::plugin::jscript::v8e::binder<brev::plugin::jscript::v8e::bind::tqsdk::power_gate::power_report>>;

factory* power_factory = nullptr;

int32_t power_message(brev::message<void>* record, void* context) {
    if (!context) return brev::no_receiver;
    try {
        return static_cast<factory*>(context)->handle_message(record);
    } catch (...) {
        return brev::not_handled;
    }
}

void cleanup_power_factory(void* data) {
    auto** global = static_cast<factory**>(data);
    if (!global || !*global) return;
    delete *global;
    *global = nullptr;
}

void request_script_engine_plugin() {
    auto request = brev::make_message<const WCHAR*>(u"core/core", u"add plugin request", u"v8");
    brev::call_host(&request);
}

void register_power_plugin() {
    power_factory = new factory;
    auto request = brev::make_message<brev::plugin::core::core::register_data>(
        u"core/core", u"register", {power_message, u"power_gate", {0, 0, 0, 0}, power_factory});
    brev::call_host(&request);
    auto manager = brev::make_message<brev::plugin::core::core::plugin_manager*>(
        u"core/core", u"get plugin manager", nullptr);
    if (brev::call_host(&manager) == brev::handled && manager.payload)
        manager.payload->add_cleanup(cleanup_power_factory, &power_factory);
}

struct registration {
    registration() {
        request_script_engine_plugin();
        register_power_plugin();
    }
    ~registration() { cleanup_power_factory(&power_factory); }
} power_registration;

}  // namespace
