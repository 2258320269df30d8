/*
 * Lets a script engine call into native plug-in objects by name. The engine side is reached
 * through abstract interfaces, and a plug-in hands over a factory whose create_object lets the
 * native type build its own script_object_holder. The holder asks the engine's context for an
 * engine-side object, then announces methods and properties on it while it keeps the matching
 * native functions in its own maps. When a script uses a name, the call comes back through
 * script_object_base and is looked up in those maps. The native object is borrowed, so it has to
 * outlive its holder.
 */
#pragma once
// The script engine's object model as the plug-ins see it, and the binding classes that give the
// engine a native object with script methods.

#include <map>
#include <string>
#include <vector>

#include "brev/framework.h"
#include "brev/variant.h"

namespace brev::plugin::jscript::v8e {

class script_object_base;
class object_factory;

// The engine-side script object. Called on the engine's thread.
class engine_object {
  public:
    virtual void add_method(const std::u16string& name) = 0;
    virtual void declare_property(const std::u16string& name, bool read_only) = 0;
    virtual void add_object(const variant& name, engine_object* object) = 0;
    virtual void finalise_set() = 0;
    virtual int32_t set_name(const variant& name) = 0;

  protected:
    // Protected and not virtual, so a plug-in that holds this interface can't delete the engine's
    // object through it.
    ~engine_object() = default;
};

// The context an object factory builds script objects in.
class engine_context {
  public:
    // A handle to the engine-side object that stands for `holder`.
    virtual shared_handle create_script_object(script_object_base* holder) = 0;

  protected:
    ~engine_context() = default;
};

// The engine itself ("get v8e").
class v8e {
  public:
    // The engine keeps the factory and builds its objects through it.
    virtual void add_factory(shared_handle factory) = 0;

  protected:
    ~v8e() = default;
};

class object_factory {
  public:
    // Virtual, so a factory held as object_factory can be deleted through that base.
    virtual ~object_factory() = default;
    virtual int32_t create_object(engine_context* context) = 0;
};

using arguments = std::vector<variant>;

// The untyped face of a holder: callers pass names and variants and need not know the native
// class.
class script_object_base {
  public:
    virtual ~script_object_base() = default;
    virtual variant call_method(const std::u16string& name, const arguments& args) = 0;
    virtual variant get_property(const std::u16string& name) = 0;
    virtual void set_property(const std::u16string& name, const variant& value) = 0;
    virtual int32_t finalise() = 0;
    virtual int32_t set_name(const variant& name) = 0;
    virtual engine_object* get_engine_object() = 0;
    virtual void* get_native_object() = 0;
};

}  // namespace brev::plugin::jscript::v8e

namespace brev::callback_helper {

// One callable bound to a native object; call hides which kind of function is behind it. The
// object pointer is borrowed and not deleted here.
template <class Result, class T>
class serial {
  public:
    explicit serial(T* native) : native_(native) {}
    virtual ~serial() = default;
    virtual T* native() { return native_; }
    virtual Result call(const plugin::jscript::v8e::arguments& args) = 0;

  private:
    T* native_;
};

// A member function returning a byte, bound to its object; the call's arguments are not used.
template <class Result, class T>
class serial_method : public serial<Result, T> {
  public:
    using method = BYTE (T::*)();
    serial_method(T* native, method function) : serial<Result, T>(native), function_(function) {}
    Result call(const plugin::jscript::v8e::arguments&) override {
        // The byte is widened first, so with variant as Result it becomes an integer from 0 to
        // 255: a method that returns 1 gives the number 1.
        return Result(int64_t((this->native()->*function_)()));
    }

  private:
    method function_;
};

}  // namespace brev::callback_helper

namespace brev::plugin::jscript::v8e {

template <class T>
class script_object_holder : public script_object_base {
  public:
    using getter = variant (*)(T* native);
    using setter = void (*)(T* native, const variant& value);
    using finalise_callback = int32_t (*)(T* native);

    // Asks the context for the engine-side object and keeps its own reference to it.
    script_object_holder(T* native, engine_context* context) : native_(native) {
        shared_handle created = context->create_script_object(this);
        // Copying adds a reference for engine_, and the reset below gives back the one that came
        // with the returned handle, so the count ends where it began.
        engine_ = copy_handle(created);
        reset_handle(created);
    }
    ~script_object_holder() override {
        // References are counted by hand, so the handles are reset here; clearing the map alone
        // would leak the method bindings.
        reset_handle(engine_);
        for (auto& [name, handle] : methods_) reset_handle(handle);
        methods_.clear();
        getters_.clear();
        setters_.clear();
    }
    // A copy would release the same handles a second time in its destructor.
    script_object_holder(const script_object_holder&) = delete;
    script_object_holder& operator=(const script_object_holder&) = delete;

    variant call_method(const std::u16string& name, const arguments& args) override {
        const auto found = methods_.find(name);
        // An unknown name is no error: the caller gets an empty variant.
        if (found == methods_.end() || !found->second.object) return {};
        return static_cast<callback_helper::serial<variant, T>*>(found->second.object)->call(args);
    }
    variant get_property(const std::u16string& name) override {
        const auto found = getters_.find(name);
        return found == getters_.end() ? variant() : found->second(native_);
    }
    void set_property(const std::u16string& name, const variant& value) override {
        // A write to an unknown or read-only property is dropped without a report.
        if (const auto found = setters_.find(name); found != setters_.end()) found->second(native_, value);
    }
    int32_t finalise() override { return finalise_ ? finalise_(native_) : 0; }
    int32_t set_name(const variant& name) override {
        return get_engine_object() ? get_engine_object()->set_name(name) : no_receiver;
    }
    engine_object* get_engine_object() override { return static_cast<engine_object*>(engine_.object); }
    void* get_native_object() override { return native_; }

    // The name is stored as text, so the integer 7 declares "7". The getter must not be null,
    // because get_property calls it without a check; a null setter makes the property read-only.
    // The maps are filled before the engine hears of the name.
    bool declare_property(const variant& name, getter get, setter set) {
        if (!name.has_value() || !get_engine_object()) return false;
        getters_[name.text()] = get;
        if (set) setters_[name.text()] = set;
        get_engine_object()->declare_property(name.text(), set == nullptr);
        return true;
    }
    bool add_object(const variant& name, script_object_base* object) {
        if (!name.has_value() || !object || !get_engine_object()) return false;
        get_engine_object()->add_object(name, object->get_engine_object());
        return true;
    }
    void set_finalise_callback(finalise_callback callback) {
        finalise_ = callback;
        // Clearing the callback with null is allowed, but the engine is told only when there is
        // one to run.
        if (callback && get_engine_object()) get_engine_object()->finalise_set();
    }
    bool add_method(const WCHAR* name, BYTE (T::*function)()) {
        if (!name || !function || !get_engine_object()) return false;
        auto* method = new callback_helper::serial_method<variant, T>(native_, function);
        shared_handle handle = make_shared_handle(
            method, [](void* object) { delete static_cast<callback_helper::serial<variant, T>*>(object); });
        // try_emplace leaves an existing entry alone. Declaring a name twice therefore takes the
        // branch below, which frees the old binding before the new one takes its place.
        auto [entry, inserted] = methods_.try_emplace(name, handle);
        if (!inserted) {
            reset_handle(entry->second);
            entry->second = handle;
        }
        get_engine_object()->add_method(name);
        return true;
    }

  private:
    std::map<std::u16string, shared_handle> methods_;
    std::map<std::u16string, getter> getters_;
    std::map<std::u16string, setter> setters_;
    finalise_callback finalise_ = nullptr;
    T* native_;
    shared_handle engine_{nullptr, nullptr, 0};
};

// Builds one script object of T per create_object; T builds its holder from the context.
template <class T>
class binder : public object_factory {
  public:
    // T needs a static create that takes the context and returns the result code.
    int32_t create_object(engine_context* context) override { return T::create(context); }
};

}  // namespace brev::plugin::jscript::v8e
