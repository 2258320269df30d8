#pragma once
// The session's scheduler: sync points, output bookkeeping and deferred tasks. Every scheduler of a
// session uses the tables and the task scheduler of one master, the first scheduler made for the
// session, which it finds in the spare slot of the scheduler's listed implementation.
//
// Threads: any thread may call any operation. Only the master's locks and tables are used: lock A
// guards the waiting tasks, the pending outputs and the share count, lock B the failed outputs. The
// two are never held together. Both are recursive, because an inline task released by MarkOutputs
// runs under lock A and may call the scheduler again. A scheduler that joined a master, and every
// sync point, must be gone before the master is destroyed; the session keeps its default scheduler
// (the master) until it ends.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "TaskScheduler.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "platform/types.h"

class Scheduler final : public KZTAddRefImpl<KZTBaseImpl2<KZTScheduler, KZTSchedulerService>> {
public:
    class SyncPoint;
    using Callback = KZTSchedulerService::Callback;

    explicit Scheduler(KZTSessionService* session);
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Joins the master kept in the session's slot, or becomes the master.
    kztStatus Init(KZTSession* session);

    // KZTScheduler
    kztStatus SetValue(int32_t value) override;
    int32_t QueryValue() override { return m_value.load(); }
    // Runs a task now on this thread when its name begins with "(inline)", else hands it to the
    // master's task scheduler.
    virtual kztStatus SubmitTask(Callback* callback, kztStatus status);

    // KZTSchedulerService
    kztStatus RequestInputs(int32_t count, void** inputs, Callback* callback) override;
    kztStatus MarkOutputs(int32_t count, void** outputs, kztStatus status) override;
    kztStatus CreateSyncPoint(int32_t count, void** objects, KZTSyncPoint** syncPoint) override;

    Scheduler* Master() const { return m_master; }
    int32_t ShareCount();
    TaskScheduler* TaskSchedulerOf() const { return m_master->m_taskScheduler.get(); }

private:
    friend class SyncPoint;
    struct Task {
        int32_t pending;
        Callback* callback;  // null once submitted
    };
    using TaskList = std::list<Task>;

    // The session's slot for the master, or null.
    void** LocateMasterStorage();
    // The failure recorded for `object`, if any.
    bool FailureOf(void* object, kztStatus& status);
    void ForgetFailures(const std::vector<void*>& objects);

    KZTSessionService* const m_session;  // not counted
    Scheduler* m_master = this;          // not counted
    std::atomic<int32_t> m_value{0};
    std::recursive_mutex m_lockA;
    std::recursive_mutex m_lockB;
    int32_t m_shareCount = 0;                                                // GUARDED_BY(m_lockA)
    TaskList m_tasks;                                                        // GUARDED_BY(m_lockA)
    std::unordered_map<void*, std::vector<TaskList::iterator>> m_pending;   // GUARDED_BY(m_lockA)
    std::unordered_map<void*, kztStatus> m_failed;                           // GUARDED_BY(m_lockB)
    std::unique_ptr<TaskScheduler> m_taskScheduler;                          // only a master's
};

// One manual-reset event that is never reset: once signalled, every wait returns the stored status
// at once. The status is stored before the event is set, and waiters read it after their wait.
class Scheduler::SyncPoint final : public KZTBaseImpl3<KZTSyncPoint, KZTSyncPointService, KZTAddRef> {
public:
    // 'BPN2': the implementation itself.
    static constexpr uint32_t kImplementationId = KZTFourCC("BPN2");

    SyncPoint(Scheduler* scheduler, std::vector<void*> objects);
    ~SyncPoint() override;
    SyncPoint(const SyncPoint&) = delete;
    SyncPoint& operator=(const SyncPoint&) = delete;

    void* QueryInstance(uint32_t cuid) override;
    void Release() override;
    int32_t AddRef() override { return m_refCount.fetch_add(1) + 1; }

    // KZTSyncPoint
    kztStatus Synchronize(int32_t timeout) override;
    kztStatus SynchronizeExINT(int32_t syncPointCount, KZTSyncPoint** syncPoints, int32_t handleCount, void** handles,
                               int32_t* index, int32_t timeout) override;
    // KZTSyncPointService
    kztStatus SignalSyncPoint(kztStatus status) override;

    // The failure recorded for `object`, else this point's own status.
    virtual kztStatus QueryStatus(void* object);

    HANDLE Event() const { return m_event; }
    kztStatus Status() const { return m_status.load(); }

private:
    Scheduler* const m_scheduler;  // not counted
    HANDLE m_event = nullptr;
    std::atomic<kztStatus> m_status{KZT_STATUS_EXEC_INPROGRESS};
    const std::vector<void*> m_objects;
    std::atomic<int32_t> m_refCount{0};
};

// The module creation function of the built-in scheduler: always hands out the KZTScheduler face.
kztStatus CreateScheduler(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                          const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);
