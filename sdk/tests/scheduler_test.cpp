// The scheduler of a session: its faces and master, sync points and their waits, the output
// bookkeeping that releases tasks, and all of it from several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Scheduler.h"
#include "SessionFixture.h"
#include "TaskRecorder.h"
#include "platform/clock.h"
#include "platform/synch.h"

namespace {

using namespace sdktest;
using namespace std::chrono_literals;

// Sync points are counted objects, given back by Release rather than delete, so the default
// deleter would not do.
struct SyncPointReleaser {
    void operator()(KZTSyncPoint* sp) const {
        if (sp) sp->Release();
    }
};
using SyncPointPtr = std::unique_ptr<KZTSyncPoint, SyncPointReleaser>;

// The result is borrowed: QueryInstance adds no hold, as the count of 2 in FacesAndWaitsOnOnePoint
// shows. It must not be released and ends with the point.
KZTSyncPointService* serviceOf(KZTSyncPoint* sp) {
    return static_cast<KZTSyncPointService*>(sp->QueryInstance(KZTSyncPointService::CUID));
}
// Reaches the concrete class through its own id, for calls such as QueryStatus that the tests make
// on the implementation. The pointer is borrowed like that of serviceOf.
Scheduler::SyncPoint* implOf(KZTSyncPoint* sp) {
    return static_cast<Scheduler::SyncPoint*>(sp->QueryInstance(Scheduler::SyncPoint::kImplementationId));
}

// scheduler_ is borrowed from the session's slot and never released here. It is good only while
// the session lives, so sync points made from it have to go before the base TearDown.
class SchedulerWorld : public SessionWorld {
protected:
    void SetUp() override {
        SessionWorld::SetUp();
        start();
        auto* face = static_cast<KZTSchedulerService*>(session_->QueryInstance(kztCuid::KZTSchedulerService));
        ASSERT_NE(face, nullptr);
        // The cast takes two steps because the void pointer holds the address of the
        // KZTSchedulerService face. Casting it straight to Scheduler would skip the adjustment
        // needed if that base is not at the start of the object.
        scheduler_ = static_cast<Scheduler*>(face);
        // Several tests compare whole message lists, so what the start logged is dropped.
        logger_.Clear();
    }
    SyncPointPtr syncPoint(std::vector<void*> objects = {}) {
        KZTSyncPoint* sp = nullptr;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller may get an empty pointer.
        EXPECT_EQ(scheduler_->CreateSyncPoint(static_cast<int32_t>(objects.size()), objects.data(), &sp), 0);
        return SyncPointPtr(sp);
    }
    Scheduler* scheduler_ = nullptr;
};

using SdkScheduler = SchedulerWorld;
using SdkSyncPoint = SchedulerWorld;

TEST_F(SdkScheduler, FacesAndTheMasterSharedThroughTheSessionSlot) {
    Scheduler& s = *scheduler_;
    void* face = s.QueryInstance(KZTScheduler::CUID);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(s.QueryInstance(0), face);
    EXPECT_EQ(s.QueryInstance(kztCuid::KZTSchedulerLegacy), face);
    // Compared through a cast, since this face may lie at another address than the KZTScheduler
    // one that the ids above share.
    EXPECT_EQ(s.QueryInstance(kztCuid::KZTSchedulerService), static_cast<KZTSchedulerService*>(&s));
    EXPECT_NE(s.QueryInstance(KZTAddRef::CUID), nullptr);
    EXPECT_EQ(s.QueryInstance(kztCuid::KZTSyncPoint), nullptr);
    EXPECT_EQ(s.SetValue(-7), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(s.QueryValue(), -7);
    EXPECT_EQ(s.Master(), &s);
    // The count includes the master itself, so 1 means that no other scheduler has joined.
    EXPECT_EQ(s.ShareCount(), 1);

    // A second scheduler of the session joins the master kept in the slot.
    KZTBase* made = nullptr;
    ASSERT_EQ(CreateScheduler(session_.get(), nullptr, nullptr, nullptr, 0, &made), KZT_STATUS_NO_ERROR);
    // made holds the KZTScheduler face, as the next check confirms, so the way to the concrete
    // class leads through that type.
    auto* second = static_cast<Scheduler*>(static_cast<KZTScheduler*>(made));
    EXPECT_EQ(made, second->QueryInstance(KZTScheduler::CUID));
    EXPECT_EQ(second->Master(), &s);
    EXPECT_EQ(s.ShareCount(), 2);
    EXPECT_EQ(second->TaskSchedulerOf(), s.TaskSchedulerOf());
    // The value stays with each scheduler: -7 was set on the first, and the second still has 0.
    // The master and the task scheduler are shared.
    EXPECT_EQ(second->QueryValue(), 0);

    // Its outputs are the master's: a failure marked through one is seen through the other.
    int output = 0;
    void* outputs[] = {&output};
    second->MarkOutputs(1, outputs, KZT_STATUS_EXEC_ABORTED);
    TaskRecorder task;
    // The input has already failed, so the task runs inside this call and gets that status.
    EXPECT_EQ(s.RequestInputs(1, outputs, &task), 0);
    EXPECT_EQ(task.Runs(), (std::vector<kztStatus>{KZT_STATUS_EXEC_ABORTED}));
    // Marking an output as in progress removes its failure record, so the failure does not outlive
    // this check.
    s.MarkOutputs(1, outputs, KZT_STATUS_EXEC_INPROGRESS);
    made->Release();
    EXPECT_EQ(s.ShareCount(), 1);
    EXPECT_EQ(CreateScheduler(session_.get(), nullptr, nullptr, nullptr, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(SdkScheduler, WithoutASessionASchedulerIsItsOwnMaster) {
    KZTBase* made = nullptr;
    ASSERT_EQ(CreateScheduler(nullptr, nullptr, nullptr, nullptr, 0, &made), KZT_STATUS_NO_ERROR);
    auto* alone = static_cast<Scheduler*>(static_cast<KZTScheduler*>(made));
    EXPECT_EQ(alone->Master(), alone);
    EXPECT_NE(alone->TaskSchedulerOf(), nullptr);
    // The missing session is logged as an error, yet the creation succeeds and the scheduler
    // works.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{"failed on session"}));
    TaskRecorder task;
    // A null list is accepted when the count is 0, and with nothing to wait for the task runs at
    // once. MarkOutputs refuses the same arguments.
    EXPECT_EQ(alone->RequestInputs(0, nullptr, &task), 0);
    EXPECT_EQ(task.Runs().size(), 1u);
    made->Release();
}

TEST_F(SdkSyncPoint, FacesAndWaitsOnOnePoint) {
    SyncPointPtr sp = syncPoint();
    ASSERT_NE(sp, nullptr);
    KZTSyncPoint* p = sp.get();
    EXPECT_EQ(p->QueryInstance(0), p);
    EXPECT_EQ(p->QueryInstance(KZTSyncPoint::CUID), p);
    ASSERT_NE(implOf(p), nullptr);
    EXPECT_EQ(static_cast<KZTSyncPoint*>(implOf(p)), p);
    ASSERT_NE(serviceOf(p), nullptr);
    auto* counted = static_cast<KZTAddRef*>(p->QueryInstance(KZTAddRef::CUID));
    ASSERT_NE(counted, nullptr);
    // One hold from the creation and this one make 2; the QueryInstance calls above have added
    // none.
    EXPECT_EQ(counted->AddRef(), 2);
    p->Release();
    EXPECT_EQ(p->QueryInstance(KZTScheduler::CUID), nullptr);

    // With time-out 0 a single point is only polled and answers that it is in progress.
    // SynchronizeExINT gives KZT_STATUS_EXEC_TIMEOUT in the same situation.
    EXPECT_EQ(p->Synchronize(0), KZT_STATUS_EXEC_INPROGRESS);
    EXPECT_EQ(serviceOf(p)->SignalSyncPoint(KZT_STATUS_TIME_GAP), KZT_STATUS_NO_ERROR);
    // A wait does not use up the signal: twelve waits in a row, with every kind of time-out,
    // return the same status.
    for (int round = 0; round < 3; ++round)
        for (int32_t timeout : {0, 1, 100, -1}) EXPECT_EQ(p->Synchronize(timeout), KZT_STATUS_TIME_GAP);
    // A second signal overwrites the status.
    serviceOf(p)->SignalSyncPoint(KZT_STATUS_DEVICE_LOST);
    EXPECT_EQ(p->Synchronize(-1), KZT_STATUS_DEVICE_LOST);
    // Only a failure goes to the error log. The twelve waits that returned the warning 101 and the
    // poll in progress left no line there.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), (std::vector<std::string>{"sts = -202"}));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE), "sts = 101"));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE), "timeout = -1"));

    EXPECT_EQ(scheduler_->CreateSyncPoint(0, nullptr, nullptr), KZT_STATUS_HANDLE_INVALID);
    // Starts non-null, so the null seen afterwards proves that the refused call cleared it.
    KZTSyncPoint* none = reinterpret_cast<KZTSyncPoint*>(1);
    EXPECT_EQ(scheduler_->CreateSyncPoint(2, nullptr, &none), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR), "failed on sp"));
}

TEST_F(SdkSyncPoint, ATimedWaitEndsOnTheFakeClock) {
    // Has to be in force before the waiter starts, so that its 250 ms are measured on this clock
    // and not on the real one.
    platform::FakeClockScope clock;
    SyncPointPtr sp = syncPoint();
    kztStatus result = 0;
    std::thread waiter([&] { result = sp->Synchronize(250); });
    // The clock may move only once the thread is really waiting. Advanced earlier, the 250 ms
    // would count from the later time, nothing would move the clock again and join would never
    // return.
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    clock.advance(249ms);
    // 249 + 1 reaches the limit of 250 exactly, and that is enough to end the wait.
    clock.advance(1ms);
    waiter.join();
    EXPECT_EQ(result, KZT_STATUS_EXEC_TIMEOUT);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{std::string("Function Scheduler::SyncPoint::Synchronize returned "
                                                    "KZT_STATUS_EXEC_TIMEOUT = ") +
                                        KZTStatusName(KZT_STATUS_EXEC_TIMEOUT)}));
    // A point destroyed without a signal logs a fatal message, so it gets one before the test
    // ends.
    serviceOf(sp.get())->SignalSyncPoint(0);
}

TEST_F(SdkSyncPoint, WaitersOnSeveralThreadsAllGetTheStatus) {
    SyncPointPtr sp = syncPoint();
    // The initial 1 is not the expected status, so a thread that never stored its result shows up.
    // Each thread writes its own element, and they are read after the joins.
    std::vector<kztStatus> results(6, 1);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < results.size(); ++i)
        waiters.emplace_back([&, i] { results[i] = sp->Synchronize(i % 2 ? -1 : 1000000); });
    // Nothing makes sure that the six are waiting by now. A point stays signalled, so a thread
    // that arrives late gets the status as well.
    std::thread signaller([&] { serviceOf(sp.get())->SignalSyncPoint(KZT_STATUS_EXEC_ABORTED); });
    signaller.join();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(results, std::vector<kztStatus>(6, KZT_STATUS_EXEC_ABORTED));
}

TEST_F(SdkSyncPoint, DestroyingAnUnsignalledPointOnlyLogs) {
    SyncPointPtr sp = syncPoint();
    // Drops the only hold, which destroys the point. The message is logged as fatal, but the
    // process goes on.
    sp.reset();
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_FATAL),
              (std::vector<std::string>{"Attempt to delete SP before it was signaled!!!\n"}));
}

TEST_F(SdkSyncPoint, FailureRecordsEndWithTheSyncPointsThatListThem) {
    int image = 0;
    int other = 0;
    void* outputs[] = {&image, &other};
    // Lists image after a null entry and leaves out other; that difference decides which failure
    // record goes when this point ends.
    SyncPointPtr owner = syncPoint({nullptr, &image});
    SyncPointPtr asker = syncPoint();
    serviceOf(asker.get())->SignalSyncPoint(KZT_STATUS_TIME_GAP);
    scheduler_->MarkOutputs(2, outputs, KZT_STATUS_DEVICE_BUSY);
    // Asked about an object with a failure record, a point answers with the record. Otherwise, or
    // for null, it answers with its own status, here the 101 it was signalled with.
    EXPECT_EQ(implOf(asker.get())->QueryStatus(&image), KZT_STATUS_DEVICE_BUSY);
    EXPECT_EQ(implOf(asker.get())->QueryStatus(&other), KZT_STATUS_DEVICE_BUSY);
    EXPECT_EQ(implOf(asker.get())->QueryStatus(nullptr), KZT_STATUS_TIME_GAP);
    serviceOf(owner.get())->SignalSyncPoint(0);
    // The record of image ends here and the answer falls back to 101. No sync point lists other,
    // so its record stays.
    owner.reset();
    EXPECT_EQ(implOf(asker.get())->QueryStatus(&image), KZT_STATUS_TIME_GAP);
    EXPECT_EQ(implOf(asker.get())->QueryStatus(&other), KZT_STATUS_DEVICE_BUSY);
    TaskRecorder task;
    void* inputs[] = {&image};
    scheduler_->RequestInputs(1, inputs, &task);
    // With the record gone, image counts as an input never marked, and the task runs at once with
    // 0.
    EXPECT_EQ(task.Runs(), (std::vector<kztStatus>{0}));
}

// Signalled points a, b (statuses 0 and -301), unsignalled u, a foreign point, a raw event.
class SynchronizeMany : public SchedulerWorld {
protected:
    void SetUp() override {
        SchedulerWorld::SetUp();
        a_ = syncPoint();
        b_ = syncPoint();
        u_ = syncPoint();
        serviceOf(a_.get())->SignalSyncPoint(0);
        serviceOf(b_.get())->SignalSyncPoint(KZT_STATUS_EXEC_ABORTED);
        // Manual reset, initially not set: once set it stays so through any number of waits, until
        // ResetEvent.
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        logger_.Clear();
    }
    void TearDown() override {
        // u_ is left unsignalled by the tests, and releasing it like that would log a fatal
        // message.
        serviceOf(u_.get())->SignalSyncPoint(0);
        CloseHandle(event_);
        // Sync points must be gone before their master, which ends with the session.
        a_.reset();
        b_.reset();
        u_.reset();
        SchedulerWorld::TearDown();
    }
    SyncPointPtr a_, b_, u_;
    HANDLE event_ = nullptr;
};

// Answers only to 0 and to the public interface id, and returns null when asked for the
// scheduler's own implementation. Its waits would succeed at once, so a refusal cannot come from
// them. Release does nothing because the object lives on the stack.
class ForeignSyncPoint final : public KZTSyncPoint {
public:
    void* QueryInstance(uint32_t cuid) override { return cuid == 0 || cuid == CUID ? this : nullptr; }
    void Release() override {}
    kztStatus Synchronize(int32_t) override { return 0; }
    kztStatus SynchronizeExINT(int32_t, KZTSyncPoint**, int32_t, void**, int32_t*, int32_t) override { return 0; }
};

TEST_F(SynchronizeMany, CountsNullEntriesAndForeignPoints) {
    const std::string unsupported = std::string("Function Scheduler::SyncPoint::SynchronizeExINT returned "
                                                 "KZT_STATUS_PARAM_UNSUPPORTED = ") +
                                    KZTStatusName(KZT_STATUS_PARAM_UNSUPPORTED);
    KZTSyncPoint* self = a_.get();
    // 64 entries in all, null ones counted, are accepted; 65 are not.
    std::vector<KZTSyncPoint*> points(40, nullptr);
    std::vector<void*> handles(24, nullptr);
    // The only real entry is the last of the 40 points, so success also shows that null entries
    // are skipped and the list is read to its end.
    points[39] = a_.get();
    // A null index pointer asks for a wait on all entries; a non-null one asks for any.
    EXPECT_EQ(self->SynchronizeExINT(40, points.data(), 24, handles.data(), nullptr, -1), 0);
    handles.push_back(nullptr);
    EXPECT_EQ(self->SynchronizeExINT(40, points.data(), 25, handles.data(), nullptr, -1), KZT_STATUS_PARAM_UNSUPPORTED);
    // Only null entries, or none at all.
    std::vector<KZTSyncPoint*> nulls(3, nullptr);
    EXPECT_EQ(self->SynchronizeExINT(3, nulls.data(), 0, nullptr, nullptr, -1), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(self->SynchronizeExINT(0, nullptr, 0, nullptr, nullptr, 0), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(self->SynchronizeExINT(-1, nullptr, 0, nullptr, nullptr, 0), KZT_STATUS_PARAM_UNSUPPORTED);
    // A point of another implementation is refused without a wait, whatever the time-out.
    ForeignSyncPoint foreign;
    KZTSyncPoint* mixed[] = {a_.get(), &foreign};
    // A marker that a refused call must leave alone. a_ comes first and is signalled, so a wait
    // for any would have stored 0 here.
    int32_t index = -5;
    EXPECT_EQ(self->SynchronizeExINT(2, mixed, 0, nullptr, nullptr, -1), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(self->SynchronizeExINT(2, mixed, 0, nullptr, &index, -1), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(index, -5);
    // The six refusals are the 65 entries, the three nulls, the zero count, the negative count and
    // the two mixed lists; the call with 64 adds no line.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), std::vector<std::string>(6, unsupported));
}

TEST_F(SynchronizeMany, WaitForAllGivesTheFirstFailureInOrder) {
    // The point the call is made on takes no part in the wait: u_ is never signalled here, and the
    // waits without limit still return.
    KZTSyncPoint* self = u_.get();
    struct Case {
        const char* name;
        std::vector<KZTSyncPoint*> points;
        kztStatus status;
    };
    const std::vector<Case> cases = {
        {"0 then -301", {a_.get(), b_.get()}, KZT_STATUS_EXEC_ABORTED},
        {"-301 then 0", {b_.get(), nullptr, a_.get()}, KZT_STATUS_EXEC_ABORTED},
        {"only 0", {nullptr, a_.get()}, KZT_STATUS_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call takes a non-const array, and the case is const.
        std::vector<KZTSyncPoint*> points = c.points;
        EXPECT_EQ(self->SynchronizeExINT(static_cast<int32_t>(points.size()), points.data(), 0, nullptr, nullptr, -1),
                  c.status);
    }
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR),
                         std::string("Function Scheduler::SyncPoint::SynchronizeExINT returned sts = ") +
                             KZTStatusName(KZT_STATUS_EXEC_ABORTED)));
    // An unsignalled point keeps the wait for all open: with time-out 0 it times out.
    KZTSyncPoint* open[] = {a_.get(), u_.get()};
    EXPECT_EQ(self->SynchronizeExINT(2, open, 0, nullptr, nullptr, 0), KZT_STATUS_EXEC_TIMEOUT);
}

TEST_F(SynchronizeMany, WaitForAnyReportsThePositionNullEntriesCounted) {
    KZTSyncPoint* self = a_.get();
    int32_t index = -1;
    KZTSyncPoint* points[] = {nullptr, u_.get(), b_.get()};
    // Entry 0 is null and entry 1 pending, so b_ ends the wait. Its position is reported as 2, and
    // its own status becomes the result.
    EXPECT_EQ(self->SynchronizeExINT(3, points, 0, nullptr, &index, -1), KZT_STATUS_EXEC_ABORTED);
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_ERROR),
                         std::string("Function Scheduler::SyncPoint::SynchronizeExINT returned "
                                     "sps[i]->QueryInstance<SyncPoint>()->status = ") +
                             KZTStatusName(KZT_STATUS_EXEC_ABORTED)));
    // A raw handle is numbered after all the points.
    void* handles[] = {nullptr, event_};
    KZTSyncPoint* pending[] = {u_.get(), nullptr};
    EXPECT_EQ(self->SynchronizeExINT(2, pending, 2, handles, &index, 0), KZT_STATUS_EXEC_TIMEOUT);
    SetEvent(event_);
    // The event is entry 1 of the handles and comes after two points, so its index is 2 + 1 = 3. A
    // raw handle carries no status, hence no error.
    EXPECT_EQ(self->SynchronizeExINT(2, pending, 2, handles, &index, -1), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(index, 3);
    // The event set on another thread ends a wait without limit.
    ResetEvent(event_);
    // Whether the event is set before or during the wait makes no difference, because it stays
    // set.
    std::thread setter([&] { SetEvent(event_); });
    EXPECT_EQ(self->SynchronizeExINT(2, pending, 2, handles, &index, -1), KZT_STATUS_NO_ERROR);
    setter.join();
    EXPECT_EQ(index, 3);
}

TEST_F(SynchronizeMany, ATimedWaitForAnyEndsOnTheFakeClock) {
    platform::FakeClockScope clock;
    KZTSyncPoint* points[] = {u_.get()};
    int32_t index = 7;
    kztStatus result = 0;
    std::thread waiter([&] { result = a_->SynchronizeExINT(1, points, 0, nullptr, &index, 40); });
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    clock.advance(40ms);
    waiter.join();
    EXPECT_EQ(result, KZT_STATUS_EXEC_TIMEOUT);
    // A time-out leaves the caller's index as it was.
    EXPECT_EQ(index, 7);
}

// One step of a case: mark outputs with a status, or request them as inputs of the case's task.
struct Step {
    enum Kind { Mark, Request } kind;
    std::vector<int> objects;  // indexes into the case's objects; -1 is a null entry
    kztStatus status;          // of a Mark
    // Cumulative: a step that releases nothing repeats the earlier runs. In one case {0} is
    // followed by {0, kAbort}, because the same task is requested twice.
    std::vector<kztStatus> runs;  // the task's runs after this step
};

// The steps share one task and two objects, so an index in a step can only be 0, 1 or -1.
struct BookkeepingCase {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(SdkScheduler, RequestInputsAndMarkOutputs) {
    constexpr kztStatus kBusy = KZT_STATUS_EXEC_INPROGRESS;
    constexpr kztStatus kAbort = KZT_STATUS_EXEC_ABORTED;
    // With both inputs pending, completing the first releases nothing and completing the second
    // runs the task with 0. If the first fails instead, the task runs right then with -301, and
    // the later completion adds no run. A warning such as 101 completes an output but is still
    // passed to the task.
    const std::vector<BookkeepingCase> cases = {
        {"no inputs run at once", {{Step::Request, {}, 0, {0}}}},
        {"inputs never marked run at once", {{Step::Request, {0, -1, 1}, 0, {0}}}},
        {"an input that failed earlier gives its status",
         {{Step::Mark, {0}, kAbort, {}}, {Step::Request, {1, 0}, 0, {kAbort}}}},
        {"a task waits for its last pending input",
         {{Step::Mark, {0, 1}, kBusy, {}},
          {Step::Request, {0, 1}, 0, {}},
          {Step::Mark, {0}, 0, {}},
          {Step::Mark, {1}, 0, {0}}}},
        {"the first failure runs it once",
         {{Step::Mark, {0, 1}, kBusy, {}},
          {Step::Request, {0, 1}, 0, {}},
          {Step::Mark, {0}, kAbort, {kAbort}},
          {Step::Mark, {1}, 0, {kAbort}}}},
        {"a warning completes with its status",
         {{Step::Mark, {0}, kBusy, {}}, {Step::Request, {0}, 0, {}}, {Step::Mark, {0}, KZT_STATUS_TIME_GAP, {101}}}},
        {"marking in progress clears a failure",
         {{Step::Mark, {0}, kAbort, {}},
          {Step::Mark, {0}, kBusy, {}},
          {Step::Request, {0}, 0, {}},
          {Step::Mark, {0}, 0, {0}}}},
        {"one input named twice completes at once",
         {{Step::Mark, {0}, kBusy, {}}, {Step::Request, {0, 0}, 0, {}}, {Step::Mark, {0}, 0, {0}}}},
        {"completing an unmarked output only records a failure",
         {{Step::Mark, {0}, 0, {}}, {Step::Mark, {1}, kAbort, {}}, {Step::Request, {0}, 0, {0}},
          {Step::Request, {1}, 0, {0, kAbort}}}},
        {"only pending inputs are waited for",
         {{Step::Mark, {1}, kBusy, {}}, {Step::Request, {0, -1, 1}, 0, {}}, {Step::Mark, {0, 1}, 0, {0}}}},
        {"a completed output is not waited for again",
         {{Step::Mark, {0}, kBusy, {}}, {Step::Mark, {0}, 0, {}}, {Step::Request, {0}, 0, {0}}}},
    };
    for (const BookkeepingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bookkeeping goes by address, and these objects may get the same addresses in every
        // case, so what one case leaves behind would reach the next.
        int objects[2] = {};
        auto pointers = [&](const std::vector<int>& which) {
            std::vector<void*> list;
            for (int i : which) list.push_back(i < 0 ? nullptr : &objects[i]);
            return list;
        };
        TaskRecorder task;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            std::vector<void*> list = pointers(step.objects);
            const int32_t n = static_cast<int32_t>(list.size());
            if (step.kind == Step::Mark) EXPECT_EQ(scheduler_->MarkOutputs(n, list.data(), step.status), 0);
            else EXPECT_EQ(scheduler_->RequestInputs(n, list.data(), &task), 0);
            EXPECT_EQ(task.Runs(), step.runs);
        }
        // Leave nothing pending or failed for the next case.
        std::vector<void*> all = pointers({0, 1});
        // The order matters: marking in progress first wipes a failure record, then 0 completes
        // what has become pending. After both calls neither object has a record.
        scheduler_->MarkOutputs(2, all.data(), kBusy);
        scheduler_->MarkOutputs(2, all.data(), 0);
    }
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_INFO), "MarkOutputs with sts=-301"));
    EXPECT_FALSE(contains(logger_.Messages(tqsdk::LOG_INFO), "MarkOutputs with sts=-302"));
}

TEST_F(SdkScheduler, BadArgumentsAreRefused) {
    TaskRecorder task;
    int object = 0;
    void* list[] = {&object};
    EXPECT_EQ(scheduler_->RequestInputs(1, list, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(scheduler_->RequestInputs(1, nullptr, &task), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(scheduler_->MarkOutputs(1, nullptr, 0), KZT_STATUS_HANDLE_INVALID);
    // An empty list does not excuse the null pointer here, whereas RequestInputs takes 0 and null.
    EXPECT_EQ(scheduler_->MarkOutputs(0, nullptr, KZT_STATUS_EXEC_INPROGRESS), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{"failed on cb", "failed on inputs", "failed on outputs", "failed on outputs"}));
    EXPECT_TRUE(task.Runs().empty());
}

// A task released by MarkOutputs runs under the scheduler's lock on that thread; it may call the
// scheduler again.
TEST_F(SdkScheduler, AnInlineTaskMayCallTheSchedulerAgain) {
    int first = 0;
    int second = 0;
    void* a[] = {&first};
    void* b[] = {&second};
    scheduler_->MarkOutputs(1, a, KZT_STATUS_EXEC_INPROGRESS);
    scheduler_->MarkOutputs(1, b, KZT_STATUS_EXEC_INPROGRESS);
    TaskRecorder inner;
    TaskRecorder outer;
    // Runs inside MarkOutputs on the producer's thread. b is still pending, so inner has to wait
    // until the nested MarkOutputs releases it, all within the outer call. A lock that its own
    // thread cannot take again would hang here.
    outer.OnRun([&] {
        scheduler_->RequestInputs(1, b, &inner);
        scheduler_->MarkOutputs(1, b, 0);
    });
    // Comes before the producer starts, so outer is already waiting; after a completed mark it
    // would run from this call, on this thread.
    scheduler_->RequestInputs(1, a, &outer);
    std::thread producer([&] { scheduler_->MarkOutputs(1, a, 0); });
    producer.join();
    EXPECT_EQ(outer.Runs(), (std::vector<kztStatus>{0}));
    EXPECT_EQ(inner.Runs(), (std::vector<kztStatus>{0}));
}

// Producers mark, complete and signal on their own threads while consumers request and wait: every
// task runs exactly once and every wait gets its point's status.
TEST_F(SdkScheduler, ProducersAndConsumersOnManyThreads) {
    constexpr int kReads = 24;
    // Sized once and never grown, because the addresses of the elements identify the outputs.
    std::vector<int> images(kReads);
    std::vector<SyncPointPtr> points;
    // Each recorder has its own allocation, so the pointers given to the scheduler stay good while
    // the vector grows.
    std::vector<std::unique_ptr<TaskRecorder>> tasks;
    for (int i = 0; i < kReads; ++i) {
        void* image = &images[i];
        points.push_back(syncPoint({image}));
        // Done for every image before a thread starts. A request for an image not yet marked would
        // run its task at once with 0, even where the producer is going to report a failure.
        scheduler_->MarkOutputs(1, &image, KZT_STATUS_EXEC_INPROGRESS);
        tasks.push_back(std::make_unique<TaskRecorder>());
    }
    // Images 0, 3, 6 and so on fail, 8 of the 24. The threads also go in steps of 3, so the pair
    // with t = 0 handles all the failures.
    auto statusOf = [](int i) { return i % 3 == 0 ? KZT_STATUS_DEVICE_BUSY : KZT_STATUS_NO_ERROR; };
    std::vector<kztStatus> waited(kReads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Consumer t and producer t work on the same images, 8 each, and no two consumers
            // share a task or an element of waited.
            for (int i = t; i < kReads; i += 3) {
                void* image = &images[i];
                scheduler_->RequestInputs(1, &image, tasks[i].get());
                waited[i] = points[i]->Synchronize(-1);
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kReads; i += 3) {
                void* image = &images[i];
                // The signal comes before the mark, so a consumer can return from its wait while
                // its task has not yet run. The runs may therefore be checked only after all
                // threads are joined.
                serviceOf(points[i].get())->SignalSyncPoint(statusOf(i));
                scheduler_->MarkOutputs(1, &image, statusOf(i));
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kReads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(waited[i], statusOf(i));
        // ASSERT, because the next check reads element 0 and needs it to exist.
        ASSERT_EQ(tasks[i]->Runs().size(), 1u);
        // A request after the completion finds the failure record, or nothing pending.
        EXPECT_EQ(tasks[i]->Runs()[0], statusOf(i));
    }
}

}  // namespace
