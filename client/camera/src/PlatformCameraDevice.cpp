// The enhanced module's SDK device, its photo control, the pairing rings and the back end adapter.
#include "PlatformCameraDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KztSafeExecute.h"
#include "ProfileSets.h"
#include "kiv/ScopeLog.h"
#include "kzt/KZTProjection.h"
#include "kzt/KZTSession.h"
#include "platform/clock.h"
#include "platformcam/VarekPlatformCamera.h"

namespace kiv {

namespace {

constexpr uint32_t kColour = KZTCapture::STREAM_TYPE_COLOR;
constexpr uint32_t kDepth = KZTCapture::STREAM_TYPE_DEPTH;
// Option bits of a stream profile: kOptionSync set on a profile asks for paired colour and depth,
// kOptionUnrectified marks a photo profile whose projection is built with rectified = false.
constexpr int32_t kOptionSync = 0x2;
constexpr int32_t kOptionUnrectified = 0x10000;
// Longest wait for one further depth image while a photo looks for its partner; each arrival that
// still does not settle the search starts a new wait.
constexpr std::chrono::milliseconds kDepthWait{1000};
// Longest wait, during destruction, for the next outstanding photo to be answered; it restarts
// after each answer.
constexpr std::chrono::milliseconds kPhotoWait{5000};

using StreamProfile = KZTCapture::Device::StreamProfile;

// Compares every byte of the structure, reserved fields and padding included, so both sides have
// to be zeroed before they are filled or equal profiles could differ.
bool SameProfile(const StreamProfile& a, const StreamProfile& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

StreamProfile ToSdk(const camera::Profile& p) {
    StreamProfile out;
    std::memset(&out, 0, sizeof out);
    out.width = static_cast<int32_t>(p.width);
    out.height = static_cast<int32_t>(p.height);
    out.format = static_cast<int32_t>(p.format);
    out.frameRateMin = out.frameRateMax = static_cast<float>(p.fps);
    out.options = p.options;
    return out;
}

// The stream type is fixed to colour because the back end supplies nothing else, and the rate is
// taken from the maximum, cut to a whole number.
camera::Profile FromSdk(const StreamProfile& p) {
    return {static_cast<uint32_t>(p.format), kColour, static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height),
            static_cast<uint32_t>(p.frameRateMax), p.options, 1};
}

KZTMetadata* MetadataOf(KZTImage* image) {
    return static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
}

// Stores the group number as raw bytes in the image's metadata, where CopyWithSyncGroup reads it
// back. An image without a metadata interface is left unmarked.
void AttachSyncGroup(KZTImage* image, uint32_t group) {
    if (KZTMetadata* metadata = MetadataOf(image))
        metadata->AttachBuffer(kMetaSyncGroup, reinterpret_cast<const uint8_t*>(&group), sizeof group);
}

std::string Located(const char* function, int line) {
    return std::string(function) + " @ \"PlatformCameraDevice\"(" + std::to_string(line) + ")";
}

void LogError(const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    // The level is tested first so that nothing is formatted for a disabled logger. The text goes
    // through "%s", so a percent sign in an exception message is not read as a format.
    if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
        tqsdk::WriteRecord(logger, tqsdk::LOG_ERROR, "PlatformCameraDevice", 0,
                           "virtual void kiv::PlatformCameraDevice::PlatformCameraController::OnSample("
                           "KZTCapture::Sample &)",
                           "%s", text);
}

// Takes a reference of its own before wrapping the image, so the caller's reference is untouched
// and the deleter gives back exactly the one added here.
ColourDepthRings::ImagePtr Hold(KZTImage* image) {
    AddImageRef(image);
    return ColourDepthRings::ImagePtr(image, SdkReleaser{});
}

// The back end over its SDK interface; the adapter's release releases it.
class BackendAdapter final : public camera::PlatformBackend {
  public:
    // Takes over the caller's reference without adding one; the destructor gives it back. Whoever
    // passes the pointer must not release it as well.
    explicit BackendAdapter(KZTPlatformCameraBase* backend) : m_backend(backend) {}
    ~BackendAdapter() override { m_backend->Release(); }

    std::vector<camera::Profile> StreamProfiles() override {
        std::vector<camera::Profile> out;
        StreamProfile p{};
        // The back end gives no count: profiles are asked for by rising index until the first
        // negative status, which ends the list.
        for (int32_t i = 0; m_backend->QueryStreamProfile(i, &p) >= 0; ++i) out.push_back(FromSdk(p));
        return out;
    }
    bool OffersStreamProfile(const camera::Profile& colour) override {
        const StreamProfile wanted = ToSdk(colour);
        StreamProfile p;
        for (int32_t i = 0;; ++i) {
            // Cleared on each round, so bytes the back end does not write cannot carry over from
            // the previous profile and spoil the byte comparison.
            std::memset(&p, 0, sizeof p);
            if (m_backend->QueryStreamProfile(i, &p) < 0) return false;
            if (SameProfile(p, wanted)) return true;
        }
    }
    // Defined further down, after Callback is complete: passing it to the SDK needs the conversion
    // to its Handler base, which the compiler cannot do on a forward declaration.
    int32_t StartStreaming(const camera::Profile& colour, Callback* callback) override;
    void StopStreaming() override { m_backend->StopStreaming(); }
    int32_t QueryPropertyInfo(uint32_t property, void* info) override {
        return m_backend->QueryPropertyInfo(static_cast<KZTCapture::Device::Property>(property),
                                            static_cast<KZTCapture::Device::PropertyInfo*>(info));
    }
    int32_t QueryProperty(uint32_t property, float* value) override {
        return m_backend->QueryProperty(static_cast<KZTCapture::Device::Property>(property), value);
    }
    int32_t QueryPropertyAuto(uint32_t property, int32_t* automatic, float* value) override {
        return m_backend->QueryPropertyAuto(static_cast<KZTCapture::Device::Property>(property), automatic, value);
    }
    int32_t SetPropertyAuto(uint32_t property, int32_t automatic, float value) override {
        return m_backend->SetPropertyAuto(static_cast<KZTCapture::Device::Property>(property), automatic, value);
    }
    int32_t SetProperty(uint32_t property, float value) override {
        return m_backend->SetProperty(static_cast<KZTCapture::Device::Property>(property), value);
    }

    KZTPlatformCameraBase* Sdk() const { return m_backend; }

  private:
    KZTPlatformCameraBase* m_backend;
};

void LogWarning(const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
        tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "PlatformCameraActiveStreamClient", 36,
                           "long kiv::PlatformCameraActiveStreamClient::PlatformCameraBufferCallback::SafeExecute("
                           "std::function<void ()>)",
                           "%s", text);
}

}  // namespace

}  // namespace kiv

// The back end's handler for one stream client: colour samples to the device's sample entry, error
// notices to the device's service message. A failure inside is logged and goes no further: the back
// end's threads never see it.
class kiv::camera::PlatformBackend::Callback final : public KZTPlatformCameraControl::Handler {
  public:
    Callback(std::shared_ptr<StreamClientHandler> handler, DeviceEntries entries)
        : m_handler(std::move(handler)), m_entries(std::move(entries)) {}
    ~Callback() = default;

    void OnSample(KZTCapture::Sample& sample) override {
        // Guard wraps the whole hand-over because this runs on a thread of the back end. Without a
        // sample entry the sample is simply ignored.
        Guard([&] {
            if (m_entries.sample) m_entries.sample(&sample);
        });
    }
    void OnError() override {
        Guard([&] {
            // The notice holds its own share of the handler, so it stays valid while it waits in a
            // queue, even if this callback is destroyed first. It has its own Guard because it may
            // run long after the outer one has returned.
            std::function<void()> notify = [handler = m_handler] {
                Guard([&] { NotifyStreamMessage(*handler, 1); });
            };
            // With an error entry the notice is handed on and runs in order with the samples
            // queued there; without one it runs at once on the calling thread.
            if (m_entries.error) m_entries.error(std::move(notify));
            else notify();
        });
    }

  private:
    template <class Body>
    static void Guard(Body body) {
        try {
            body();
        } catch (const std::exception& e) {
            LogWarning(e.what());
        }
    }

    std::shared_ptr<StreamClientHandler> m_handler;
    DeviceEntries m_entries;
};

namespace kiv {

namespace camera {

std::shared_ptr<PlatformBackend::Callback> MakeBufferCallback(std::shared_ptr<StreamClientHandler> handler,
                                                              DeviceEntries entries) {
    return std::make_shared<PlatformBackend::Callback>(std::move(handler), std::move(entries));
}

KZTBase* MakePlatformCameraProjection(std::function<std::vector<unsigned char>()> record, bool mirror) {
    return new hx7::HX7QueriableProjection(std::move(record), KZTFourCC("SLZS"), mirror);
}

}  // namespace camera

namespace {

// The profile is set first, and a refusal is returned without starting anything. The caller sees
// one status for both steps, negative on failure.
int32_t BackendAdapter::StartStreaming(const camera::Profile& colour, Callback* callback) {
    const kztStatus selected = m_backend->SetStreamProfile(ToSdk(colour));
    if (selected < 0) return selected;
    return m_backend->StartStreaming(callback);
}

}  // namespace

KZTPlatformCameraControl::Handler* HandlerOf(camera::PlatformBackend::Callback* callback) { return callback; }

// Hands one reference of the SDK back end to the adapter; it is released when the last shared
// pointer to the adapter goes.
std::shared_ptr<camera::PlatformBackend> AdaptPlatformBackend(KZTPlatformCameraBase* backend) {
    return std::make_shared<BackendAdapter>(backend);
}

// ---- Tolerance and rings --------------------------------------------------------------------------

std::optional<int64_t> DepthTolerance(float minimumRate, float maximumRate) {
    // A minimum of 0 would divide by zero; the maximum stands in, and without either nothing pairs.
    const float rate = minimumRate > 0.0f ? minimumRate : maximumRate;
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    // An infinite rate is refused too, since it would give a tolerance of 0.
    if (!(rate > 0.0f) || !std::isfinite(rate)) return std::nullopt;
    // Half a frame period at ten million ticks per second. For 30 fps, 10000000 / 60 gives 166666
    // ticks: an image further away than that lies closer to a neighbouring frame.
    return static_cast<int64_t>(10000000.0f / (2.0f * rate));
}

// Fills the first empty slot, or else replaces the image with the smallest time stamp, whose
// reference goes with it. Slots are therefore in no time order, and readers must search all of
// them. The caller holds the lock of the ring.
void ColourDepthRings::Store(ImagePtr* slots, size_t count, KZTImage* image) {
    ImagePtr held = Hold(image);
    size_t oldest = count;
    for (size_t i = 0; i < count; ++i) {
        if (!slots[i]) {
            slots[i] = std::move(held);
            return;
        }
        // The first test makes the first filled slot the starting candidate; among equal time
        // stamps the lower slot is replaced.
        if (oldest == count || slots[i]->QueryTimeStamp() < slots[oldest]->QueryTimeStamp()) oldest = i;
    }
    slots[oldest] = std::move(held);
}

void ColourDepthRings::StoreColour(KZTImage* image) {
    std::lock_guard lock(m_colourLock);
    Store(m_colour.data(), m_colour.size(), image);
}

void ColourDepthRings::StoreDepth(KZTImage* image) {
    std::lock_guard lock(m_depthLock);
    Store(m_depth.data(), m_depth.size(), image);
}

void ColourDepthRings::Reset() {
    // The only place that holds both ring locks at once, depth before colour. The other methods
    // hold one at a time; code that ever needs both must keep this order.
    std::lock_guard depth(m_depthLock);
    for (auto& slot : m_depth) slot.reset();
    std::lock_guard colour(m_colourLock);
    for (auto& slot : m_colour) slot.reset();
}

// Searches from the oldest colour image. With a tolerance of 166666 and colour at 1000000, depth
// at 900000 makes a pair. Depth at 700000 alone gives no pair yet and keeps the colour. Depth at
// 1200000 drops the colour, and the loop tries the next oldest. The loop ends because each further
// round has given up a colour image.
std::optional<std::pair<ColourDepthRings::ImagePtr, ColourDepthRings::ImagePtr>> ColourDepthRings::NextPair(
    int64_t tolerance) {
    for (;;) {
        ImagePtr colour;
        size_t colourSlot = 0;
        {
            std::lock_guard lock(m_colourLock);
            for (size_t i = 0; i < m_colour.size(); ++i)
                if (m_colour[i] && (!colour || m_colour[i]->QueryTimeStamp() < colour->QueryTimeStamp()))
                    colour = m_colour[i], colourSlot = i;
        }
        // An empty colour ring means there is nothing to pair; this is also how the loop ends
        // after the last colour image was dropped.
        if (!colour) return std::nullopt;
        const int64_t c = colour->QueryTimeStamp();
        ImagePtr depth;
        int64_t nearest = 0, latest = 0;
        {
            std::lock_guard lock(m_depthLock);
            for (const ImagePtr& d : m_depth) {
                if (!d) continue;
                const int64_t t = d->QueryTimeStamp();
                // nearest is signed: positive when the depth image is older than the colour,
                // negative when it is newer. Distances are compared by magnitude; the sign is
                // needed below to tell whether waiting can help.
                if (!depth || std::llabs(c - t) < std::llabs(nearest)) depth = d, nearest = c - t;
                latest = std::max(latest, t);
            }
        }
        // The colour lock was given up during the depth search, so the slot may have been refilled
        // by StoreColour. It is cleared only if it still holds the image that was examined.
        auto drop = [&] {
            std::lock_guard lock(m_colourLock);
            if (m_colour[colourSlot] == colour) m_colour[colourSlot].reset();
        };
        // The colour image stays in its slot, as its depth partner may still arrive.
        if (!depth) return std::nullopt;
        if (std::llabs(nearest) <= tolerance) {
            // Only the colour image leaves its ring. The depth image stays, so that it can partner
            // another colour image or a photo.
            drop();
            return std::make_pair(colour, depth);
        }
        // Too far from its nearest depth image: dropped when no later depth image can come closer.
        if (nearest < 0 || latest > c + tolerance) {
            drop();
            continue;
        }
        // All depth images are too old and none lies beyond the window: the colour image is kept
        // and a later call tries again.
        return std::nullopt;
    }
}

// Finds the depth image for a photo taken at time `at`. The answer is either an image, or none
// together with a flag telling whether a later depth image could still fit; an empty ring says
// wait.
ColourDepthRings::Nearest ColourDepthRings::NearestDepth(int64_t at, int64_t tolerance) {
    std::lock_guard lock(m_depthLock);
    ImagePtr nearest, firstAfter;
    int64_t d = 0;
    for (const ImagePtr& image : m_depth) {
        if (!image) continue;
        const int64_t t = image->QueryTimeStamp();
        if (!nearest || std::llabs(at - t) < std::llabs(d)) nearest = image, d = at - t;
        // The earliest depth image at or after the photo is kept apart from the nearest, which may
        // be an older one. It shows whether the depth stream has already moved past the photo.
        if (t >= at && (!firstAfter || t < firstAfter->QueryTimeStamp())) firstAfter = image;
    }
    // With a tolerance of 166666 and a photo at 1000000, depth at 1100000 is returned. Depth at
    // 700000 alone says wait. Depth at 700000 and 1400000 says give up, because the stream has
    // passed 1166666 without a match.
    if (nearest && std::llabs(d) <= tolerance) return {nearest, false};
    if (nearest && d < 0) return {nullptr, false};
    if (firstAfter && firstAfter->QueryTimeStamp() > at + tolerance) return {nullptr, false};
    return {nullptr, true};
}

// ---- Photo control --------------------------------------------------------------------------------

PlatformCameraController::PlatformCameraController(PhotoFunction photo, ProjectionFunction projection,
                                                   std::shared_ptr<camera::PlatformBackend> backend,
                                                   KZTPlatformCameraBase* sdkBackend)
    : m_photo(std::move(photo)),
      m_projection(std::move(projection)),
      m_backend(std::move(backend)),
      m_sdkBackend(sdkBackend) {}

// Waits for photos still out, since an answer calls m_photo, which works on the device that made
// this controller. As long as answers keep coming the wait goes on; it ends after one kPhotoWait
// without any.
PlatformCameraController::~PlatformCameraController() {
    auto clock = platform::clock();
    auto pending = [&] {
        std::lock_guard lock(m_lock);
        return m_pending.size();
    };
    for (size_t left = pending(); left != 0; left = pending()) {
        std::unique_lock lock(m_answerMutex);
        // pending() takes m_lock while m_answerMutex is held. TakeOldest therefore lets go of
        // m_lock before it takes m_answerMutex; nesting them there would allow a deadlock.
        if (!clock->waitFor(lock, m_answered, kPhotoWait, [&] { return pending() < left; })) break;
    }
    // Photos the camera never answered are answered here, so that no application waits for ever.
    std::deque<KZTPlatformCameraControl::Handler*> unanswered;
    {
        std::lock_guard lock(m_lock);
        unanswered.swap(m_pending);
    }
    // The queue was swapped out first, so the handlers are called without m_lock and may call back
    // into this object without blocking on it.
    for (KZTPlatformCameraControl::Handler* handler : unanswered) handler->OnError();
}

void* PlatformCameraController::QueryInstance(uint32_t cuid) {
    // The cast picks the control interface before the pointer becomes a void*. This object is also
    // a photo handler, so its plain address need not be that of the control part.
    if (cuid == 0 || cuid == KZTPlatformCameraControl::CUID || cuid == KZTPlatformCameraControl::CUID_EX)
        return static_cast<KZTPlatformCameraControl*>(this);
    return nullptr;
}

kztStatus PlatformCameraController::QueryPhotoProfile(int32_t index, StreamProfile* profile) {
    std::lock_guard lock(m_lock);
    if (!m_sdkBackend) return KZT_STATUS_ITEM_UNAVAILABLE;
    return m_sdkBackend->QueryPhotoProfile(index, profile);
}

kztStatus PlatformCameraController::TakePhoto(const StreamProfile& profile, KZTPlatformCameraControl::Handler* handler) {
    if (!handler || !m_sdkBackend) return KZT_STATUS_ITEM_UNAVAILABLE;
    {
        std::lock_guard lock(m_lock);
        // Queued before the back end is asked, because the answer can arrive on another thread, or
        // even inside the call, before TakePhoto returns. The controller passes itself as handler
        // and forwards each answer to the oldest entry.
        m_pending.push_back(handler);
    }
    const kztStatus status = m_sdkBackend->TakePhoto(profile, this);
    if (status < 0) {
        // Withdrawn: the newest entry of this handler, unless its answer came after all.
        std::lock_guard lock(m_lock);
        // Searched from the back because one handler may have several photos out. With A, B, A
        // queued, a refusal removes the last A and leaves A, B, so the earlier photo keeps its
        // place.
        for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it)
            if (*it == handler) {
                // A reverse iterator's base() points one element past it; stepping on first makes
                // base() name the element itself, as erase needs.
                m_pending.erase(std::next(it).base());
                break;
            }
    }
    return status;
}

// Accepts only a profile equal in every byte to one the back end lists. The projection is made
// rectified unless the profile carries the unrectified bit; a failure while building it is
// answered with null.
KZTProjection* PlatformCameraController::CreatePhotoProjection(const StreamProfile& profile) {
    StreamProfile offered;
    for (int32_t i = 0;; ++i) {
        std::memset(&offered, 0, sizeof offered);
        if (QueryPhotoProfile(i, &offered) < 0) return nullptr;
        if (SameProfile(offered, profile)) break;
    }
    if (!m_projection) return nullptr;
    return SafeExecute<KZTProjection*, nullptr>([&]() -> KZTProjection* {
        return m_projection(offered.width, offered.height, (offered.options & kOptionUnrectified) == 0);
    });
}

// Answers carry no mark of the request they belong to, so they are matched in order: the first
// photo asked for gets the first answer, whether a sample or an error.
KZTPlatformCameraControl::Handler* PlatformCameraController::TakeOldest() {
    KZTPlatformCameraControl::Handler* handler = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (m_pending.empty()) return nullptr;
        handler = m_pending.front();
        m_pending.pop_front();
    }
    {
        // Taken and dropped at once on purpose. The destructor tests the count under this mutex;
        // passing through it means the destructor is either before its test or already asleep, so
        // the notification below cannot fall between the two.
        std::lock_guard lock(m_answerMutex);
    }
    m_answered.notify_all();
    return handler;
}

void PlatformCameraController::OnSample(KZTCapture::Sample& sample) {
    if (!m_photo) return;
    KZTPlatformCameraControl::Handler* handler = TakeOldest();
    if (!handler) return;
    // m_photo runs before the handler so that the sample can be given its depth image and
    // projection first. The handler is already off the queue, so on either path it is called once.
    try {
        m_photo(sample);
    } catch (const std::exception& e) {
        // Its photo is lost; the application still hears of it.
        LogError(e.what());
        handler->OnError();
        return;
    }
    handler->OnSample(sample);
}

void PlatformCameraController::OnError() {
    if (KZTPlatformCameraControl::Handler* handler = TakeOldest()) handler->OnError();
}

// ---- Sample hand-off ----------------------------------------------------------------------------

SampleHandOff::SampleHandOff(std::function<void(KZTCapture::Sample&)> deliver)
    : m_deliver(std::move(deliver)), m_thread([this] { Run(); }) {}

SampleHandOff::~SampleHandOff() { Stop(); }

namespace {
void ReleaseAll(KZTCapture::Sample& sample) {
    for (KZTImage*& image : sample.images)
        if (image) image->Release(), image = nullptr;
}
}  // namespace

// Lets the back end's thread return at once: the sample is copied with a reference on each image
// and delivered later by Run. The caller keeps its own references.
void SampleHandOff::Post(KZTCapture::Sample& sample) {
    Item held{sample, nullptr};
    for (KZTImage* image : held.sample.images)
        if (image) AddImageRef(image);
    KZTCapture::Sample dropped{};
    {
        std::lock_guard lock(m_lock);
        // After Stop nobody would empty the queue, so the references just taken are given back
        // through `dropped`.
        if (m_stopped) {
            dropped = held.sample;
        } else {
            // Only samples give way; an error notice is never dropped.
            const size_t samples = static_cast<size_t>(
                std::count_if(m_queue.begin(), m_queue.end(), [](const Item& item) { return !item.notify; }));
            // At most four samples wait. A fifth pushes out the oldest, so a slow reader gets
            // recent frames. Notices are not counted and keep their place among the samples.
            if (samples >= 4) {
                const auto oldest = std::find_if(m_queue.begin(), m_queue.end(), [](const Item& item) { return !item.notify; });
                dropped = oldest->sample;
                m_queue.erase(oldest);
            }
            m_queue.push_back(held);
        }
    }
    // Done after the lock is gone, since the last release of an image may run SDK code. With
    // nothing dropped every slot is null and this does nothing.
    ReleaseAll(dropped);
    m_signal.notify_one();
}

void SampleHandOff::Post(std::function<void()> notify) {
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        m_queue.push_back({KZTCapture::Sample{}, std::move(notify)});
    }
    m_signal.notify_one();
}

// May be called again: the second call finds the thread joined and the queue empty. It must not be
// called from a delivered sample or notice, as the thread would then join itself.
void SampleHandOff::Stop() {
    {
        std::lock_guard lock(m_lock);
        m_stopped = true;
    }
    m_signal.notify_one();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard lock(m_lock);
    // Run leaves as soon as it sees the flag, even with items waiting. Their image references are
    // returned here, and waiting notices are discarded without being run.
    for (Item& item : m_queue) ReleaseAll(item.sample);
    m_queue.clear();
}

void SampleHandOff::Run() {
    for (;;) {
        Item item{};
        {
            std::unique_lock lock(m_lock);
            m_signal.wait(lock, [&] { return m_stopped || !m_queue.empty(); });
            // Tested before the queue, so stopping wins over waiting items.
            if (m_stopped) return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Delivery runs without the lock, so Post never waits for a slow reader. An exception is
        // logged and the thread goes on with the next item.
        try {
            if (item.notify) item.notify();
            else m_deliver(item.sample);
        } catch (const std::exception& e) {
            LogWarning(e.what());
        }
        // Reached after a failure as well, so the references taken in Post are always returned.
        // For a notice the slots are null.
        ReleaseAll(item.sample);
    }
}

// ---- Device -----------------------------------------------------------------------------------------

PlatformCameraDevice::PlatformCameraDevice(std::shared_ptr<ICamera> camera,
                                           std::shared_ptr<CaptureDeviceBase> captureDevice,
                                           const KZTCapture::DeviceInfo& info, KZTSession& session,
                                           KZTSchedulerService* scheduler, int32_t clientType)
    : Device(std::move(camera), captureDevice, info, session, scheduler, clientType),
      m_platformCaptureDevice(std::move(captureDevice)),
      m_sessionRef(session),
      m_samples([this](KZTCapture::Sample& sample) { OnSample(sample); }) {}

// The order matters: samples stop first, then the connection, then outstanding photos are waited
// for while the rings, projections and back end they use still exist. Only then are these
// released.
PlatformCameraDevice::~PlatformCameraDevice() {
    m_samples.Stop();  // a no-op after the most derived class stopped it
    Disconnect();
    PlatformCameraController* controller = nullptr;
    {
        std::lock_guard lock(m_controllerLock);
        // Taken out under the lock but released outside it, because the controller's destructor
        // can wait for seconds and a concurrent QueryInstance should not be held up that long.
        controller = std::exchange(m_controller, nullptr);
    }
    if (controller) controller->Release();  // waits for outstanding photos
    m_rings.Reset();
    {
        std::lock_guard lock(m_stateLock);
        m_photoProjections.clear();
    }
    m_platformCaptureDevice.reset();
    m_backend.reset();
}

void* PlatformCameraDevice::QueryInstance(uint32_t cuid) {
    if (cuid != KZTPlatformCameraControl::CUID && cuid != KZTPlatformCameraControl::CUID_EX)
        return Device::QueryInstance(cuid);
    // The photo control is made on the first request and kept until the device goes, so later
    // requests get the same object. It is offered only if the base offers the platform camera
    // interface.
    return SafeExecute<void*, nullptr>([&]() -> void* {
        std::lock_guard lock(m_controllerLock);
        if (!Device::QueryInstance(KZTPlatformCamera::CUID)) return nullptr;
        if (!m_controller)
            m_controller = new PlatformCameraController(
                [this](KZTCapture::Sample& sample) { OnPlatformCameraPhoto(sample); },
                [this](int32_t width, int32_t height, bool rectified) {
                    return BuildProjection(width, height, rectified);
                },
                m_backend, m_sdkBackend);
        return static_cast<KZTPlatformCameraControl*>(m_controller);
    });
}

kztStatus PlatformCameraDevice::SetStreamProfileSet(KZTCapture::Device::StreamProfileSet* set) {
    if (!set) return Device::SetStreamProfileSet(set);
    uint32_t mask = 0;
    bool syncAsked = false;
    for (int i = 0; i < 8; ++i) {
        const StreamProfile& p = set->profiles[i];
        // An entry with no width, height or format counts as not requested. With only entries 0
        // and 1 filled the mask becomes 0x3.
        if (p.width || p.height || p.format) mask |= 1u << i;
        syncAsked |= (p.options & kOptionSync) != 0;
    }
    const StreamProfile& depth = set->profiles[1];
    // The pairing mode is in place before the streams start: their first frames already arrive while
    // the set is being made, and would otherwise reach reads unpaired.
    bool oldDepthStreaming = false, oldStrongSync = false;
    std::optional<int64_t> oldTolerance;
    {
        std::lock_guard lock(m_stateLock);
        oldDepthStreaming = m_depthStreaming;
        oldTolerance = m_tolerance;
        oldStrongSync = m_strongSync;
        // Kept apart from strong sync, since photos are given a depth partner whenever depth
        // streams, with or without pairing.
        m_depthStreaming = (mask & kDepth) != 0;
        m_tolerance = DepthTolerance(depth.frameRateMin, depth.frameRateMax);
        // Pairing needs exactly colour and depth, the sync bit on at least one entry, and a usable
        // depth rate. Any further stream turns it off, because paired reads deliver only these
        // two.
        m_strongSync = mask == (kColour | kDepth) && syncAsked && m_tolerance.has_value();
    }
    // Images of the earlier profiles must not become partners of frames from the new ones.
    m_rings.Reset();
    const kztStatus status = Device::SetStreamProfileSet(set);
    if (status < 0) {
        // Frames may have been stored under the new mode while the call was failing; they go
        // before the old mode returns.
        m_rings.Reset();
        std::lock_guard lock(m_stateLock);
        m_depthStreaming = oldDepthStreaming;
        m_tolerance = oldTolerance;
        m_strongSync = oldStrongSync;
        return status;
    }
    RemakePhotoProjections();
    return status;
}

// Builds one projection for each photo profile, in the back end's order, so that
// AttachPhotoProjection can use a profile's index for both lists. They are made ahead of time, so
// taking a photo does not have to build them.
void PlatformCameraDevice::RemakePhotoProjections() {
    if (!m_sdkBackend) return;
    std::vector<std::shared_ptr<KZTBase>> made;
    StreamProfile photo;
    for (int32_t i = 0;; ++i) {
        std::memset(&photo, 0, sizeof photo);
        if (m_sdkBackend->QueryPhotoProfile(i, &photo) < 0) break;
        // A failure leaves its entry empty: that photo profile's depth goes without a projection.
        auto* projection = static_cast<KZTBase*>(SafeExecute<void*, nullptr>([&]() -> void* {
            return CreatePlatformCameraProjection(photo.width, photo.height, (photo.options & kOptionUnrectified) == 0);
        }));
        made.emplace_back(projection, SdkReleaser{});
    }
    std::lock_guard lock(m_stateLock);
    // After the swap `made` holds the old set. It was declared before the lock and so is destroyed
    // after it, which releases the old projections without m_stateLock.
    m_photoProjections.swap(made);
}

KZTBase* PlatformCameraDevice::CreatePlatformCameraProjection(int32_t width, int32_t height, bool rectified) {
    // The session's address serves as the client id. The mirror mode is read at this moment and
    // does not follow later changes in the projection made.
    return camera::CreatePlatformCameraProjection(CameraObject(), m_platformCaptureDevice,
                                                  reinterpret_cast<uintptr_t>(&m_sessionRef), MirrorMode(), width,
                                                  height, rectified);
}

// Turns a serializable record into a real projection: the record is attached to the session's
// metadata, and CreateSerializable builds the KZTProjection from its id. The caller owns the
// result; a failed step throws.
KZTProjection* PlatformCameraDevice::BuildProjection(int32_t width, int32_t height, bool rectified) {
    static constexpr char kFunction[] = "lambda []()->KZTProjection *::operator()()->KZTProjection *";
    ScopeLog trace(kFunction);
    std::unique_ptr<KZTBase, SdkReleaser> made(CreatePlatformCameraProjection(width, height, rectified));
    auto* serializable =
        made ? static_cast<KZTSerializableService*>(made->QueryInstance(KZTSerializableService::CUID)) : nullptr;
    if (!serializable) camera::ThrowStatus(Located(kFunction, 615), KZT_STATUS_INIT_FAILED);
    // A named local, so the record stays attached until CreateSerializable has read it and is
    // cleaned up on every way out, a throw included.
    AttachedMetadata attached(m_sessionRef, *serializable);
    auto* metadata = static_cast<KZTMetadata*>(m_sessionRef.QueryInstance(KZTMetadata::CUID));
    if (!metadata) camera::ThrowStatus(Located(kFunction, 622), KZT_STATUS_INIT_FAILED);
    void* projection = nullptr;
    const kztStatus created =
        metadata->CreateSerializable(static_cast<uint32_t>(attached.GetProjectionUID()), KZTProjection::CUID, &projection);
    if (created < KZT_STATUS_NO_ERROR) camera::ThrowStatus(Located(kFunction, 628), created);
    return static_cast<KZTProjection*>(projection);
}

// The projection holds the capture device weakly, so an application that keeps an image for long
// does not keep the device alive.
Device::ProjectionPtr PlatformCameraDevice::CreateQueriableProjection() {
    // Kept once fetched, as the plain device's: every depth frame serialises it under the device
    // lock, and a service call per frame made the service drop most depth frames.
    return ProjectionPtr(new hx7::HX7QueriableProjection(
        [device = std::weak_ptr<CaptureDeviceBase>(m_platformCaptureDevice)] { return camera::ProjectionData(device); },
        KZTFourCC("SLZS"), MirrorMode() != 0, true));
}

bool PlatformCameraDevice::StrongSync() const {
    std::lock_guard lock(m_stateLock);
    return m_strongSync;
}

void PlatformCameraDevice::OnDepthImage(KZTImage* depth) {
    if (!depth) return;
    // Stored before the count is raised: a photo woken by the new count must find this image in
    // the ring.
    m_rings.StoreDepth(depth);
    {
        std::lock_guard lock(m_depthMutex);
        ++m_depthCount;
    }
    m_depthArrived.notify_all();
}

// Returns a new image with one reference for the caller, or null if creating or copying fails.
// Time stamp, stream type and group are set separately so that the copy can stand in for its
// source when matched.
KZTImage* CopyWithSyncGroup(KZTSession& session, KZTImage* image) {
    KZTImage::ImageInfo info = image->QueryInfo();
    KZTImage* copy = session.CreateImage(&info, nullptr);
    if (!copy) return nullptr;
    if (copy->CopyImage(image) < KZT_STATUS_NO_ERROR) {
        copy->Release();
        return nullptr;
    }
    copy->SetTimeStamp(image->QueryTimeStamp());
    copy->SetStreamType(image->QueryStreamType());
    // The copy belongs to the same group of streams as its source.
    uint32_t group = 0;
    // The size is checked before reading, so an entry of another size is not taken for a group. If
    // the read fails too, the copy simply carries none.
    if (KZTMetadata* metadata = MetadataOf(image);
        metadata && metadata->QueryBufferSize(kMetaSyncGroup) == static_cast<int32_t>(sizeof group) &&
        metadata->QueryBuffer(kMetaSyncGroup, reinterpret_cast<uint8_t*>(&group), sizeof group) >= KZT_STATUS_NO_ERROR)
        AttachSyncGroup(copy, group);
    return copy;
}

void PlatformCameraDevice::DeliverPair(uint32_t streams, const std::shared_ptr<ISample>& target) {
    std::optional<int64_t> tolerance;
    {
        std::lock_guard lock(m_stateLock);
        tolerance = m_tolerance;
    }
    // Pairing may have been switched off since the caller looked; without a tolerance nothing can
    // be matched.
    if (!tolerance) return;
    const auto pair = m_rings.NextPair(*tolerance);
    if (!pair) return;
    // Borrows the images without adding references. `pair` keeps them alive until the call below
    // has returned.
    KZTCapture::Sample both{};
    both.images[camera::SlotOf(kColour)] = pair->first.get();
    both.images[camera::SlotOf(kDepth)] = pair->second.get();
    // Each pair gets the next group number, so its colour and depth are marked as belonging
    // together and apart from every other pair.
    Device::FillSampleFromSample(streams & (kColour | kDepth), target, both, m_pairGroup++);
}

void PlatformCameraDevice::FillSampleFromSample(uint32_t streams, const std::shared_ptr<ISample>& target,
                                                KZTCapture::Sample& sample, SyncGroup group) {
    KZTImage* colour = sample.images[camera::SlotOf(kColour)];
    // Anything that is not a colour sample under strong sync takes the base's path. A paired
    // colour image goes to the ring instead and reaches the read only through DeliverPair.
    if (!StrongSync() || !(streams & kColour) || !colour) return Device::FillSampleFromSample(streams, target, sample, group);
    m_rings.StoreColour(colour);
    DeliverPair(streams, target);
}

void PlatformCameraDevice::FillSampleFromBuffer(uint32_t streams, const std::shared_ptr<ISample>& target,
                                                const std::vector<camera::FramePlane>& infos, const FrameCaps& caps,
                                                const unsigned char* data, SyncGroup group) {
    if (StrongSync() && (streams & kDepth)) {
        // Depth reaches a read only with its colour partner: a depth image imported on its own
        // would join whatever colour the read's sample already holds.
        for (const camera::FramePlane& plane : infos) {
            if (plane.streamType != kDepth) continue;
            KZTImage::ImageInfo info{static_cast<int32_t>(plane.width), static_cast<int32_t>(plane.height),
                                     static_cast<KZTImage::PixelFormat>(plane.pixelFormat), 0};
            KZTImage* image = m_sessionRef.CreateImage(&info, nullptr);
            if (!image) continue;
            KZTImage::ImageData planes{};
            planes.format = info.format;
            // ImageData wants a writable plane pointer, hence the cast. The plane starts at its
            // own offset within the shared buffer.
            planes.planes[0] = const_cast<unsigned char*>(data) + plane.offset;
            planes.pitches[0] = static_cast<int32_t>(plane.pitch);
            // Only a fully imported image gets its time stamp and enters the ring; a failed one is
            // skipped and the remaining planes are still tried.
            if (image->ImportData(&planes, 0) >= KZT_STATUS_NO_ERROR) {
                image->SetTimeStamp(plane.timeStamp);
                image->SetStreamType(KZTCapture::STREAM_TYPE_DEPTH);
                if (group) AttachSyncGroup(image, *group);
                OnDepthImage(image);
            }
            // Gives back the creation reference on both paths; the ring took its own in
            // StoreDepth.
            image->Release();
        }
        // Tried once for the buffer. If colour has not come yet, the depth image waits in the ring
        // and the colour's arrival calls DeliverPair again.
        DeliverPair(streams, target);
        return;
    }
    // Without pairing, the read gets its images directly, and a copy of the depth image goes to
    // the ring only so that later photos can find a partner.
    Device::FillSampleFromBuffer(streams, target, infos, caps, data, group);
    if (!(streams & kDepth)) return;
    KZTCapture::Sample lent{};
    target->GetImages(kDepth, &lent);
    KZTImage* depth = lent.images[camera::SlotOf(kDepth)];
    if (!depth) return;
    if (KZTImage* copy = CopyWithSyncGroup(m_sessionRef, depth)) {
        OnDepthImage(copy);
        copy->Release();  // the ring holds its own
    }
    // GetImages handed out a reference, which is returned here whether or not the copy succeeded.
    depth->Release();
}

// Adds the nearest depth image, with the photo's own projection, to a colour photo. The photo goes
// on without depth if depth is not streaming, the sample already has some, the rate gives no
// tolerance, or no partner comes in time.
void PlatformCameraDevice::OnPlatformCameraPhoto(KZTCapture::Sample& sample) {
    std::optional<int64_t> tolerance;
    {
        std::lock_guard lock(m_stateLock);
        if (!m_depthStreaming) return;
        tolerance = m_tolerance;
    }
    KZTImage* colour = sample.images[camera::SlotOf(kColour)];
    if (!colour || sample.images[camera::SlotOf(kDepth)] || !tolerance) return;
    const int64_t at = colour->QueryTimeStamp();
    auto clock = platform::clock();
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard lock(m_depthMutex);
            // The count is read before the ring is searched. An image that arrives between search
            // and wait then changes it, so the wait ends at once and the ring is searched again.
            seen = m_depthCount;
        }
        const ColourDepthRings::Nearest nearest = m_rings.NearestDepth(at, *tolerance);
        if (nearest.depth) {
            // A copy is used because its projection is replaced below; the ring's image may still
            // partner other frames and must keep its own.
            KZTImage* copy = CopyWithSyncGroup(m_sessionRef, nearest.depth.get());
            if (!copy) return;
            // The caller's sample holds the copy from here.
            sample.images[camera::SlotOf(kDepth)] = copy;
            std::vector<std::shared_ptr<KZTBase>> projections;
            {
                std::lock_guard lock(m_stateLock);
                // Copying the shared pointers keeps this set alive if the profiles change
                // meanwhile, and lets the attaching run without the lock.
                projections = m_photoProjections;
            }
            AttachPhotoProjection(copy, colour->QueryInfo(), m_sdkBackend, projections);
            return;
        }
        if (!nearest.wait) return;
        std::unique_lock lock(m_depthMutex);
        // A timeout, one second without a new depth image, ends the search.
        if (!clock->waitFor(lock, m_depthArrived, kDepthWait, [&] { return m_depthCount != seen; })) return;
    }
}

// Looks up the photo's size among the back end's photo profiles and attaches the projection of the
// same index. Failure to get the metadata or to attach throws.
void AttachPhotoProjection(KZTImage* depth, const KZTImage::ImageInfo& photo, KZTPlatformCameraBase* backend,
                           const std::vector<std::shared_ptr<KZTBase>>& projections) {
    static constexpr char kFunction[] = "void kiv::PlatformCameraDevice::OnPlatformCameraPhoto(KZTCapture::Sample &)";
    KZTMetadata* metadata = MetadataOf(depth);
    if (!metadata) camera::ThrowStatus(Located(kFunction, 527) + " QueryInstance<KZTMetadata> failed", KZT_STATUS_INIT_FAILED);
    // The depth image's own projection is the stereo camera's; the photo's replaces it.
    metadata->DetachMetadata(kMetaProjection);
    if (!backend) return;
    StreamProfile profile;
    for (int32_t i = 0;; ++i) {
        std::memset(&profile, 0, sizeof profile);
        if (backend->QueryPhotoProfile(i, &profile) < 0) return;
        // Only width and height are compared, as an image does not carry its profile; the first
        // profile of that size decides.
        if (profile.width != photo.width || profile.height != photo.height) continue;
        const auto index = static_cast<size_t>(i);
        // The list can be shorter than the back end's, for example empty before the first profile
        // set was made, so the index is checked. A missing entry leaves the depth image without a
        // projection.
        const std::shared_ptr<KZTBase> projection = index < projections.size() ? projections[index] : nullptr;
        if (!projection) return;
        const kztStatus attached = metadata->AttachSerializable(kMetaProjection, projection.get());
        if (attached < KZT_STATUS_NO_ERROR) camera::ThrowStatus(Located(kFunction, 557), attached);
        return;
    }
}

VarekDevice::VarekDevice(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
                         const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
                         int32_t clientType)
    : PlatformCameraDevice(std::move(camera), std::move(captureDevice), info, session, scheduler, clientType) {
    auto* face = static_cast<KZTPlatformCamera*>(QueryInstance(KZTPlatformCamera::CUID));
    if (!face) camera::ThrowDeviceFailed("Device failed");
    // The back end starts with one reference, which the adapter takes over below. m_sdkBackend
    // stays a plain pointer and is valid only as long as the adapter lives.
    auto* backend = new (std::nothrow) VarekPlatformCamera(&session, face);
    if (!backend) camera::ThrowDeviceFailed("Device failed");
    m_sdkBackend = backend;
    m_backend = AdaptPlatformBackend(backend);
    camera::DeviceEntries entries;
    // Both entries capture this device and only queue, so the back end's threads do not run the
    // delivery. Samples and notices share one queue and keep their order.
    entries.sample = [this](void* sample) { m_samples.Post(*static_cast<KZTCapture::Sample*>(sample)); };
    entries.error = [this](std::function<void()> notify) { m_samples.Post(std::move(notify)); };
    if (!camera::AttachPlatformBackend(*m_platformCaptureDevice, m_backend, std::move(entries)))
        camera::ThrowDeviceFailed("Device failed");
    // Comes after the back end is attached, because the capture device lists colour profiles only
    // from its back end.
    ReadProfiles();
}

VarekDevice::~VarekDevice() {
    // While this is still the most derived object: no frame or sample calls into a class whose
    // destructor has begun.
    m_samples.Stop();
    // With the hand-off already stopped, whatever the back end still posts while disconnecting is
    // released instead of delivered. The base destructor repeats both calls.
    Disconnect();
}

}  // namespace kiv
