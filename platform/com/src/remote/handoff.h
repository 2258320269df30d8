#pragma once
// ThreadSanitizer's view of the transport's hand-offs between threads. kj hands work and results
// across threads with futexes the checker does not see, so what one side built before a hand-off
// and the other side reads after it would read as a race. The side that hands over marks a release
// on a key both sides hold, the side that takes over an acquire on it. Compiled only into the
// ThreadSanitizer build; elsewhere each is nothing and costs nothing.

#include <kj/async.h>

#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::com::remote {

inline void HandOver([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(key));
#endif
}

inline void TakeOver([[maybe_unused]] const void* key) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(key));
#endif
}

// What the loop made for a waiting caller, handed over as it is done: at once for a value, as
// the promise resolves for a promise.
template <class T>
T HandedBack(const void* key, T&& value) {
    HandOver(key);
    return std::forward<T>(value);
}
template <class T>
kj::Promise<T> HandedBack([[maybe_unused]] const void* key, kj::Promise<T>&& promise) {
#if defined(__SANITIZE_THREAD__)
    if constexpr (std::is_void_v<T>) {
        return kj::mv(promise).then([key] { HandOver(key); });
    } else {
        return kj::mv(promise).then([key](T&& value) {
            HandOver(key);
            return kj::mv(value);
        });
    }
#else
    return kj::mv(promise);
#endif
}

// Fulfils a promise of the loop thread from a worker. kj keeps the value in its own node: stored
// here after the hand-over is marked and read by the loop thread after a futex the checker does not
// see, so that store and that read are suppressed by this function's name (tests/tsan.supp), which
// the TSan build keeps on the stack.
template <class T>
#if defined(__SANITIZE_THREAD__)
[[gnu::noinline]]
#endif
void FulfillAcross(const kj::CrossThreadPromiseFulfiller<T>& fulfiller, T&& value) {
    fulfiller.fulfill(kj::mv(value));
}

// A key for a hand-off between a worker and the loop thread, held by both sides until the taking
// side has taken over: the address of what was handed (a fulfiller, a job) may be freed first.
class HandOffKey {
  public:
    void Over() const { HandOver(key_.get()); }
    void Take() const { TakeOver(key_.get()); }

  private:
#if defined(__SANITIZE_THREAD__)
    std::shared_ptr<char> key_ = std::make_shared<char>();
#else
    struct None {
        const void* get() const { return nullptr; }
    } key_;
#endif
};

}  // namespace platform::com::remote
