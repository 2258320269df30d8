/*
 * Exercises the reference counter behind brev::shared_handle, which keeps strong and weak
 * references apart. A handle is made around a local object with a release callback, references are
 * added and dropped, and the tests check when the callback runs and when the counter itself goes.
 * The callbacks report through the global `released`, so a test that reads it must set it to zero
 * first. A false answer from release() is taken to mean that the counter was destroyed, and it
 * must not be touched afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brev/framework.h"

namespace {

using brev::allocator::counter_t;

std::atomic<int> released{0};
void count_release(void*) { released.fetch_add(1); }
void throwing_release(void*) { throw std::runtime_error("release failed"); }

TEST(BrevCounter, LastStrongReleaseWithWeakLeftKeepsCounterUntilWeakGoes) {
    released = 0;
    int object = 0;
    // The object lives on the stack, so the callback must only count and not delete.
    brev::shared_handle handle = brev::make_shared_handle(&object, count_release);
    ASSERT_NE(handle.counter, nullptr);
    EXPECT_EQ(handle.object, &object);
    counter_t* counter = handle.counter;
    counter->add_reference(true);
    // The argument picks the kind: false counts strong references, true weak ones.
    EXPECT_EQ(counter->count(false), 1);
    EXPECT_EQ(counter->count(true), 1);

    EXPECT_TRUE(counter->release(false));  // the weak one keeps it
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(counter->get_user_data(), nullptr);
    EXPECT_TRUE(counter->release(false));  // nothing strong left: no second call, the weak one stays
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(counter->release(true));  // destroyed here (the sanitizer builds see a leak otherwise)
    EXPECT_EQ(released.load(), 1);
}

TEST(BrevCounter, HandlesCopyResetAndEmpty) {
    released = 0;
    int object = 0;
    brev::shared_handle first = brev::make_shared_handle(&object, count_release);
    brev::shared_handle second = brev::copy_handle(first);
    EXPECT_EQ(first.counter->count(false), 2);
    // Resetting empties the handle itself but leaves the object alone while `second` still holds
    // it.
    brev::reset_handle(first);
    EXPECT_EQ(first.counter, nullptr);
    EXPECT_EQ(first.object, nullptr);
    EXPECT_EQ(released.load(), 0);
    brev::reset_handle(second);
    EXPECT_EQ(released.load(), 1);

    // A null object gets no counter, so copying and resetting such a handle must cope without one.
    brev::shared_handle empty = brev::make_shared_handle(nullptr, count_release);
    EXPECT_EQ(empty.counter, nullptr);
    brev::shared_handle copy = brev::copy_handle(empty);
    EXPECT_EQ(copy.counter, nullptr);
    brev::reset_handle(empty);
}

TEST(BrevCounter, ThrowingReleaseCallbackLeavesCounterUnlocked) {
    int object = 0;
    brev::shared_handle handle = brev::make_shared_handle(&object, throwing_release);
    counter_t* counter = handle.counter;
    counter->add_reference(true);
    // The exception has to reach the caller, with the strong reference already given up.
    EXPECT_THROW(counter->release(false), std::runtime_error);
    // Locked or counted busy, these would hang or leave the counter alive for ever.
    EXPECT_EQ(counter->count(false), 0);
    EXPECT_FALSE(counter->release(true));
}

TEST(BrevCounter, RacingReleasesCallBackOnceAndDestroyOnce) {
    for (int round = 0; round < 200; ++round) {
        released = 0;
        int object = 0;
        brev::shared_handle first = brev::make_shared_handle(&object, count_release);
        brev::shared_handle second = brev::copy_handle(first);
        brev::shared_handle third = brev::copy_handle(first);
        first.counter->add_reference(true);  // three strong references and one weak
        std::atomic<int> alive{0};
        auto release = [&alive](brev::shared_handle handle, bool weak_reference) {
            if (handle.counter->release(weak_reference)) alive.fetch_add(1);
        };
        std::thread a(release, first, false);
        std::thread b(release, second, false);
        std::thread c(release, third, false);
        // The weak release races the strong ones, so whichever of the four threads comes last
        // destroys the counter.
        std::thread d(release, first, true);
        a.join();
        b.join();
        c.join();
        d.join();
        ASSERT_EQ(released.load(), 1);
        // Four releases run and one destroys the counter, so at most 4 - 1 = 3 may answer true.
        ASSERT_LE(alive.load(), 3);  // the last one out never reports the counter alive
    }
}

}  // namespace
