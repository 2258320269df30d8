// The frame provider's video profiles: supported, available and current, a requested profile
// matched and applied, and the camera's profile and availability changes.

#include "Levels.h"
#include "ProviderKeys.h"
#include "platform/winrt_vector.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace level;
using platform::winrt::HString;

namespace {
// Log tag handed to the TQSDK_LOG calls; it is the class name, so lines from the provider's
// separate source files read as one log.
constexpr char kFile[] = "FrameProviderBase";
}  // namespace

// Returns true when the requested profile is already the current one, or is found in the available
// list and made current. A profile that is not in the list gives false and changes nothing. A
// device that fails to restart still gives true: the profile has been changed by then and the
// provider is marked unserved. A failed HRESULT on the way is thrown.
bool FrameProviderBase::TrySetVideoProfile(IPropertySet* requested) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::TrySetVideoProfile", frameKind_.View());
    ATL::CComPtr<VideoSourceDescription> r = VideoSourceDescription::FromProperties(requested);
    TQSDK_LOG(kDebug, kFile, "Trying to Set VideoProfile to requested description: %S", VideoSourceDescriptionToString(r));
    // Leaves before mutex_ is taken, so a request that repeats the current profile does not
    // interrupt a running stream.
    if (r->Equals(SourceDescription())) {
        TQSDK_LOG(kDebug, kFile, "The requested description is equal to _sourceDescription, nothing to do so return true");
        return true;
    }
    bool available = false;
    {
        // OnAvailableProfilesChangedHandler clears and refills the list under the same lock, so
        // the search sees one complete list. The lock ends with this block and is not held while
        // mutex_ is.
        std::lock_guard lock(listMutex_);
        UINT32 size = 0;
        ThrowIfFailed(availableSourceDescriptions_->get_Size(&size));
        TQSDK_LOG(kDebug, kFile, "Checking if requested profile is available. _availableSourceDescriptions.Size = %d", int(size));
        // The first match ends the search; an empty list leaves available false and the request is
        // refused.
        for (UINT32 i = 0; i < size && !available; ++i) {
            ATL::CComPtr<IPropertySet> entry;
            ThrowIfFailed(availableSourceDescriptions_->GetAt(i, &entry));
            available = VideoSourceDescription::FromProperties(entry)->Equals(r);
        }
    }
    if (!available) {
        TQSDK_LOG(kDebug, kFile, "Thr requested profile is currently not available");
        return false;
    }
    // Held to the end, so stop, change and restart are one step for whoever else takes mutex_,
    // such as the item of OnStreamAvailabilityChanged before it resumes the stream.
    std::lock_guard lock(mutex_);
    // Read before the device is stopped, so StillStarted gets the epoch of the started state that
    // this restart belongs to.
    const uint64_t epoch = state_.Epoch();
    const bool restart = state_.Active() && isStreaming_;
    if (restart) {
        TQSDK_LOG(kDebug, kFile,
                  "Source is active and also streaming, so we're keeping its thread alive and releasing the device to update the "
                  "streaming profile");
        StopDevice();
    }
    // Must precede UpdateVideoProfile, which reads the description back and hands it to
    // sourcesManager_; the other way round the manager would get the old profile. The running
    // streaming item compares its own copy with this one at each pass and then builds a new
    // allocator.
    SetSourceDescription(r);
    UpdateVideoProfile();
    TQSDK_LOG(kDebug, kFile, "Changed _sourceDescription to the requested description");
    if (restart) {
        TQSDK_LOG(kDebug, kFile, "Source is active and also streaming, source profile updated, now starting streaming from the device again");
        if (!StartDevice()) {
            TQSDK_LOG(kError, kFile, "Fail to start device");
            MarkUnserved();
        } else {
            StillStarted(epoch);
        }
    }
    if (ATL::CComPtr<VideoSourceDescription> current = SourceDescription())
        InsertProperty(keys::Video(&keys::VideoKeys::get_VideoProfile).Get(), current->Properties());
    TQSDK_LOG(kDebug, kFile, "Successfully set VideoProfile property to %S", VideoSourceDescriptionToString(r));
    return true;
}

// Takes over the stream format the device reports after a configuration change. It goes through
// TrySetVideoProfile, which refuses what is not in the available list, hence the order: refresh
// the profiles, query, then try.
void FrameProviderBase::SetNewStreamConfig() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::SetNewStreamConfig", frameKind_.View());
    deviceWrapper_->ImplicitlyUpdateAvailableProfiles();
    BitmapPixelFormat format = ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown;
    int32_t width = 0, height = 0, rate = 0;
    deviceWrapper_->QueryStreamProfile(frameKind_.Get(), 0, &format, &width, &height, &rate);
    // Unknown is also the starting value, so a query that fills in nothing ends here and the
    // current profile stays.
    if (format == ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown) return;
    // TimeSpan counts ticks of 100 ns: at 30 frames a second one frame lasts about 333333 ticks.
    auto d = VideoSourceDescription::FromValues(static_cast<UINT32>(format), width, height,
                                                TimeSpan{VideoSourceDescription::FrameDurationFromRate(rate)}, rate);
    TrySetVideoProfile(d->Properties());
}

void FrameProviderBase::UpdateSupportedSourceDescriptions() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateSupportedSourceDescriptions", frameKind_.View());
    auto list = deviceWrapper_->GetSupportedProfiles(frameKind_.Get());
    UINT32 size = 0;
    if (list) ThrowIfFailed(list->get_Size(&size));
    TQSDK_LOG(kInfo, kFile, "Updating supported profile, %d supported", int(size));
    // A list that exists but is empty does go on, and is published as an empty view.
    if (!list) return;  // an unsupported stream: nothing to publish
    ATL::CComPtr<IVectorView<IPropertySet*>> view;
    ThrowIfFailed(list->GetView(&view));
    InsertProperty(keys::Video(&keys::VideoKeys::get_SupportedVideoProfiles).Get(), view);
}

// Works in two halves. The list is replaced at once, so that TrySetVideoProfile searches the new
// one from here on; the published property and the availability follow in a queued item. Null
// profiles count as none and leave the list empty.
void FrameProviderBase::OnAvailableProfilesChangedHandler(IVector<IVideoSourceDescription*>* profiles) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnAvailableProfilesChangedHandler", frameKind_.View());
    UINT32 size = 0;
    if (profiles) ThrowIfFailed(profiles->get_Size(&size));
    TQSDK_LOG(kDebug, kFile, "Recived callback, with %d profiles for sourceType %S", int(size), frameKind_.View());
    ATL::CComPtr<IVectorView<IPropertySet*>> view;
    {
        std::lock_guard lock(listMutex_);
        ThrowIfFailed(availableSourceDescriptions_->Clear());
        for (UINT32 i = 0; i < size; ++i) {
            ATL::CComPtr<IVideoSourceDescription> description;
            ThrowIfFailed(profiles->GetAt(i, &description));
            VideoSourceDescription* d = VideoSourceDescription::From(description);
            TQSDK_LOG(kTrace, kFile, "New available profile: %S", VideoSourceDescriptionToString(d));
            ThrowIfFailed(availableSourceDescriptions_->Append(d->Properties()));
        }
        // Taken under the lock after the last Append, so it shows just this list; the next Clear
        // makes it stale, which the queued item relies on to recognise an older notice.
        ThrowIfFailed(availableSourceDescriptions_->GetView(&view));
    }
    RefreshSpecificProperties();
    // The item's copy of the pointer keeps the view alive until it has run.
    QueueWorkItem("OnAvailableProfilesChanged", [view](FrameProviderBase& self) {
        TQSDK_LOG(kTrace, kFile, "Started Async thread for OnAvailableProfilesChangedHandler (source = %S)", self.frameKind_.View());
        UINT32 count = 0;
        // A view that is already stale belongs to an older notice: the item of the newer one, which
        // may have run first, carries the current list, so this one changes nothing.
        if (FAILED(view->get_Size(&count))) return;
        // One profile or more means the source is logically there, none means it is not. The state
        // is set before UpdateAvailability is called, as in OnStreamAvailabilityChanged.
        self.state_.SetLogical(count != 0);
        self.InsertProperty(keys::Video(&keys::VideoKeys::get_AvailableVideoProfiles).Get(), view);
        self.UpdateAvailability();
        TQSDK_LOG(kTrace, kFile, "Ended Async thread for OnAvailableProfilesChangedHandler (source = %S)", self.frameKind_.View());
    });
}

// Follows a profile change that comes from the camera's side. Unlike TrySetVideoProfile, which
// keeps the streaming item alive, it ends the item and starts a new one.
void FrameProviderBase::OnStreamProfileChanged(ATL::CComPtr<VideoSourceDescription> p) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnStreamProfileChanged", frameKind_.View());
    TQSDK_LOG(kInfo, kFile, "trigger OnStreamProfileChanged callback thread");
    QueueWorkItem("OnStreamProfileChanged", [p](FrameProviderBase& self) {
        TQSDK_LOG(kInfo, kFile, "started OnStreamProfileChanged callback thread");
        if (!p) return;
        // A notice that only repeats the stored profile, for instance one TrySetVideoProfile has
        // just set, must not interrupt the stream.
        if (p->Equals(self.SourceDescription())) {
            TQSDK_LOG(kInfo, kFile, "current video profile equals to the new changed profile, NOT restarting the streaming flow");
            return;
        }
        // Stopped before the description changes, so the old item is not still at work while the
        // new profile is stored and published.
        self.StopStreamingThread();
        TQSDK_LOG(kInfo, kFile, " %s %d", __func__, __LINE__);
        self.SetSourceDescription(p);
        self.InsertProperty(keys::Video(&keys::VideoKeys::get_VideoProfile).Get(), p->Properties());
        TQSDK_LOG(kInfo, kFile, "profile = %S = (%d, %d, %d, %lld, %d)", VideoSourceDescriptionToString(p), int(p->Format()),
                  p->Width(), p->Height(), static_cast<long long>(p->FrameDuration()), p->FrameRate());
        // Read before Active(): if a stop ends the started state after this, the epoch is no
        // longer current and StartStreamingThread starts nothing.
        const uint64_t epoch = self.state_.Epoch();
        const bool active = self.state_.Active();
        TQSDK_LOG(kInfo, kFile, "sourceActive= %d, PixelWidth = %d", int(active), p->Width());
        // A profile of zero width is stored and published, but there is no picture to stream.
        if (active && p->Width() != 0) {
            TQSDK_LOG(kInfo, kFile, "going to StartStreamingThread, %s %d", __func__, __LINE__);
            self.StartStreamingThread(epoch);
        }
    });
}

void FrameProviderBase::OnStreamAvailabilityChanged(bool available) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnStreamAvailabilityChanged", frameKind_.View());
    // Called under the wrapper lock: queued without the provider's mutex, which a stop holds while it
    // waits for a streaming item that needs the wrapper lock.
    TQSDK_LOG(kDebug, kFile, "Triggering workitem for stream availability changed");
    QueueWorkItem("OnStreamAvailabilityChanged", [available](FrameProviderBase& self) {
        TQSDK_LOG(kDebug, kFile, "Started workitem for stream availability changed");
        if (self.state_.SetLogical(available)) {
            self.UpdateAvailability();
            if (self.state_.Active()) {
                if (self.state_.Available(self.faceAuthSource_)) {
                    // The wrapper may have dropped the stream when it told of the loss.
                    std::lock_guard lock(self.mutex_);
                    // Asked again because the first answer was taken without mutex_, and a stop
                    // may have run while this item waited for the lock.
                    if (self.state_.Active()) self.ResumeStreaming();
                } else {
                    // Ends the streaming item but leaves state_ as it is, so the source stays
                    // active and the branch above can resume it when availability returns.
                    self.StopStreamingThread();
                }
            }
        }
        TQSDK_LOG(kDebug, kFile, "Finished workitem for stream availability changed");
    });
}

// Copies the options entry of the property set into the current description and passes that to the
// manager. Without a set or an entry the description keeps the options it has; without a
// description nothing happens.
void FrameProviderBase::UpdateVideoProfile() {
    ATL::CComPtr<VideoSourceDescription> current = SourceDescription();
    if (!current) return;
    auto set = PropertiesSet();
    const HString key(kVideoProfileOptionsKey);
    boolean has = false;
    if (set) ThrowIfFailed(set->HasKey(key.Get(), &has));
    if (has) {
        ATL::CComPtr<IInspectable> value;
        ThrowIfFailed(set->Lookup(key.Get(), &value));
        current->put_ProfileOptions(UnboxOrThrow<INT32>(value));
    }
    TQSDK_LOG(kDebug, kFile, "Set profile options to 0x%X", static_cast<unsigned>(current->ProfileOptions()));
    if (sourcesManager_) sourcesManager_->UpdateVideoProfile(frameKind_.Get(), current);
}

}  // namespace TavrixCam
