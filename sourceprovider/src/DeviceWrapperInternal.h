#pragma once
// The wrapper's callback objects, which the camera module holds by plain pointer, and a read the
// wrapper stopped waiting for.

#include <condition_variable>
#include <mutex>

#include "kzt/KZTCameraExtensions.h"
#include "kzt/KZTScheduler.h"
#include "sourceprovider/DeviceWrapper.h"

namespace TavrixCam {

// Device-list changes of the capture, called on the module's notification threads.
class TqsdkWrapperCallbackHandler final : public KZTCapture::Handler {
public:
    explicit TqsdkWrapperCallbackHandler(DeviceWrapperBase* wrapper);
    void OnDeviceListChanged() override;
    // After this returns no call reaches the wrapper.
    void Detach();

private:
    std::mutex mutex_;
    DeviceWrapperBase* wrapper_;  // GUARDED_BY(mutex_)
};

// Client-streaming changes of the device, called on the module's threads.
class StreamingStatusForwarder final : public kiv::ClientsNotification::ClientsStreamingStatusHandler {
public:
    explicit StreamingStatusForwarder(DeviceWrapperBase* wrapper);
    void OnClientStreamingUpdate(kiv::ClientsNotification::DeviceStreamingInfo info) override;
    void Detach();

private:
    std::mutex mutex_;
    DeviceWrapperBase* wrapper_;  // GUARDED_BY(mutex_)
};

// The way from the wrapper's available-profiles work items to the wrapper. An item holds the gate,
// not the wrapper: the wrapper goes at its owner's last release, on the owner's thread, after an
// item under way has ended; an item that runs later does nothing.
class UpdateGate final {
public:
    explicit UpdateGate(DeviceWrapperBase* wrapper);
    // Runs the update unless the gate is closed.
    void Run();
    // Closes the gate and waits for an update under way. Not from an update itself.
    void Close();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    DeviceWrapperBase* wrapper_;  // GUARDED_BY(mutex_)
    int running_ = 0;             // GUARDED_BY(mutex_)
};

// A queued read: the module fills `sample` when it completes, so the sample lives until then.
struct DeviceWrapperBase::PendingRead {
    KZTCapture::Sample sample{};
    KZTSyncPoint* syncPoint = nullptr;
    // Releases the sync point and the images the module put into the sample.
    ~PendingRead();
};

// Holds the device's life. The outermost holder applies the stops that came meanwhile before it
// lets go, so a stop recorded while it held the life is never left behind, and only then lets
// reads at the device again: a device made anew runs no stream before its set is applied.
class DeviceWrapperBase::DeviceLife {
public:
    explicit DeviceLife(DeviceWrapperBase& wrapper) : wrapper_(wrapper), owns_(true) {
        wrapper_.m_deviceLife.lock();
        ++wrapper_.m_lifeDepth;
    }
    DeviceLife(DeviceWrapperBase& wrapper, std::try_to_lock_t) : wrapper_(wrapper), owns_(wrapper.m_deviceLife.try_lock()) {
        if (owns_) ++wrapper_.m_lifeDepth;
    }
    ~DeviceLife() {
        if (!owns_) return;
        const bool outermost = wrapper_.m_lifeDepth == 1;
        if (outermost) {
            wrapper_.ApplyStops();
            wrapper_.EndReplacement();
        }
        --wrapper_.m_lifeDepth;
        wrapper_.m_deviceLife.unlock();
        // A stop that found the life held just before it was let go.
        if (outermost) wrapper_.ApplyLateStops();
    }
    DeviceLife(const DeviceLife&) = delete;
    DeviceLife& operator=(const DeviceLife&) = delete;
    bool Owns() const { return owns_; }

private:
    DeviceWrapperBase& wrapper_;
    const bool owns_;
};

// The description of a profile at its maximum rate, truncated (duration 0 for a rate of 0).
ATL::CComPtr<VideoSourceDescription> DescriptionAtMaxRate(const StreamProfile& entry);

}  // namespace TavrixCam
