// The task schedulers: the choice by the registry, the inline and the threaded kind, and the end of
// a threaded scheduler while its worker is busy.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Scheduler.h"
#include "SessionFixture.h"
#include "TaskRecorder.h"
#include "TaskScheduler.h"
#include "platform/registry.h"
#include "platform/synch.h"

namespace {

using namespace sdktest;

// The value the choice reads, in the 32-bit view.
void setNumberThreads(DWORD type, const std::vector<uint8_t>& data) {
    // The ASSERT_EQ checks end this helper alone, not the test that called it: after a failed
    // registry call the caller still carries on, with whatever value was there before.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"NumberThreads", 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}
// Lays the value out as the four bytes of a REG_DWORD, lowest byte first: 8 gives {8, 0, 0, 0} and
// 0x0102 gives {2, 1, 0, 0}.
std::vector<uint8_t> number(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// A gate a task waits at until the test opens it.
class Gate {
public:
    // Opens the gate for good: m_open is not reset, so a Pass that comes after Open returns
    // without waiting.
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Runs on the task's thread. It reports the arrival before it waits, so AwaitEntered can
    // return while the task is still held here.
    void Pass() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // Returns once a task is inside Pass, or at once if one has already been there, because the
    // flag is kept rather than just signalled.
    void AwaitEntered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered; });
    }

private:
    std::mutex m_mutex;
    // Serves both waits, for entry and for opening. That is why the setters use notify_all and
    // each waiter checks its own flag.
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_entered = false;
};

using SdkTaskScheduler = SessionWorld;

TEST_F(SdkTaskScheduler, TheRegistryValueChoosesTheKind) {
    struct Case {
        const char* name;
        std::optional<std::pair<DWORD, std::vector<uint8_t>>> value;
        bool threaded;
    };
    // The absent case has to come first: the other cases write the value and nothing removes it
    // between rounds. The text case holds "1" and its terminator in UTF-16, four bytes like a
    // REG_DWORD, so the size alone does not tell them apart.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"0", std::pair{REG_DWORD, number(0)}, false},
        {"2", std::pair{REG_DWORD, number(2)}, false},
        {"8", std::pair{REG_DWORD, number(8)}, false},
        {"the text 1", std::pair{REG_SZ, std::vector<uint8_t>{'1', 0, 0, 0}}, false},
        {"1", std::pair{REG_DWORD, number(1)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) setNumberThreads(c.value->first, c.value->second);
        std::unique_ptr<TaskScheduler> tasks(CreateTaskScheduler(nullptr, 0));
        ASSERT_NE(tasks, nullptr);
        EXPECT_EQ(dynamic_cast<PThreadScheduler*>(tasks.get()) != nullptr, c.threaded);
        TaskRecorder task;
        EXPECT_EQ(tasks->Submit(&task, KZT_STATUS_TIME_GAP), KZT_STATUS_NO_ERROR);
        // The threaded kind may return from Submit before the task has run, so the records are
        // read after this wait.
        task.AwaitRuns(1);
        EXPECT_EQ(task.Runs(), (std::vector<kztStatus>{KZT_STATUS_TIME_GAP}));
        // Compares two truths: an inline task must have run on this thread, a threaded one must
        // not.
        EXPECT_EQ(task.Threads()[0] == std::this_thread::get_id(), !c.threaded);
    }
    // The 64-bit view is not read.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::vector<uint8_t> one = number(1);
    RegSetValueExW(key, u"NumberThreads", 0, REG_DWORD, one.data(), 4);
    RegCloseKey(key);
    // The loop's last case left 1 in the 32-bit view. It is set to 0 here so that the 1 in the
    // 64-bit view is the one thing that could still select the threaded kind.
    setNumberThreads(REG_DWORD, number(0));
    std::unique_ptr<TaskScheduler> tasks(CreateTaskScheduler(nullptr, 0));
    EXPECT_EQ(dynamic_cast<PThreadScheduler*>(tasks.get()), nullptr);
}

TEST_F(SdkTaskScheduler, ThreeSubmittersRunInSubmissionOrderOnTheWorker) {
    PThreadScheduler tasks;
    // Must stop the test here: without a worker, Submit would run the first task on this thread,
    // which would then wait at a gate that it alone opens further down.
    ASSERT_TRUE(tasks.HasWorker());
    Gate gate;
    TaskRecorder first;
    first.OnRun([&] { gate.Pass(); });
    tasks.Submit(&first, 0);
    // The worker is now held inside the first task, so the three later tasks pile up in the queue
    // and their order can be checked.
    gate.AwaitEntered();
    // Each submitter submits only after the one before it has.
    std::vector<std::unique_ptr<TaskRecorder>> later;
    std::vector<int> order;
    std::mutex orderLock;
    std::vector<std::thread::id> submitters;
    for (int i = 0; i < 3; ++i) {
        later.push_back(std::make_unique<TaskRecorder>());
        // Takes i by value, since the task runs after the loop has moved on.
        later.back()->OnRun([&, i] {
            std::lock_guard lock(orderLock);
            order.push_back(i);
        });
        // May take i and later by reference because the join below ends the thread before either
        // changes. The join also fixes the submission order as 0, 1, 2.
        std::thread submitter([&, i] { tasks.Submit(later[i].get(), i); });
        submitters.push_back(submitter.get_id());
        submitter.join();
    }
    gate.Open();
    for (auto& task : later) task->AwaitRuns(1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    const std::thread::id worker = first.Threads()[0];
    EXPECT_NE(worker, std::this_thread::get_id());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(later[i]->Runs(), (std::vector<kztStatus>{i}));
        EXPECT_EQ(later[i]->Threads()[0], worker);
    }
}

TEST_F(SdkTaskScheduler, DestroyedWithASlowTaskRunningAndTasksQueued) {
    auto tasks = std::make_unique<PThreadScheduler>();
    Gate gate;
    TaskRecorder slow;
    slow.OnRun([&] { gate.Pass(); });
    tasks->Submit(&slow, 0);
    gate.AwaitEntered();
    std::vector<std::unique_ptr<TaskRecorder>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<TaskRecorder>());
        tasks->Submit(queued.back().get(), 0);
    }
    // The gate is opened from a second thread because reset() blocks this one until the slow task
    // is done.
    std::thread opener([&] { gate.Open(); });
    tasks.reset();  // waits for the slow task, however long it takes
    opener.join();
    // The task already running is finished, not given up: one run and no release.
    EXPECT_EQ(slow.Runs().size(), 1u);
    EXPECT_EQ(slow.Released(), 0);
    // Each queued task either ran or had its callback released, never both and never neither. How many
    // ran depends on whether the gate opened before the stop was signalled, which the test cannot order.
    for (auto& task : queued)
        EXPECT_EQ(task->Runs().size() + static_cast<size_t>(task->Released()), 1u);
}

// Each task runs inside a trace scope named after it; a long name is cut to the scheduler's trace
// buffer (512 characters inline, 260 on the worker).
TEST_F(SdkTaskScheduler, TasksAreTracedByTheirNames) {
    const std::u16string longName(600, u'n');
    const struct Case {
        const char* kind;
        bool worker;
        // One less than the buffer's size, which leaves room for the terminator: 512 gives 511 and
        // 260 gives 259.
        size_t cut;
    } cases[] = {{"inline", false, 511}, {"worker", true, 259}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        logger_.Clear();
        // Declared outside the inner block so that the recorders outlive the scheduler that holds
        // pointers to them.
        TaskRecorder unnamed, named(u"read colour", true), longOne(longName, true);
        {
            std::unique_ptr<TaskScheduler> tasks;
            if (c.worker)
                tasks = std::make_unique<PThreadScheduler>();
            else
                tasks = std::make_unique<FakeScheduler>();
            for (TaskRecorder* task : {&unnamed, &named, &longOne}) tasks->Submit(task, 0);
            // Without this wait, the scheduler's end could release a queued task unrun, and its
            // trace lines would be missing. The long task was submitted last, so the others have
            // run before it.
            longOne.AwaitRuns(1);
        }  // the worker has ended: every scope is closed
        const std::string cut = std::string(c.cut, 'n');
        // The long name fills the buffer by itself, so its lines lack the "(Async execution)"
        // suffix that the short name gets.
        EXPECT_EQ(logger_.Messages(tqsdk::LOG_TRACE),
                  (std::vector<std::string>{"begin Unknown Async task", "end Unknown Async task",
                                            "begin read colour (Async execution)",
                                            "end read colour (Async execution)", "begin " + cut, "end " + cut}));
    }
}

// Has no check on the ending itself: a destructor that failed to wake its idle worker would show
// as a test that hangs.
TEST_F(SdkTaskScheduler, AnIdleWorkerEndsAtOnce) {
    for (int i = 0; i < 3; ++i) {
        PThreadScheduler tasks;
        EXPECT_TRUE(tasks.HasWorker());
    }
}

TEST_F(SdkTaskScheduler, WithoutAWorkerTasksRunOnTheSubmittingThread) {
    // The constructor's argument starts the worker thread; returning a null handle plays a thread
    // that could not be created.
    PThreadScheduler tasks([](std::function<DWORD()>) -> HANDLE { return nullptr; });
    EXPECT_FALSE(tasks.HasWorker());
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{"failed on worker thread: tasks run on the submitting thread"}));
    TaskRecorder task;
    tasks.Submit(&task, KZT_STATUS_DEVICE_LOST);
    // No AwaitRuns is needed, as the task has run by the time Submit returns.
    EXPECT_EQ(task.Runs(), (std::vector<kztStatus>{KZT_STATUS_DEVICE_LOST}));
    EXPECT_EQ(task.Threads()[0], std::this_thread::get_id());
}

// The session's scheduler with a worker: tasks go to the worker, except those named "(inline)".
TEST_F(SdkTaskScheduler, InlineTasksSkipTheWorker) {
    // Written before start(), so that the value is in place when the session makes its scheduler.
    setNumberThreads(REG_DWORD, number(1));
    start();
    // Casts to the interface that was asked for, then down to Scheduler, so that the compiler can
    // adjust the address between the two types.
    auto* scheduler = static_cast<Scheduler*>(
        static_cast<KZTSchedulerService*>(session_->QueryInstance(kztCuid::KZTSchedulerService)));
    ASSERT_NE(scheduler, nullptr);
    ASSERT_NE(dynamic_cast<PThreadScheduler*>(scheduler->TaskSchedulerOf()), nullptr);
    TaskRecorder queued(u"read colour", true);
    TaskRecorder inlined(u"(inline) copy", true);
    TaskRecorder unnamed;
    EXPECT_EQ(scheduler->SubmitTask(&queued, 0), 0);
    EXPECT_EQ(scheduler->SubmitTask(&inlined, 0), 0);
    EXPECT_EQ(scheduler->RequestInputs(0, nullptr, &unnamed), 0);
    // Read without a wait: the "(inline)" task must have run inside SubmitTask, even though the
    // worker may still be busy with the one submitted before it.
    EXPECT_EQ(inlined.Runs().size(), 1u);
    EXPECT_EQ(inlined.Threads()[0], std::this_thread::get_id());
    queued.AwaitRuns(1);
    unnamed.AwaitRuns(1);
    EXPECT_NE(queued.Threads()[0], std::this_thread::get_id());
    // A task without a name counts as an ordinary one and goes to the same worker, also when it
    // arrives through RequestInputs.
    EXPECT_EQ(unnamed.Threads()[0], queued.Threads()[0]);
}

}  // namespace
