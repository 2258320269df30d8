// The scheduler, its sync points and the output bookkeeping that releases deferred tasks.
#include "Scheduler.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "Log.h"
#include "platform/synch.h"
#include "zpk/zpk.h"

namespace {

constexpr char kLogSource[] = "_studio/core/core/src/corescheduler";
// This group and subgroup are the pair that Session::CreateImpl uses for the default scheduler, so
// LocateMasterStorage asks for the same kind of record.
constexpr uint32_t kCoreGroup = 0x80000000u;
constexpr uint32_t kSchedulerSubgroup = 0x40000000u;

// Guards the masters kept in the sessions' slots, so that a new scheduler never joins a master that
// is being destroyed.
std::mutex g_masterSlots;

// The marker is exactly eight characters long, and a shorter name yields a shorter piece that
// cannot be equal. "(inline)Copy" runs on the calling thread; a null name goes to the task
// scheduler.
bool runsInline(const char16_t* name) {
    return name && std::u16string_view(name).substr(0, 8) == u"(inline)";
}

}  // namespace

// Schedulers of one session share a master, reached through m_master, which holds the pending and
// failed tables, the waiting tasks and the task scheduler. RequestInputs starts a callback or
// parks it on pending objects, and MarkOutputs resolves those objects and releases it. Init must
// run first, since it decides whether this scheduler joins a master or becomes one.
Scheduler::Scheduler(KZTSessionService* session) : m_session(session) {}

Scheduler::~Scheduler() {
    KZT_LOG(tqsdk::LOG_DEBUG, "this = %p", static_cast<void*>(this));
    // Looked up before g_masterSlots is taken. The lookup needs the session's lock, and a creation
    // holds that lock when Init takes g_masterSlots; the reverse order here could deadlock.
    void** slot = LocateMasterStorage();
    std::unique_ptr<TaskScheduler> ending;
    {
        std::lock_guard slots(g_masterSlots);
        std::lock_guard lock(m_master->m_lockA);
        // The count includes the master: with two joined schedulers it is 3, and the third
        // decrement empties the slot and gives up the task scheduler. The slot is cleared only if
        // it still names this master.
        if (--m_master->m_shareCount == 0) {
            if (slot && *slot == m_master) *slot = nullptr;
            ending = std::move(m_master->m_taskScheduler);
        }
    }
    // A running task may still take lock A: the worker is joined outside it.
    ending.reset();
}

// Asks the session for the address of the spare pointer in the scheduler's own record. Null, for
// want of a session or a matching record, means that there is nowhere to share a master. Call it
// without holding g_masterSlots.
void** Scheduler::LocateMasterStorage() {
    if (!m_session) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on session");
        return nullptr;
    }
    KZTSession::ImplDesc desc{};
    desc.group = kCoreGroup;
    desc.subgroup = kSchedulerSubgroup;
    void** slot = nullptr;
    if (m_session->QueryImplEntry(&desc, 0, nullptr, &slot) < KZT_STATUS_NO_ERROR) return nullptr;
    return slot;
}

kztStatus Scheduler::Init(KZTSession* session) {
    void** slot = LocateMasterStorage();
    {
        // Reading the slot and filling it happen under one lock, so two schedulers starting
        // together cannot both become the master. The order is g_masterSlots first, then lock A,
        // as in the destructor.
        std::lock_guard slots(g_masterSlots);
        if (slot && *slot) {
            m_master = static_cast<Scheduler*>(*slot);
            // The count belongs to the master, so its lock is the one to take. A joined scheduler
            // returns here without a task scheduler of its own.
            std::lock_guard lock(m_master->m_lockA);
            ++m_master->m_shareCount;
            return KZT_STATUS_NO_ERROR;
        }
        if (slot) *slot = this;
        // Without a slot it is still a master: its tasks need a task scheduler.
        std::lock_guard lock(m_lockA);
        m_shareCount = 1;
    }
    m_taskScheduler.reset(CreateTaskScheduler(session, 0));
    if (!m_taskScheduler) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on task_scheduler");
        return KZT_STATUS_ALLOC_FAILED;
    }
    return KZT_STATUS_NO_ERROR;
}

// Reads the master's count, so schedulers that share a master report the same number.
int32_t Scheduler::ShareCount() {
    std::lock_guard lock(m_master->m_lockA);
    return m_master->m_shareCount;
}

kztStatus Scheduler::SetValue(int32_t value) {
    m_value.store(value);
    return KZT_STATUS_NO_ERROR;
}

// An inline callback has finished by the time this returns; others are queued with the master's
// task scheduler. The status tells the callback how its inputs ended. The callback must not be
// null, as its name is read at once.
kztStatus Scheduler::SubmitTask(Callback* callback, kztStatus status) {
    if (runsInline(callback->QueryTaskName())) {
        RunTask(callback, status);
        return KZT_STATUS_NO_ERROR;
    }
    TaskScheduler* tasks = m_master->m_taskScheduler.get();
    if (!tasks) return KZT_STATUS_HANDLE_INVALID;
    return tasks->Submit(callback, status);
}

// False means that no failure is on record, and status is then left as it was.
bool Scheduler::FailureOf(void* object, kztStatus& status) {
    Scheduler& master = *m_master;
    std::lock_guard lock(master.m_lockB);
    auto found = master.m_failed.find(object);
    if (found == master.m_failed.end()) return false;
    status = found->second;
    return true;
}

void Scheduler::ForgetFailures(const std::vector<void*>& objects) {
    Scheduler& master = *m_master;
    std::lock_guard lock(master.m_lockB);
    for (void* object : objects) master.m_failed.erase(object);
}

// Takes one of three ways: an input that already failed starts the callback at once with that
// failure, pending inputs park it until MarkOutputs, and otherwise it is submitted right away.
// Null inputs are skipped.
kztStatus Scheduler::RequestInputs(int32_t count, void** inputs, Callback* callback) {
    if (!callback) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on cb");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // Tested before the array, so inputs may be null when there is nothing to wait for.
    if (count <= 0) return SubmitTask(callback, KZT_STATUS_NO_ERROR);
    if (!inputs) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on inputs");
        return KZT_STATUS_HANDLE_INVALID;
    }
    Scheduler& master = *m_master;
    {
        std::unique_lock lock(master.m_lockB);
        for (int32_t i = 0; i < count; ++i) {
            if (!inputs[i]) continue;
            auto found = master.m_failed.find(inputs[i]);
            if (found == master.m_failed.end()) continue;
            const kztStatus failure = found->second;
            // Let go before the submission, because an inline callback runs inside SubmitTask and
            // may itself need lock B.
            lock.unlock();
            SubmitTask(callback, failure);
            return KZT_STATUS_NO_ERROR;
        }
    }
    bool waits = false;
    kztStatus status = KZT_STATUS_NO_ERROR;
    {
        std::lock_guard lock(master.m_lockA);
        TaskList::iterator task;
        for (int32_t i = 0; i < count; ++i) {
            if (!inputs[i]) continue;
            auto pending = master.m_pending.find(inputs[i]);
            if (pending == master.m_pending.end()) continue;
            // One Task stands for the whole request and counts its pending inputs. For {A, null,
            // B} with A and B pending, A creates it with 1 and B raises it to 2; both lists then
            // hold the same iterator. An object named twice counts twice and is also listed twice,
            // so the count still comes out even.
            if (!waits) {
                task = master.m_tasks.insert(master.m_tasks.end(), Task{1, callback});
                waits = true;
            } else {
                ++task->pending;
            }
            pending->second.push_back(task);
        }
        // An input that failed between the first look and this one has left the pending table only
        // after its failure was recorded: look again, so the task does not run as if it had succeeded.
        if (!waits) {
            // Lock B is taken inside lock A. Code that needs both at once must keep this order;
            // MarkOutputs avoids the question by holding one at a time.
            std::lock_guard failures(master.m_lockB);
            for (int32_t i = 0; i < count && status == KZT_STATUS_NO_ERROR; ++i) {
                if (!inputs[i]) continue;
                auto found = master.m_failed.find(inputs[i]);
                if (found != master.m_failed.end()) status = found->second;
            }
        }
    }
    // Reached outside both locks. The status is the failure found by the second look, or
    // KZT_STATUS_NO_ERROR.
    if (!waits) SubmitTask(callback, status);
    return KZT_STATUS_NO_ERROR;
}

// Used twice in the life of an output: with KZT_STATUS_EXEC_INPROGRESS to announce it as pending,
// and later with the final status to settle it and release the tasks that wait for it. Null
// outputs are skipped.
kztStatus Scheduler::MarkOutputs(int32_t count, void** outputs, kztStatus status) {
    if (!outputs) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on outputs");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (status != KZT_STATUS_EXEC_INPROGRESS && status != KZT_STATUS_NO_ERROR)
        KZT_LOG(tqsdk::LOG_INFO, "MarkOutputs with sts=%d", status);
    for (int32_t i = 0; i < count; ++i)
        if (outputs[i]) KZT_LOG(tqsdk::LOG_VERBOSE, "output=%p, status=%d", outputs[i], status);
    Scheduler& master = *m_master;
    if (status == KZT_STATUS_EXEC_INPROGRESS) {
        {
            std::lock_guard lock(master.m_lockA);
            // The index operator creates an empty waiting list, or leaves an existing one as it
            // is, so tasks already parked on the object are not lost.
            for (int32_t i = 0; i < count; ++i)
                if (outputs[i]) master.m_pending[outputs[i]];
        }
        // Drops the failure of an earlier use, or the object would count as failed while it is
        // being produced anew.
        std::lock_guard lock(master.m_lockB);
        for (int32_t i = 0; i < count; ++i)
            if (outputs[i]) master.m_failed.erase(outputs[i]);
        return KZT_STATUS_NO_ERROR;
    }
    // Failures are recorded before the pending entries go. In the reverse order a request arriving
    // in between would find the object neither pending nor failed and would run its callback as a
    // success.
    if (status < KZT_STATUS_NO_ERROR) {
        std::lock_guard lock(master.m_lockB);
        for (int32_t i = 0; i < count; ++i)
            if (outputs[i]) master.m_failed[outputs[i]] = status;
    }
    std::lock_guard lock(master.m_lockA);
    std::vector<Callback*> released;
    for (int32_t i = 0; i < count; ++i) {
        if (!outputs[i]) continue;
        auto pending = master.m_pending.find(outputs[i]);
        if (pending == master.m_pending.end()) continue;
        // A failure releases the callback at once, without waiting for the other inputs. With A
        // and B pending, A failing submits the callback, clears it and lowers the count to 1; when
        // B is settled the count reaches 0 and the task is erased without a second submission.
        // Until then it must stay, because B's list still holds its iterator.
        for (TaskList::iterator task : pending->second) {
            if (status < KZT_STATUS_NO_ERROR && task->callback) {
                released.push_back(task->callback);
                task->callback = nullptr;
            }
            if (--task->pending == 0) {
                if (task->callback) released.push_back(task->callback);
                master.m_tasks.erase(task);
            }
        }
        master.m_pending.erase(pending);
    }
    // Submission waits until the loop is done with the lists, since an inline callback runs at
    // once. On success these are the tasks whose last input was just settled.
    for (Callback* callback : released) SubmitTask(callback, status);
    return KZT_STATUS_NO_ERROR;
}

// The objects are remembered so that their failures can be dropped with the sync point; nulls are
// left out. A count of zero gives a sync point without objects.
kztStatus Scheduler::CreateSyncPoint(int32_t count, void** objects, KZTSyncPoint** syncPoint) {
    if (!syncPoint) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on sp");
        return KZT_STATUS_HANDLE_INVALID;
    }
    if (count > 0 && !objects) {
        *syncPoint = nullptr;
        KZT_LOG(tqsdk::LOG_ERROR, "failed on objects");
        return KZT_STATUS_HANDLE_INVALID;
    }
    SyncPoint* made = nullptr;
    // Both the growing vector and the sync point can run out of memory, so one handler covers the
    // two.
    try {
        std::vector<void*> kept;
        for (int32_t i = 0; i < count; ++i)
            if (objects[i]) kept.push_back(objects[i]);
        made = new SyncPoint(this, std::move(kept));
    } catch (const std::bad_alloc&) {
        *syncPoint = nullptr;
        KZT_LOG(tqsdk::LOG_ERROR, "failed on *sp");
        return KZT_STATUS_ALLOC_FAILED;
    }
    *syncPoint = static_cast<KZTSyncPoint*>(made);
    return KZT_STATUS_NO_ERROR;
}

Scheduler::SyncPoint::SyncPoint(Scheduler* scheduler, std::vector<void*> objects)
    : m_scheduler(scheduler), m_objects(std::move(objects)) {
    // With manual reset the event stays set once signalled, so several waits, including later
    // ones, all return. It starts unset. If it cannot be created m_event is null, which the
    // waiting and status methods check.
    m_event = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, EVENT_ALL_ACCESS);
    // The first reference belongs to whoever asked for the sync point.
    m_refCount.store(1);
}

Scheduler::SyncPoint::~SyncPoint() {
    if (m_status.load() == KZT_STATUS_EXEC_INPROGRESS)
        KZT_LOG(tqsdk::LOG_FATAL, "Attempt to delete SP before it was signaled!!!\n");
    if (m_event) CloseHandle(m_event);
    // Recorded failures last until here, so QueryStatus can still report them after the wait. The
    // scheduler must therefore still exist when a sync point is destroyed.
    m_scheduler->ForgetFailures(m_objects);
}

// The private id gives back the SyncPoint address itself, so the void* must be cast straight to
// SyncPoint, as SynchronizeExINT does.
void* Scheduler::SyncPoint::QueryInstance(uint32_t cuid) {
    if (cuid == kImplementationId) return this;
    return KZTBaseImpl3::QueryInstance(cuid);
}

void Scheduler::SyncPoint::Release() {
    // fetch_sub returns the value before the subtraction, so 1 marks the last reference, and a
    // single thread sees it.
    if (m_refCount.fetch_sub(1) == 1) delete this;
}

kztStatus Scheduler::SyncPoint::SignalSyncPoint(kztStatus status) {
    KZT_LOG(tqsdk::LOG_VERBOSE, "syncpoint = %p", static_cast<void*>(this));
    if (status < KZT_STATUS_NO_ERROR) KZT_LOG(tqsdk::LOG_ERROR, "sts = %d", status);
    else KZT_LOG(tqsdk::LOG_VERBOSE, "sts = %d", status);
    // Stored before the event is set, so that a thread woken by the event reads the final status.
    m_status.store(status);
    if (m_event) SetEvent(m_event);
    return KZT_STATUS_NO_ERROR;
}

// The result is the status of the work itself once the wait succeeds, so an error code here can
// come from the task.
kztStatus Scheduler::SyncPoint::Synchronize(int32_t timeout) {
    KZT_LOG(tqsdk::LOG_VERBOSE, "syncpoint = %p", static_cast<void*>(this));
    KZT_LOG(tqsdk::LOG_VERBOSE, "timeout = %d", timeout);
    if (!m_event) return KZT_STATUS_HANDLE_INVALID;
    // A timeout of 0 is a poll: it returns the status as it stands and does not report a timeout.
    if (timeout == 0) return m_status.load();
    // A timeout of -1 becomes 0xFFFFFFFF in the cast, which is INFINITE.
    if (WaitForSingleObjectEx(m_event, static_cast<DWORD>(timeout), FALSE) == WAIT_TIMEOUT) {
        KZT_LOG(tqsdk::LOG_ERROR, "Function Scheduler::SyncPoint::Synchronize returned KZT_STATUS_EXEC_TIMEOUT = %s",
                KZTStatusName(KZT_STATUS_EXEC_TIMEOUT));
        return KZT_STATUS_EXEC_TIMEOUT;
    }
    return m_status.load();
}

// Waits for sync points and raw handles together. With index it returns at the first one signalled
// and says which; without index it waits for all. A null array counts as empty.
kztStatus Scheduler::SyncPoint::SynchronizeExINT(int32_t syncPointCount, KZTSyncPoint** syncPoints,
                                                 int32_t handleCount, void** handles, int32_t* index,
                                                 int32_t timeout) {
    auto unsupported = [] {
        KZT_LOG(tqsdk::LOG_ERROR,
                "Function Scheduler::SyncPoint::SynchronizeExINT returned KZT_STATUS_PARAM_UNSUPPORTED = %s",
                KZTStatusName(KZT_STATUS_PARAM_UNSUPPORTED));
        return KZT_STATUS_PARAM_UNSUPPORTED;
    };
    const int32_t points = syncPoints ? syncPointCount : 0;
    const int32_t raws = handles ? handleCount : 0;
    for (int32_t i = 0; i < points; ++i)
        if (syncPoints[i]) KZT_LOG(tqsdk::LOG_VERBOSE, "sps[%d] = %p", i, static_cast<void*>(syncPoints[i]));
    KZT_LOG(tqsdk::LOG_VERBOSE, "timeout = %d", timeout);
    // The sum is formed in 64 bits so that two large counts cannot wrap. It bounds the three
    // arrays below, whose size is 64: 40 points and 30 handles make 70 and are refused, even if
    // some entries are null.
    if (syncPointCount < 0 || handleCount < 0 ||
        static_cast<int64_t>(syncPointCount) + handleCount > static_cast<int64_t>(MAXIMUM_WAIT_OBJECTS))
        return unsupported();

    // Each waited handle, and where it came from: a sync point's index, or -1 - the raw handle's.
    HANDLE list[MAXIMUM_WAIT_OBJECTS];
    SyncPoint* owners[MAXIMUM_WAIT_OBJECTS];
    int32_t origins[MAXIMUM_WAIT_OBJECTS];
    DWORD waited = 0;
    for (int32_t i = 0; i < points; ++i) {
        // Skipped nulls make the position in the list differ from the caller's index, hence the
        // origins kept beside each handle.
        if (!syncPoints[i]) continue;
        // Only this implementation's points have an event to wait on.
        auto* point = static_cast<SyncPoint*>(syncPoints[i]->QueryInstance(kImplementationId));
        if (!point) return unsupported();
        list[waited] = point->m_event;
        owners[waited] = point;
        origins[waited++] = i;
    }
    for (int32_t i = 0; i < raws; ++i) {
        if (!handles[i]) continue;
        list[waited] = handles[i];
        owners[waited] = nullptr;
        // Negative numbers tell raw handles from sync points: handle 0 becomes -1 and handle 1
        // becomes -2. The later syncPointCount - 1 - origin turns this into an index behind the
        // points: with 3 points, handle 1 gives 3 - 1 + 2 = 4.
        origins[waited++] = -1 - i;
    }
    if (waited == 0) return unsupported();

    const DWORD result = WaitForMultipleObjectsEx(waited, list, index == nullptr, static_cast<DWORD>(timeout), FALSE);
    if (result == WAIT_TIMEOUT) return KZT_STATUS_EXEC_TIMEOUT;
    // Starts out of range, so a failed wait, which fits neither span below, ends as unsupported.
    // The second span is for an abandoned mutex among the raw handles, which counts as signalled.
    DWORD position = waited;
    if (result < WAIT_OBJECT_0 + waited) position = result - WAIT_OBJECT_0;
    else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + waited) position = result - WAIT_ABANDONED_0;
    if (position >= waited) return unsupported();

    if (index) {
        // A sync point also has a status to return; for a raw handle the index is all there is to
        // report.
        if (SyncPoint* point = owners[position]) {
            *index = origins[position];
            const kztStatus status = point->m_status.load();
            if (status < KZT_STATUS_NO_ERROR)
                KZT_LOG(tqsdk::LOG_ERROR,
                        "Function Scheduler::SyncPoint::SynchronizeExINT returned "
                        "sps[i]->QueryInstance<SyncPoint>()->status = %s",
                        KZTStatusName(status));
            else
                KZT_LOG(tqsdk::LOG_VERBOSE,
                        "Function Scheduler::SyncPoint::SynchronizeExINT returned "
                        "sps[i]->QueryInstance<SyncPoint>()->status = %s",
                        KZTStatusName(status));
            return status;
        }
        *index = syncPointCount - 1 - origins[position];
    } else {
        // All are signalled now; the first failed point in the caller's order decides the result.
        // Raw handles have no status and are passed over.
        for (DWORD i = 0; i < waited; ++i) {
            if (!owners[i]) continue;
            const kztStatus status = owners[i]->m_status.load();
            if (status < KZT_STATUS_NO_ERROR) {
                KZT_LOG(tqsdk::LOG_ERROR, "Function Scheduler::SyncPoint::SynchronizeExINT returned sts = %s",
                        KZTStatusName(status));
                return status;
            }
        }
    }
    KZT_LOG(tqsdk::LOG_VERBOSE, "Function Scheduler::SyncPoint::SynchronizeExINT returned KZT_STATUS_NO_ERROR = %s",
            KZTStatusName(KZT_STATUS_NO_ERROR));
    return KZT_STATUS_NO_ERROR;
}

// A failure recorded for this one object comes before the status of the whole sync point, so a
// caller can tell which output failed.
kztStatus Scheduler::SyncPoint::QueryStatus(void* object) {
    if (!m_event) return KZT_STATUS_HANDLE_INVALID;
    kztStatus failure = 0;
    if (m_scheduler->FailureOf(object, failure)) return failure;
    return m_status.load();
}

// Has the form of a table's createInstance function, which CreateImpl2 calls with the session's
// lock held. Init asks the session for the slot on that same thread.
kztStatus CreateScheduler(KZTSession* session, KZTSchedulerService*, KZTAccelerator*,
                          const KZTSessionService::DLLExportTable*, uint32_t, KZTBase** instance) {
    zpkInit();
    if (!instance) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on instance");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // Without a session the service is null; Init then finds no slot, and the scheduler becomes a
    // master of its own.
    auto* service = session ? static_cast<KZTSessionService*>(session->QueryInstance(KZTSessionService::CUID)) : nullptr;
    auto* scheduler = new (std::nothrow) Scheduler(service);
    if (!scheduler) {
        *instance = nullptr;
        KZT_LOG(tqsdk::LOG_ERROR, "failed on ss2");
        return KZT_STATUS_ALLOC_FAILED;
    }
    *instance = static_cast<KZTScheduler*>(scheduler);
    const kztStatus status = scheduler->Init(session);
    if (status < KZT_STATUS_NO_ERROR) {
        // The session keeps nothing of a failed creation.
        *instance = nullptr;
        scheduler->Release();
    }
    return status;
}
