#pragma once
// Power and device-change events of the host, for subscribers. BaseWinEventsNotifier keeps the
// subscriber lists and turns power broadcasts and device-change messages into events; the window
// that receives those messages feeds it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

// 0: the host enters low power (suspend, display off); 1: it leaves it (resume, display on).
struct PowerEventArgs {
    int32_t state;
};

struct DeviceChangeEventArgs {
    std::u16string path;
    bool removed;
};

template <class Event>
class WinEventSubscribers {
public:
    using Function = std::function<void(Event)>;
    // `lastId` is the largest id handed out.
    explicit WinEventSubscribers(int32_t lastId = 0x7FFFFFFE) : m_lastId(lastId) {}

    // The smallest free id from 0, or -1 when every id up to 0x7FFFFFFE is taken.
    int32_t Subscribe(Function function) {
        std::lock_guard lock(m_mutex);
        int32_t id = 0;
        for (const auto& entry : m_subscribers) {
            if (entry.first != id) break;
            if (id == m_lastId) return -1;
            ++id;
        }
        if (id > m_lastId) return -1;
        m_subscribers.emplace(id, std::move(function));
        return id;
    }

    bool Unsubscribe(int32_t id) {
        std::lock_guard lock(m_mutex);
        return m_subscribers.erase(id) != 0;
    }

    // Calls every subscriber in ascending id order on a snapshot taken under the mutex, outside it:
    // a subscriber may subscribe, unsubscribe or stop its owner. A std::exception of one subscriber
    // is swallowed. True when there was a subscriber.
    bool Notify(const Event& event) {
        std::vector<Function> snapshot;
        {
            std::lock_guard lock(m_mutex);
            snapshot.reserve(m_subscribers.size());
            for (const auto& entry : m_subscribers) snapshot.push_back(entry.second);
        }
        for (auto& function : snapshot) {
            try {
                function(event);
            } catch (const std::exception&) {
            }
        }
        return !snapshot.empty();
    }

private:
    const int32_t m_lastId;
    std::mutex m_mutex;
    std::map<int32_t, Function> m_subscribers;  // guarded by m_mutex
};

class BaseWinEventsNotifier {
public:
    virtual ~BaseWinEventsNotifier() = default;

    WinEventSubscribers<PowerEventArgs>& PowerSubscribers() { return m_powerSubscribers; }
    WinEventSubscribers<DeviceChangeEventArgs>& DeviceChangeSubscribers() { return m_deviceSubscribers; }

    // WM_POWERBROADCAST: PBT_APMSUSPEND notifies 0, PBT_APMRESUMEAUTOMATIC 1, a display-state change
    // 0 (off) or 1 (on) and nothing when dimmed; those answer 0, every other event 1. `data` is the
    // POWERBROADCAST_SETTING of a setting change.
    intptr_t OnPowerBroadcast(uintptr_t event, intptr_t data);
    // WM_DEVICECHANGE with a device-interface header: arrival and removal notify the path.
    intptr_t OnDeviceChange(uintptr_t event, intptr_t header);

protected:
    int32_t m_registrationMode = 1;  // 2 would register for every interface class
    GUID m_interfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

private:
    WinEventSubscribers<PowerEventArgs> m_powerSubscribers;
    WinEventSubscribers<DeviceChangeEventArgs> m_deviceSubscribers;
};

// Runs the host's power and device-interface notifications on a thread of its own, one at a time, as
// a hidden window's message loop would: suspend and resume always, the console display state when
// the host has connected standby, arrivals and removals of the interface class. Power comes from
// the platform's per-user power state (raised by hxsc), devices from the host's device events; the
// callbacks only queue them for the notifier's thread.
//
// Threads: Start and Stop on any thread but not from a subscriber (Stop waits for the thread);
// subscribers run on the notifier's thread.
class InteractiveWinEventsNotifier : public BaseWinEventsNotifier {
public:
    explicit InteractiveWinEventsNotifier(bool start = true);
    ~InteractiveWinEventsNotifier() override;
    InteractiveWinEventsNotifier(const InteractiveWinEventsNotifier&) = delete;
    InteractiveWinEventsNotifier& operator=(const InteractiveWinEventsNotifier&) = delete;

    // Stops a running thread, starts a new one and waits up to 5000 ms for it to register: true
    // when it got ready (a thread whose registration failed is ready too, and has ended).
    virtual bool Start();
    // Drops the registrations and ends the thread; nothing when nothing runs.
    virtual void Stop();

private:
    struct Message {
        uintptr_t event;
        std::vector<uint8_t> setting;  // the POWERBROADCAST_SETTING of a setting change
        bool quit;
        bool device;  // a device-interface change; `setting` holds its record
    };
    static ULONG PowerCallback(void* context, ULONG type, void* setting);
    static ULONG DeviceCallback(void* context, ULONG type, void* header);
    void Run();
    void Post(Message message);
    void Unregister();

    std::future<void> m_thread;
    // Set by the thread, cleared by whichever of the thread's end and Stop comes first.
    std::atomic<void*> m_powerNotification{nullptr};    // display state; null when none
    std::atomic<void*> m_suspendNotification{nullptr};  // suspend and resume; null when none
    std::atomic<void*> m_deviceNotification{nullptr};   // device interfaces; null when none
    HANDLE m_readyEvent = nullptr;
    std::mutex m_lock;  // serialises Start and Stop

    std::mutex m_queueLock;
    std::condition_variable m_queueSignal;
    std::deque<Message> m_queue;  // guarded by m_queueLock
};
