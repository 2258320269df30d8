/*
 * Connects a plug-in to its host and supplies the reference counting behind shared handles.
 * Requests go through one exported host function. A counter tracks strong and weak references
 * under its mutex: the last strong one frees the object, and the counter itself goes once both
 * counts are zero.
 */
#include "brev/framework.h"

#include "platform/process.h"

namespace brev {

int32_t call_host(void* record) {
    // Looked up once; a host without the entry stays without it.
    static const call_entry entry =
        reinterpret_cast<call_entry>(GetProcAddress(GetModuleHandleW(nullptr), "call"));
    return entry ? entry(record) : no_receiver;
}

mutex::mutex() { InitializeCriticalSection(&section_); }
mutex::~mutex() { DeleteCriticalSection(&section_); }
void mutex::lock() { EnterCriticalSection(&section_); }
void mutex::unlock() { LeaveCriticalSection(&section_); }
bool mutex::try_lock() { return TryEnterCriticalSection(&section_) != FALSE; }

namespace allocator {

counter_t::counter_t(release_callback release) : release_(release) {}
counter_t::~counter_t() = default;

// Valid only for a counter made with new, as make_shared_handle does; no member may be touched
// afterwards.
void counter_t::destroy() { delete this; }

void counter_t::add_reference(bool weak) {
    mutex_.lock();
    ++(weak ? weak_ : strong_);
    mutex_.unlock();
}

bool counter_t::release(bool weak) {
    mutex_.lock();
    ++busy_;
    {
        mutex_helper<counter_t> guard(*this);
        if (weak) {
            if (weak_ > 0) --weak_;
        } else if (strong_ > 0 && --strong_ == 0 && user_data_) {
            if (release_) release_(user_data_);
            user_data_ = nullptr;
        }
        guard.dismiss();
    }
    // The busy count is read and left under the lock, so the last thread out is the one that sees
    // the final counts; it alone destroys the counter, and nobody reads it afterwards.
    const bool alive = strong_ > 0 || weak_ > 0;
    const bool last = --busy_ == 0;
    mutex_.unlock();
    if (alive) return true;
    if (last) destroy();
    return false;
}

int32_t counter_t::count(bool weak) {
    mutex_.lock();
    const int32_t value = weak ? weak_ : strong_;
    mutex_.unlock();
    return value;
}

void counter_t::set_user_data(void* data) {
    mutex_.lock();
    user_data_ = data;
    mutex_.unlock();
}

void* counter_t::get_user_data() {
    mutex_.lock();
    void* data = user_data_;
    mutex_.unlock();
    return data;
}

}  // namespace allocator

// The caller receives one strong reference and gives it back with reset_handle. A null object
// gives an empty handle.
shared_handle make_shared_handle(void* object, allocator::counter_t::release_callback release) {
    if (!object) return {nullptr, nullptr, 0};
    auto* counter = new allocator::counter_t(release);
    counter->set_user_data(object);
    counter->add_reference(false);
    return {counter, object, 0};
}

// The copy is of the same kind, strong or weak, and needs its own reset.
shared_handle copy_handle(const shared_handle& handle) {
    if (!handle.counter) return {nullptr, nullptr, 0};
    handle.counter->add_reference(handle.weak != 0);
    return handle;
}

void reset_handle(shared_handle& handle) {
    if (handle.counter) handle.counter->release(handle.weak != 0);
    // Emptied, so that a second reset does nothing.
    handle = {nullptr, nullptr, 0};
}

}  // namespace brev
