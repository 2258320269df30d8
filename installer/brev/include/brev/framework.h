#pragma once
// The framework classes compiled into every plug-in: a mutex, the counter behind a shared handle,
// the handle itself, and the call that sends a record to the host.

#include <cstdint>

#include "brev/message.h"
#include "platform/synch.h"

namespace brev {

// Sends a record to the host's "call" entry, looked up once in the main program; no_receiver when
// the host has none. Each module that links this has its own lookup.
int32_t call_host(void* record);

class mutex {
  public:
    mutex();
    virtual ~mutex();
    virtual void lock();
    virtual void unlock();
    virtual bool try_lock();  // true when the lock was taken

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

  private:
    CRITICAL_SECTION section_;
};

template <class Counter>
class mutex_helper;

namespace allocator {

// The control block of a shared handle. Any thread; every field is guarded by mutex_.
class counter_t {
  public:
    using release_callback = void (*)(void* user_data);

    explicit counter_t(release_callback release);
    virtual ~counter_t();
    virtual void destroy();
    virtual void add_reference(bool weak);
    // Whether the counter still lives; false means it has been destroyed.
    virtual bool release(bool weak);
    virtual int32_t count(bool weak);
    virtual void set_user_data(void* data);
    virtual void* get_user_data();

  private:
    mutex mutex_;
    int32_t strong_ = 0;
    int32_t weak_ = 0;
    int32_t busy_ = 0;  // threads inside release
    void* user_data_ = nullptr;
    release_callback release_;

    template <class>
    friend class ::brev::mutex_helper;
};

}  // namespace allocator

// Unlocks a counter and leaves its busy count when its release callback throws.
template <class Counter>
class mutex_helper {
  public:
    explicit mutex_helper(Counter& counter) : counter_(&counter) {}
    ~mutex_helper() {
        if (!counter_) return;
        --counter_->busy_;
        counter_->mutex_.unlock();
    }
    void dismiss() { counter_ = nullptr; }

    mutex_helper(const mutex_helper&) = delete;
    mutex_helper& operator=(const mutex_helper&) = delete;

  private:
    Counter* counter_;
};

// Three words, passed by value where an interface takes a shared object.
struct shared_handle {
    allocator::counter_t* counter;
    void* object;
    int32_t weak;  // 0 in every use here
};

// A handle holding the first strong reference to `object` (empty for null); `release` disposes of it.
shared_handle make_shared_handle(void* object, allocator::counter_t::release_callback release);
// One more reference to what `handle` holds.
shared_handle copy_handle(const shared_handle& handle);
// Gives up the handle's reference and clears it.
void reset_handle(shared_handle& handle);

#if defined(__i386__)
static_assert(sizeof(shared_handle) == 12);
#endif

}  // namespace brev
