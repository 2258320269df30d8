#pragma once
// The enhanced module's SDK device: a kiv::Device whose colour comes from the host's platform camera
// back end, with the ring of recent depth images a photo is completed from, the colour and depth
// pairing of strong synchronisation, and the photo control KZTPlatformCameraControl.
//
// Threads: application threads call the device and its control; colour samples arrive on the back
// end's threads, depth on the service's. Each ring has its own mutex, depth taken before colour
// where both are held; the control's lock is never held while the back end or an application's
// handler runs.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Device.h"
#include "PlatformCameraBridge.h"
#include "kzt/KZTPlatformCamera.h"

namespace kiv {

// Half a depth frame period in 100-ns units, from the depth profile's frame-rate limits: the minimum,
// or the maximum when the minimum is 0; none when both are 0 (no strong synchronisation then).
std::optional<int64_t> DepthTolerance(float minimumRate, float maximumRate);

// The colour images waiting for a depth partner and the recent depth images, by time stamp.
class ColourDepthRings {
  public:
    using ImagePtr = std::shared_ptr<KZTImage>;  // holds one reference; the deleter releases it
    static constexpr size_t kColourSlots = 4;
    static constexpr size_t kDepthSlots = 12;

    // Takes a reference of its own. When the ring is full, the oldest image gives way.
    void StoreColour(KZTImage* image);
    void StoreDepth(KZTImage* image);
    void Reset();

    // The oldest colour image paired with the depth image nearest in time, when they lie within
    // `tolerance`; the colour image leaves its ring, the depth image stays. Colour images that
    // can never pair (a later depth image proves it) are dropped on the way. Null when no pair.
    std::optional<std::pair<ImagePtr, ImagePtr>> NextPair(int64_t tolerance);

    // For a photo at time stamp `at`: the nearest depth image within `tolerance`; `wait` tells
    // whether a later depth image may still come (none kept at or after `at` + tolerance).
    struct Nearest {
        ImagePtr depth;
        bool wait = false;
    };
    Nearest NearestDepth(int64_t at, int64_t tolerance);

  private:
    static void Store(ImagePtr* slots, size_t count, KZTImage* image);

    std::mutex m_depthLock;
    std::array<ImagePtr, kDepthSlots> m_depth;  // guarded by m_depthLock
    std::mutex m_colourLock;
    std::array<ImagePtr, kColourSlots> m_colour;  // guarded by m_colourLock
};

class PlatformCameraDevice;

// A copy of the image made through the session, with its time stamp, stream type and sync group;
// null when the session makes none or the copy fails.
KZTImage* CopyWithSyncGroup(KZTSession& session, KZTImage* image);

// Replaces a photo's depth copy's projection by the one of the back end's first photo profile of the
// photo's size (`projections` by photo profile index; none where the entry is missing or null).
// A failed attachment is thrown with its status.
void AttachPhotoProjection(KZTImage* depth, const KZTImage::ImageInfo& photo, KZTPlatformCameraBase* backend,
                           const std::vector<std::shared_ptr<KZTBase>>& projections);

// Hands the back end's colour samples and error notices to the device on a thread of its own: the back end holds its
// stream lock while it delivers, and the device takes its own lock for a sample, a lock it also
// holds while it starts the back end. At most four samples wait; the oldest gives way.
class SampleHandOff {
  public:
    explicit SampleHandOff(std::function<void(KZTCapture::Sample&)> deliver);
    // Stop first.
    ~SampleHandOff();
    // Takes a hold on each image of the sample.
    void Post(KZTCapture::Sample& sample);
    // A notification that runs in its turn, after the samples posted before it.
    void Post(std::function<void()> notify);
    // Waits for a delivery under way; later posts are dropped.
    void Stop();

  private:
    void Run();

    std::function<void(KZTCapture::Sample&)> m_deliver;
    std::mutex m_lock;
    std::condition_variable m_signal;
    struct Item {
        KZTCapture::Sample sample;
        std::function<void()> notify;  // set: an error notice
    };
    std::deque<Item> m_queue;  // guarded by m_lock
    bool m_stopped = false;                  // guarded by m_lock
    std::thread m_thread;
};

// The device's photo control: photo profiles, photos answered in the order they were taken, and
// photo projections.
class PlatformCameraController final : public KZTBaseImpl<KZTPlatformCameraControl>,
                                       public KZTPlatformCameraControl::Handler {
  public:
    using PhotoFunction = std::function<void(KZTCapture::Sample&)>;
    // (width, height, rectified) -> a new projection, or null.
    using ProjectionFunction = std::function<KZTProjection*(int32_t, int32_t, bool)>;
    PlatformCameraController(PhotoFunction photo, ProjectionFunction projection,
                             std::shared_ptr<camera::PlatformBackend> backend, KZTPlatformCameraBase* sdkBackend);
    // Waits for outstanding photos (up to 5000 ms per wait on the clock); those still unanswered
    // then get OnError.
    ~PlatformCameraController() override;

    void* QueryInstance(uint32_t cuid) override;
    kztStatus QueryPhotoProfile(int32_t index, KZTCapture::Device::StreamProfile* profile) override;
    // -3 for a null handler or without a back end.
    kztStatus TakePhoto(const KZTCapture::Device::StreamProfile& profile,
                        KZTPlatformCameraControl::Handler* handler) override;
    // The projection of an offered photo profile (rectified unless option bit 0x10000 is set);
    // null for a profile the back end lacks or when making it fails (logged).
    KZTProjection* CreatePhotoProjection(const KZTCapture::Device::StreamProfile& profile) override;

    // The back end's answer to the oldest pending photo.
    void OnSample(KZTCapture::Sample& sample) override;
    // The back end's error notice for the oldest pending photo: that photo is answered with OnError.
    void OnError() override;

  private:
    KZTPlatformCameraControl::Handler* TakeOldest();

    PhotoFunction m_photo;
    ProjectionFunction m_projection;
    std::shared_ptr<camera::PlatformBackend> m_backend;  // keeps the SDK back end alive
    KZTPlatformCameraBase* m_sdkBackend;
    std::recursive_mutex m_lock;
    std::deque<KZTPlatformCameraControl::Handler*> m_pending;  // guarded by m_lock
    std::mutex m_answerMutex;
    std::condition_variable_any m_answered;
};

class PlatformCameraDevice : public Device {
  public:
    PlatformCameraDevice(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
                         const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
                         int32_t clientType);
    ~PlatformCameraDevice() override;

    // 0x43435044 and 0x43435045: the photo control, the same object every time (no reference
    // added); null without the platform camera face.
    void* QueryInstance(uint32_t cuid) override;
    // The base's choice; then the rings are emptied, strong synchronisation is chosen (colour and
    // depth exactly, a profile with option bit 2, a depth rate to pair by).
    kztStatus SetStreamProfileSet(KZTCapture::Device::StreamProfileSet* set) override;

    // Completes a photo sample with a copy of the depth image nearest in time, waiting up to
    // 1000 ms per wait for depth that may still come. The copy carries the projection of the
    // first photo profile of the photo's size.
    void OnPlatformCameraPhoto(KZTCapture::Sample& sample);
    // The camera object's platform-camera projection over this device (one reference).
    KZTBase* CreatePlatformCameraProjection(int32_t width, int32_t height, bool rectified);
    // A KZTProjection made by the session from that projection; thrown failures.
    KZTProjection* BuildProjection(int32_t width, int32_t height, bool rectified);
    // A depth image of the service's stream, kept for photos and pairing.
    void OnDepthImage(KZTImage* depth);
    bool StrongSync() const;
    ColourDepthRings& Rings() { return m_rings; }

  protected:
    // The enhanced implementation id.
    ProjectionPtr CreateQueriableProjection() override;
    // Depth images also go into the ring (as copies: a sample's images are reused); with strong
    // synchronisation colour waits in its ring and reads get colour and depth as pairs.
    void FillSampleFromSample(uint32_t streams, const std::shared_ptr<ISample>& target, KZTCapture::Sample& sample,
                              SyncGroup group) override;
    void FillSampleFromBuffer(uint32_t streams, const std::shared_ptr<ISample>& target,
                              const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                              const unsigned char* data, SyncGroup group) override;

    std::shared_ptr<CaptureDeviceBase> m_platformCaptureDevice;
    std::shared_ptr<camera::PlatformBackend> m_backend;
    KZTPlatformCameraBase* m_sdkBackend = nullptr;  // owned through m_backend

  private:
    // Delivers the next pair into the target, if there is one. Device mutex held.
    void DeliverPair(uint32_t streams, const std::shared_ptr<ISample>& target);
    // Remakes m_photoProjections for the back end's photo profiles.
    void RemakePhotoProjections();

    KZTSession& m_sessionRef;
    uint32_t m_pairGroup = 0;  // guarded by the device mutex

  protected:
    SampleHandOff m_samples;

  private:
    std::mutex m_controllerLock;
    PlatformCameraController* m_controller = nullptr;  // guarded by m_controllerLock
    ColourDepthRings m_rings;
    mutable std::mutex m_stateLock;
    bool m_strongSync = false;           // guarded by m_stateLock
    std::optional<int64_t> m_tolerance;  // guarded by m_stateLock
    bool m_depthStreaming = false;       // guarded by m_stateLock
    // One per photo profile of the back end, by index; null where making it failed.
    std::vector<std::shared_ptr<KZTBase>> m_photoProjections;  // guarded by m_stateLock
    std::mutex m_depthMutex;
    std::condition_variable_any m_depthArrived;
    uint64_t m_depthCount = 0;  // guarded by m_depthMutex
};

class VarekDevice final : public PlatformCameraDevice {
  public:
    // Attaches a VarekPlatformCamera over the device's platform camera face; kiv::DeviceFailedException
    // ("Device failed", -201) without the face, the back end's own exception when it cannot start.
    VarekDevice(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
                const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
                int32_t clientType);
    // Stops the sample hand-off and the service's frames while this is still the object their
    // threads call into.
    ~VarekDevice() override;
};

// The back end's face of a stream client's callback.
KZTPlatformCameraControl::Handler* HandlerOf(camera::PlatformBackend::Callback* callback);

// The back end as the service side drives it, over an SDK back end (released with the adapter).
std::shared_ptr<camera::PlatformBackend> AdaptPlatformBackend(KZTPlatformCameraBase* backend);

}  // namespace kiv
