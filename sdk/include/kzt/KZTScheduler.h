#pragma once
// The scheduler of a session: sync points that a producer signals and a consumer waits on, the
// bookkeeping of outputs in progress, and tasks that run once their inputs are ready. Slot orders
// are fixed: modules call these faces through their tables of functions.

#include <cstdint>

#include "kzt/KZTDefs.h"

namespace kztCuid {
inline constexpr uint32_t KZTScheduler = KZTFourCC("SHED");
inline constexpr uint32_t KZTSchedulerLegacy = 0x760D0B00;
inline constexpr uint32_t KZTSyncPointService = KZTFourCC("SYN1");
}  // namespace kztCuid

// A waitable completion of one asynchronous operation.
class KZTSyncPoint : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSyncPoint;

    // Waits at most `timeout` milliseconds (-1: without limit, 0: no wait) and returns the status the
    // point was signalled with; -302 while it is not signalled, -303 when the wait timed out.
    virtual kztStatus Synchronize(int32_t timeout) = 0;
    // Waits on up to 64 sync points and raw wait handles together (null entries allowed): for all of
    // them when `index` is null, else for any one, whose position it stores.
    virtual kztStatus SynchronizeExINT(int32_t syncPointCount, KZTSyncPoint** syncPoints, int32_t handleCount,
                                       void** handles, int32_t* index, int32_t timeout) = 0;

protected:
    ~KZTSyncPoint() = default;
};

// The producer's face of a sync point.
class KZTSyncPointService : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSyncPointService;
    // Stores the outcome and wakes every waiter; a later signal overwrites the status.
    virtual kztStatus SignalSyncPoint(kztStatus status) = 0;

protected:
    ~KZTSyncPointService() = default;
};

class KZTScheduler : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTScheduler;
    static constexpr uint32_t CUID_EX = kztCuid::KZTSchedulerLegacy;
    // A number the scheduler stores for its callers and never reads.
    virtual kztStatus SetValue(int32_t value) = 0;
    virtual int32_t QueryValue() = 0;

protected:
    ~KZTScheduler() = default;
};

class KZTSchedulerService : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTSchedulerService;

    // A task, implemented by callers. The scheduler calls only Run and QueryTaskName, and never
    // releases a callback: its owner keeps it alive until it has run.
    class Callback : public KZTBase {
    public:
        virtual void Run(kztStatus status) = 0;
        // Null, or a name; one beginning with "(inline)" runs on the submitting thread.
        virtual const char16_t* QueryTaskName() = 0;

    protected:
        ~Callback() = default;
    };

    // Runs `callback` once every input that is in progress has completed, at once with the status
    // of the first input that failed, or at once with 0 when none is pending.
    virtual kztStatus RequestInputs(int32_t count, void** inputs, Callback* callback) = 0;
    // -302 marks the outputs in progress; any other status completes them and releases the tasks
    // waiting for them (a negative one is remembered as their failure).
    virtual kztStatus MarkOutputs(int32_t count, void** outputs, kztStatus status) = 0;
    // A new sync point over the objects, with one hold for the caller.
    virtual kztStatus CreateSyncPoint(int32_t count, void** objects, KZTSyncPoint** syncPoint) = 0;

protected:
    ~KZTSchedulerService() = default;
};
