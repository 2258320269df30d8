// The frame provider's streaming work item: one video frame per pass, filled by the device
// wrapper's read, copied through the frame allocator and published with its frame properties.

#include <cmath>

#include "Levels.h"
#include "ProviderKeys.h"
#include "platform/clock.h"
#include "platform/synch.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"
#include "sourceprovider/TqsdkUtils.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Graphics::Imaging;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace level;
using platform::winrt::HString;

namespace {

constexpr char kFile[] = "FrameProviderBase";
// Upper limit, given to the allocator, of frames it may have in use at once.
constexpr UINT32 kOutstandingFrames = 2;

// The frame's time setters take a typed IReference, so the boxed value is queried for that
// interface. Ticks are 100 ns each.
ATL::CComPtr<IReference<TimeSpan>> TimeReference(INT64 ticks) {
    ATL::CComPtr<IInspectable> box = keys::BoxTimeSpan(ticks);
    ATL::CComPtr<IReference<TimeSpan>> reference;
    ThrowIfFailed(box->QueryInterface(hx_uuidof<IReference<TimeSpan>>(), reinterpret_cast<void**>(&reference)));
    return reference;
}

// Truncation toward zero of a value the camera gave, which may be anything.
int32_t Truncate(float value) {
    // Comes first, so the infinities give 0 and not a limit. Finite values are clamped: 3e9 gives
    // INT32_MAX, -3e9 gives INT32_MIN, and 1.9 gives 1.
    if (!std::isfinite(value)) return 0;
    if (value >= 2147483647.0f) return INT32_MAX;
    if (value <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

// Callers change the state first and then call this. Taking and dropping wakeMutex_ makes sure
// that a waiter is either not yet testing its condition or already asleep; without it a
// notification between the test and the sleep would be lost.
void FrameProviderBase::WakeStreaming() {
    { std::lock_guard lock(wakeMutex_); }
    wake_.notify_all();
}

// Starts at most one streaming item for the started state that epoch names. A call while an item
// is running, or with an epoch that is over, has no effect.
void FrameProviderBase::StartStreamingThread(uint64_t epoch) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::StartStreamingThread", frameKind_.View());
    TQSDK_LOG(kInfo, kFile, "Current streaming status for source %S is: %s", frameKind_.View(),
              isStreaming_ ? "streaming" : "Not streaming");
    // A stop takes this lock to end the started state: an item starts before it (and the stop ends
    // it) or not at all.
    std::lock_guard lock(streamingMutex_);
    if (!state_.Current(epoch)) {
        TQSDK_LOG(kInfo, kFile, "The source %S was stopped, no streaming item", frameKind_.View());
        return;
    }
    bool expected = false;
    // Of several callers only the one that turns false into true goes on to queue an item.
    if (!isStreaming_.compare_exchange_strong(expected, true)) return;
    TQSDK_LOG(kTrace, kFile, "Not streamig, so start a new thread, _sourceDescription = %S",
              VideoSourceDescriptionToString(SourceDescription()));
    TQSDK_LOG(kTrace, kFile, "Changed _isStreaming to true");
    TQSDK_LOG(kDebug, kFile, "Resetting stoppedStreamingEvent");
    // Has to happen before the item is queued. Reset later, the event could lose the signal of an
    // item that ended quickly; left set from the last run, it would let a stop return while the
    // new item is still working.
    if (!ResetEvent(stoppedStreamingEvent_)) {
        TQSDK_LOG(kError, kFile, "Failed to reset stoppedStreamingEvent, not starting thread!");
        return;
    }
    // A loop of an earlier start that has not yet seen its stop ends at its next pass.
    const uint64_t generation = ++streamGeneration_;
    if (!QueueWorkItem("StreamingWorkItem", [generation](FrameProviderBase& self) { self.StreamingWorkItem(generation); })) {
        // No item will set the event: the provider is idle again.
        isStreaming_ = false;
        SetEvent(stoppedStreamingEvent_);
    }
}

// Returns once the streaming item has ended. It must not be called from that item, which would
// wait for an event that it sets itself only at its end, nor while holding a lock the item needs,
// such as the wrapper lock.
void FrameProviderBase::StopStreamingThread() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::StopStreamingThread", frameKind_.View());
    TQSDK_LOG(kInfo, kFile, "_isStreaming = %s", isStreaming_ ? "true" : "false");
    // The exchange picks one caller to do the waiting. Any later caller takes publishMutex_ once,
    // which lasts until a frame now being published is out.
    if (!isStreaming_.exchange(false)) {
        // Another caller ended the item and waits for it; a frame it has read may still be on its way.
        std::lock_guard publishing(publishMutex_);
        return;
    }
    // isStreaming_ is already false here, so a loop asleep in one of its waits finds its condition
    // met and ends.
    WakeStreaming();
    TQSDK_LOG(kDebug, kFile, "Waiting for stoppedStreamingEvent");
    if (WaitForSingleObject(stoppedStreamingEvent_, INFINITE) != WAIT_OBJECT_0)
        TQSDK_LOG(kError, kFile, "Timeout while waiting for streaming thread to finish");
    else
        TQSDK_LOG(kDebug, kFile, "Finished waiting for stoppedStreamingEvent successfully");
}

// The allocator is bound to one format and size, so the streaming item needs a new one whenever
// the profile changes. A null description or a negative size throws, which ends the item through
// its outer catch.
ATL::CComPtr<IPerceptionVideoFrameAllocator> FrameProviderBase::CreatePerceptionVideoFrameAllocator(VideoSourceDescription* d) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::CreatePerceptionVideoFrameAllocator", VideoSourceDescriptionToString(d));
    if (!d) throw platform::winrt::NullReferenceException();
    if (d->Width() < 0 || d->Height() < 0) throw platform::winrt::InvalidArgumentException();
    auto factory = GetFactory<IPerceptionVideoFrameAllocatorFactory>(u"Windows.Devices.Perception.Provider.PerceptionVideoFrameAllocator");
    ATL::CComPtr<IPerceptionVideoFrameAllocator> allocator;
    ThrowIfFailed(factory->Create(kOutstandingFrames, static_cast<BitmapPixelFormat>(d->Format()),
                                  Size{static_cast<FLOAT>(d->Width()), static_cast<FLOAT>(d->Height())},
                                  static_cast<BitmapAlphaMode>(d->AlphaMode()), &allocator));
    return allocator;
}

// On success all three outputs are set. On failure only status is, and the caller must not use the
// other two.
bool FrameProviderBase::QueryMirror(bool* mirrored, int32_t* truncated, int32_t* status) {
    // Under the wrapper lock: another provider's stop may release and recreate the device meanwhile.
    TqAutoLock lock(deviceWrapper_->Lock());
    KZTCapture::Device* device = deviceWrapper_->Device();
    if (!device) {
        *status = -202;  // KZT_STATUS_DEVICE_LOST
        return false;
    }
    float value = 0;
    *status = device->QueryProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, &value);
    if (*status < 0) return false;
    *truncated = Truncate(value);
    *mirrored = *truncated == 1;
    return true;
}

// Lets the wrapper write the pixels straight into the locked bitmap of the frame, then stamps the
// times. Times are set only for ISOURCE_STATUS_NO_ERROR; with any other status the caller drops
// the frame. Failures of the bitmap or buffer calls are thrown, not returned.
int32_t FrameProviderBase::GetNewImage(ABI::Windows::Media::IVideoFrame* frame) {
    ATL::CComPtr<ISoftwareBitmap> bitmap;
    ThrowIfFailed(frame->get_SoftwareBitmap(&bitmap));
    ATL::CComPtr<IBitmapBuffer> buffer;
    ThrowIfFailed(bitmap->LockBuffer(BitmapBufferAccessMode_Write, &buffer));
    // Closes the buffer on every way out, a throw included, since the bitmap stays locked until
    // then. It is declared after buffer and before access, so access is released first and buffer
    // is still alive when Close is called.
    struct Unlock {
        IBitmapBuffer* buffer;
        ~Unlock() {
            ATL::CComPtr<IClosable> closable;
            if (SUCCEEDED(buffer->QueryInterface(hx_uuidof<IClosable>(), reinterpret_cast<void**>(&closable)))) closable->Close();
        }
    } unlock{buffer};
    INT32 planes = 0;
    ThrowIfFailed(buffer->GetPlaneCount(&planes));
    // ReadImage gets one pointer and one stride, which can describe a single plane only.
    if (planes != 1) throw platform::winrt::InvalidArgumentException(u"Planar bitmaps are not supported");
    BitmapPlaneDescription plane{};
    ThrowIfFailed(buffer->GetPlaneDescription(0, &plane));
    ATL::CComPtr<IMemoryBufferByteAccess> access;
    ThrowIfFailed(buffer->QueryInterface(hx_uuidof<IMemoryBufferByteAccess>(), reinterpret_cast<void**>(&access)));
    BYTE* data = nullptr;
    UINT32 capacity = 0;
    ThrowIfFailed(access->GetBuffer(&data, &capacity));
    BitmapPixelFormat format = BitmapPixelFormat_Unknown;
    ThrowIfFailed(bitmap->get_BitmapPixelFormat(&format));

    int64_t timeStamp = 0;
    // The plane may begin inside the buffer, so the room left is counted from there: a capacity of
    // 1000 with StartIndex 100 leaves 900 bytes. Height is passed before width.
    const int32_t status = deviceWrapper_->ReadImage(frameKind_.Get(), data + plane.StartIndex, capacity - plane.StartIndex,
                                                     format, plane.Height, plane.Width, plane.Stride, &timeStamp);
    switch (status) {
        case ISOURCE_STATUS_NO_ERROR: {
            ThrowIfFailed(frame->put_SystemRelativeTime(TimeReference(timeStamp)));
            // Read back so that RelativeTime carries the same value the frame now holds as its
            // system time.
            ATL::CComPtr<IReference<TimeSpan>> system;
            ThrowIfFailed(frame->get_SystemRelativeTime(&system));
            ThrowIfFailed(frame->put_RelativeTime(system));
            ThrowIfFailed(frame->put_IsDiscontinuous(false));
            ATL::CComPtr<VideoSourceDescription> current = SourceDescription();
            // Without a current description the duration is 0.
            ThrowIfFailed(frame->put_Duration(TimeReference(current ? current->FrameDuration() : 0)));
            break;
        }
        case ISOURCE_STATUS_STREAM_CONFIG_CHANGED:
            TQSDK_LOG(kTrace, kFile, "ReadImage returned status %s - %S", SourceStatusName(status), frameKind_.View());
            break;
        case ISOURCE_STATUS_SOURCE_NOT_AVAILABLE:
            TQSDK_LOG(kError, kFile, "ReadImage returned status %s - %S", SourceStatusName(status), frameKind_.View());
            break;
        default: break;  // the wrapper has logged the cause
    }
    return status;
}

// Loop of one streaming item: read a frame, copy it through the allocator, add its properties and
// publish it. It runs until it is stopped, a newer item replaces it, an exception reaches the
// outer handlers or no recovery item can be queued. A failed publish costs one frame; a failed
// read leads to a short wait, a recovery item or the next try, depending on the status.
void FrameProviderBase::StreamingWorkItem(uint64_t generation) {
    // True only while this very item should run. Say it was started as generation 1: after a stop
    // and a new start isStreaming_ is true again but the generation is 2, so the old loop still
    // ends.
    auto current = [&] { return isStreaming_ && streamGeneration_ == generation; };
    TQSDK_LOG(kInfo, kFile, "Streaming Thread started");
    try {
        ATL::CComPtr<VideoSourceDescription> d = SourceDescription();
        ATL::CComPtr<IPerceptionVideoFrameAllocator> allocator = CreatePerceptionVideoFrameAllocator(d);
        TQSDK_LOG(kInfo, kFile, "Streaming profile: %S fps", VideoSourceDescriptionToString(d));
        auto frames = GetFactory<ABI::Windows::Media::IVideoFrameFactory>(u"Windows.Media.VideoFrame");
        while (current()) {
            ATL::CComPtr<VideoSourceDescription> latest = SourceDescription();
            // TrySetVideoProfile changes the profile without ending the item, so each pass
            // compares before it makes a frame; frame and allocator must agree in format and size.
            if (!d->Equals(latest)) {
                TQSDK_LOG(kInfo, kFile, "Updating allocator due to streaming profile change from %S to %S",
                          VideoSourceDescriptionToString(d), VideoSourceDescriptionToString(latest));
                d = latest;
                allocator = CreatePerceptionVideoFrameAllocator(d);
            }
            ATL::CComPtr<ABI::Windows::Media::IVideoFrame> frame;
            ThrowIfFailed(frames->CreateWithAlpha(static_cast<BitmapPixelFormat>(d->Format()), d->Width(), d->Height(),
                                                  static_cast<BitmapAlphaMode>(d->AlphaMode()), &frame));
            const int32_t status = GetNewImage(frame);
            if (status == ISOURCE_STATUS_NO_ERROR) {
                // Held from the check to the end of the publish. A caller of StopStreamingThread
                // that takes this mutex after the stop knows that no frame is half way out, and
                // any later pass fails the check.
                std::lock_guard publishing(publishMutex_);
                if (!current()) break;  // stopped during the read
                try {
                    TQSDK_LOG(kDebug, kFile, "About to publish NEW video frame back to MS Service - %S", frameKind_.View());
                    ATL::CComPtr<IPerceptionFrame> published;
                    // The service is given the allocator's copy; the frame that was read into is
                    // dropped at the end of the pass.
                    ThrowIfFailed(allocator->CopyFromVideoFrame(frame, &published));
                    if (!published) {
                        TQSDK_LOG(kError, kFile, "frame is null!");
                        continue;
                    }
                    ATL::CComPtr<IPropertySet> properties;
                    ThrowIfFailed(published->get_Properties(&properties));
                    keys::Put(properties, keys::Video(&keys::VideoKeys::get_VideoProfile).Get(), d->Properties());
                    bool mirrored = false;
                    int32_t truncated = 0, mirrorStatus = 0;
                    if (QueryMirror(&mirrored, &truncated, &mirrorStatus)) {
                        TQSDK_LOG(kInfo, kFile, "Setting VideoFrame property [IsMirrored] to [%s] (mirrorModeValue = %d)",
                                  mirrored ? "true" : "false", truncated);
                        const HString key = keys::Video(&keys::VideoKeys::get_IsMirrored);
                        ATL::CComPtr<IInspectable> box = keys::BoxBoolean(mirrored);
                        keys::Put(properties, key.Get(), box);
                        // The same boxed value goes into the frame and into the provider's own
                        // set, so the two agree about the mirror mode.
                        InsertProperty(key.Get(), box);
                    } else {
                        TQSDK_LOG(kWarn, kFile, "Failed to QueryProperty PROPERTY_DEVICE_MIRROR: %s", KZTStatusName(mirrorStatus));
                    }
                    UpdateSourceSpecificFrameProperties(published);
                    auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
                        u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
                    ThrowIfFailed(service->PublishFrameForProvider(static_cast<IPerceptionFrameProvider*>(this), published));
                    OnRestartedFrame();
                } catch (const platform::winrt::Exception& e) {
                    TQSDK_LOG(kError, kFile, "Failed to publish frame, %S", FirstLine(HString(e.Message()).Get()));
                } catch (...) {
                    // Like the handler above it, logs and lets the loop go on with the next frame,
                    // while an exception from reading or allocating ends the item.
                    TQSDK_LOG(kError, kFile, "Failed to publish frame");
                }
                continue;
            }
            TQSDK_LOG(kWarn, kFile, "new Frame dropped - %S", frameKind_.View());
            if (status == ISOURCE_STATUS_ERROR) {
                // The stream is not running in the device (a start that failed): the read fails at once,
                // so the next one waits a frame's time instead of spinning.
                const int64_t duration = d->FrameDuration() > 0 ? d->FrameDuration() : 333333;
                std::unique_lock lock(wakeMutex_);
                // A stop or a newer generation ends the wait early, so stopping does not have to
                // sit out the frame time.
                platform::clock()->waitUntil(lock, wake_, platform::clock()->deadlineAfter(std::chrono::microseconds(duration / 10)),
                                             [&] { return !current(); });
                continue;
            }
            if (status != ISOURCE_STATUS_SOURCE_NOT_AVAILABLE && status != ISOURCE_STATUS_STREAM_CONFIG_CHANGED) continue;
            // One camera-loss or configuration item per failure, and no further read until it has run:
            // reading on would only fail again at once. The configuration item takes the provider's
            // mutex, which a stop holds while it waits for this item, so it runs on a thread of its own.
            itemsAwaited_.fetch_add(1);
            // The count has been raised already. Raised afterwards, an item that ran at once would
            // take it below zero, and the wait below could end before the item had done its work.
            const bool queued =
                status == ISOURCE_STATUS_SOURCE_NOT_AVAILABLE
                    ? QueueWorkItem("OnDeviceLost",
                                    [](FrameProviderBase& self) {
                                        self.OnDeviceLost();
                                        // Lowered before the wake, so the loop finds the new count
                                        // when it tests its condition.
                                        self.itemsAwaited_.fetch_sub(1);
                                        self.WakeStreaming();
                                    })
                    : QueueWorkItem("SetNewStreamConfig", [](FrameProviderBase& self) {
                          self.SetNewStreamConfig();
                          self.itemsAwaited_.fetch_sub(1);
                          self.WakeStreaming();
                      });
            if (!queued) {
                // No item will run to lower the count, so it is taken back here.
                itemsAwaited_.fetch_sub(1);
                break;  // the provider is being torn down
            }
            std::unique_lock lock(wakeMutex_);
            // Sleeps until the recovery item is done and the camera is physically there, so after
            // a loss the loop stays asleep while Physical() is false. A stop ends the wait in any
            // case.
            wake_.wait(lock, [&] { return !current() || (itemsAwaited_ == 0 && state_.Physical()); });
        }
    } catch (const platform::winrt::Exception& e) {
        TQSDK_LOG(kError, kFile, "Streaming ended by an exception: %S", e.Message());
        // An old item that fails late must not clear the flag, for by then it belongs to a newer
        // item, which would end.
        if (streamGeneration_ == generation) isStreaming_ = false;  // a later start queues a new item
    } catch (...) {
        TQSDK_LOG(kError, kFile, "Streaming ended by an exception");
        if (streamGeneration_ == generation) isStreaming_ = false;
    }
    TQSDK_LOG(kInfo, kFile, "Streaming Thread finished");
    TQSDK_LOG(kDebug, kFile, "Setting stoppedStreamingEvent");
    // Reached from the loop's end and from both handlers, and done last: StopStreamingThread takes
    // this signal to mean that the item no longer uses the provider's streaming state.
    if (!SetEvent(stoppedStreamingEvent_)) TQSDK_LOG(kError, kFile, "Failed to set stoppedStreamingEvent");
}

}  // namespace TavrixCam
